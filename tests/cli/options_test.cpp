// quorvan-cli's options: a log file that cannot be opened is a usage error, the log file's header carries
// the drive dump, the date, id and empty-folder criteria of the mask reach find/ls, and global options are
// taken after the command too.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/fixtures.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::cli;
using testing::run_command;

std::string q(const std::string& s) { return testing::shell_quote(s); }

std::string fat16() { return q(testing::fixture_image("fat16-volume").string()); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CliOptionsTest, TheLogFileMustOpenAndItsHeaderListsTheDrives) {
  EXPECT_EQ(run_command(cli("--log /nonexistent/x ls " + fat16() + " >/dev/null 2>&1")).status, 2);
  EXPECT_EQ(run_command(cli("ls " + fat16() + " --log /nonexistent/x >/dev/null 2>&1")).status, 2);

  testing::TempDir dir;
  const fs::path log = dir / "quorvan.log";
  ASSERT_EQ(run_command(cli("-q --log " + q(log.string()) + " ls " + fat16() + " >/dev/null 2>&1")).status, 0);
  const std::string text = testing::read_file(log);
  const size_t start = text.find(" Drives Information ");
  ASSERT_NE(start, std::string::npos) << text;
  const size_t end = text.find(std::string(91, '*'), start + 20);
  ASSERT_NE(end, std::string::npos) << text;
  // The block between the two rules holds the drive dump.
  EXPECT_NE(text.substr(start, end - start).find("Drive Id="), std::string::npos) << text;
}

TEST(CliOptionsTest, DateCriteriaSelectExactlyTheManifestsFilesInTheRange) {
  const json* image = nullptr;
  for (const json& im : testing::fixture_manifest().at("images"))
    if (im.at("name") == "fat16-volume") image = &im;
  ASSERT_NE(image, nullptr);
  struct Case {
    std::string args;
    const char* field;
    std::string from, to;  // ISO dates, inclusive, compared on the day
  } cases[] = {
      {"--after 2010-03-01 --before 2010-03-10", "modified", "2010-03-01", "2010-03-10"},
      {"--time created --after 2010-02-20 --before 2010-02-27", "created", "2010-02-20", "2010-02-27"},
      {"--before 2010-02-14", "modified", "0000", "2010-02-14"},
      {"--time accessed --after 2010-03-15", "accessed", "2010-03-15", "9999"},
  };
  for (const Case& c : cases) {
    std::set<std::string> want;
    for (const json& f : image->at("files")) {
      if (f.at("folder").get<bool>()) continue;
      const std::string day = f.at(c.field).get<std::string>().substr(0, 10);
      if (day < c.from || day > c.to) continue;
      std::string path = " Root" + f.at("shown_path").get<std::string>();
      for (char& ch : path)
        if (ch == '\0') ch = '$';
      want.insert(path);
    }
    ASSERT_FALSE(want.empty()) << c.args;
    const testing::CommandResult r = run_command(cli("-q find " + fat16() + " --json " + c.args + " 2>/dev/null"));
    EXPECT_EQ(r.status, 0) << c.args;
    std::set<std::string> got;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const json j = json::parse(line);
      if (!j.at("volume_label").get<bool>()) got.insert(j.at("path").get<std::string>());
    }
    EXPECT_EQ(got, want) << c.args;
  }
  EXPECT_EQ(run_command(cli("find " + fat16() + " --after 2010-02-30 >/dev/null 2>&1")).status, 2);
  EXPECT_EQ(run_command(cli("find " + fat16() + " --after 2010-03-02 --before 2010-03-01 >/dev/null 2>&1")).status, 2);
}

TEST(CliOptionsTest, IdAndEmptyFoldersAndGlobalOptionsAfterTheCommand) {
  const testing::CommandResult one = run_command(cli("-q find " + fat16() + " --id 65 --json 2>/dev/null"));
  ASSERT_EQ(one.status, 0);
  EXPECT_EQ(count_of(one.out, "\n"), 1u) << one.out;
  EXPECT_NE(one.out.find("\"id\":65,"), std::string::npos) << one.out;

  // With a size in force empty folders are hidden, unless asked for (the ext4 image has one).
  const std::string ext4 = q(testing::fixture_image("ext4-volume").string());
  const std::string hidden = run_command(cli("-q ls -r " + ext4 + " --min-size 0 2>/dev/null")).out;
  const std::string shown = run_command(cli("-q ls -r " + ext4 + " --min-size 0 --show-empty-folders 2>/dev/null")).out;
  EXPECT_GT(count_of(shown, "folder "), count_of(hidden, "folder ")) << hidden << "\n---\n" << shown;

  // -q after the command hides the Information records as before it.
  const std::string loud = run_command(cli("ls " + fat16() + " 2>&1 >/dev/null")).out;
  const std::string quiet = run_command(cli("ls " + fat16() + " -q 2>&1 >/dev/null")).out;
  EXPECT_NE(loud.find("Information "), std::string::npos) << loud;
  EXPECT_EQ(quiet.find("Information "), std::string::npos) << quiet;
}

}  // namespace
}  // namespace quorvan
