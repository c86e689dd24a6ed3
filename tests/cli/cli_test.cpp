/*
 * Runs the quorvan-cli binary through the shell and checks only its outward behaviour: exit
 * statuses, stdout and the log file. A log file is expected to grow by one header block per run,
 * separated from the previous block, with earlier content kept unchanged. Drive listing and info
 * are checked against the live machine and against a zero-filled image made in a temporary folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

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
  // rfind(x, 0) == 0 is a starts-with test: the header must open the file.
  ASSERT_EQ(first.rfind("Quorvan 1.0 Build 121027 log file. \n", 0), 0u);
  EXPECT_NE(first.find("Severity\tType\tDate\tTime\tMessage\n"), std::string::npos);

  ASSERT_EQ(run_command(cli("--log '" + log + "' --version >/dev/null 2>&1")).status, 0);
  const std::string both = testing::read_file(log);
  // The second run appends, so the file must still begin with the whole of the first run's
  // content.
  ASSERT_EQ(both.rfind(first, 0), 0u) << "the second run keeps what the first wrote";
  // Each later header block is preceded by a blank line, 91 asterisks and another blank line.
  const std::string separator = "\n\n" + std::string(91, '*') + "\n\n";
  EXPECT_EQ(both.substr(first.size()).rfind(separator + "Quorvan 1.0 Build 121027 log file. \n", 0), 0u);
}

TEST(CliTest, UsageErrorsAndHelp) {
  EXPECT_EQ(run_command(cli("--no-such-option >/dev/null 2>&1")).status, 2);
  const auto help = run_command(cli("--help 2>&1"));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--log"), std::string::npos);
}

TEST(CliTest, DrivesListsEveryDriveAsJson) {
  const auto r = run_command(cli("drives --json 2>/dev/null"));
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    // Each stdout line is one JSON object; parse throws on a malformed line, which fails the test.
    const auto j = nlohmann::json::parse(line);
    for (const char* key : {"index", "name", "group", "type", "size", "start", "parents", "children", "equals"})
      EXPECT_TRUE(j.contains(key)) << key << " missing in " << line;
    ++count;
  }
  EXPECT_GT(count, 0u) << "every machine has at least one disk or mount";
}

TEST(CliTest, InfoOfAnImageFileAndOfAMissingDrive) {
  testing::TempDir dir;
  const std::string image = (dir / "disk.img").string();
  // 3 × 1024 × 1024 = 3145728 zero bytes, which info reports as 3145728 / 1024 = 3072 Kb.
  testing::write_file(image, std::string(3 * 1024 * 1024, '\0'));
  const auto r = run_command(cli("info '" + image + "' 2>/dev/null"));
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("* Drive Type [14 bytes]: OS File\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("* Size [8 bytes]: 3072 Kb\n"), std::string::npos) << r.out;
  const auto j = nlohmann::json::parse(run_command(cli("info --json '" + image + "' 2>/dev/null")).out);
  EXPECT_EQ(j["properties"][0]["value"], "OS File");
  // A drive index that does not exist and a missing image path both give exit status 3.
  EXPECT_EQ(run_command(cli("info '#9999' >/dev/null 2>&1")).status, 3);
  EXPECT_EQ(run_command(cli("info '" + (dir / "missing.img").string() + "' >/dev/null 2>&1")).status, 3);
}

}  // namespace
}  // namespace quorvan
