#include <gtest/gtest.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::cli;
using testing::run_command;

TEST(CliTest, VersionLine) {
  const auto r = run_command(cli("--version 2>/dev/null"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Quorvan v1.0 Build 121027\n");
}

TEST(CliTest, EachRunWithALogFileAppendsAHeaderBlock) {
  testing::TempDir dir;
  const std::string log = (dir / "run.log").string();
  ASSERT_EQ(run_command(cli("--log '" + log + "' --version >/dev/null 2>&1")).status, 0);
  const std::string first = testing::read_file(log);
  ASSERT_EQ(first.rfind("Quorvan 1.0 Build 121027 log file. \n", 0), 0u);
  EXPECT_NE(first.find("Severity\tType\tDate\tTime\tMessage\n"), std::string::npos);

  ASSERT_EQ(run_command(cli("--log '" + log + "' --version >/dev/null 2>&1")).status, 0);
  const std::string both = testing::read_file(log);
  ASSERT_EQ(both.rfind(first, 0), 0u) << "the second run keeps what the first wrote";
  const std::string separator = "\n\n" + std::string(91, '*') + "\n\n";
  EXPECT_EQ(both.substr(first.size()).rfind(separator + "Quorvan 1.0 Build 121027 log file. \n", 0), 0u);
}

TEST(CliTest, UsageErrorsAndHelp) {
  EXPECT_EQ(run_command(cli("--no-such-option >/dev/null 2>&1")).status, 2);
  const auto help = run_command(cli("--help 2>&1"));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--log"), std::string::npos);
}

}  // namespace
}  // namespace quorvan
