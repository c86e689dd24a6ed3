// quorvan-cli recover tells what became of every file: the --report JSON Lines agree with the files on disk
// and the fixtures' manifest, the summary line ends every run (also under -q), an incomplete file keeps its
// readable prefix (or goes, with --no-partial), and each exit status comes from a real case (130: the Ctrl-C
// test of files_commands_test).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::cli;
using testing::run_command;

// Every command runs through a shell, so paths are quoted before they are spliced in.
std::string q(const std::string& s) { return testing::shell_quote(s); }

// One finished run: its exit status, both output streams and the parsed report lines, with the
// summary last.
struct CliRun {
  int status = -1;
  std::string out;  // stdout
  std::string err;  // stderr
  std::vector<json> report;
};

// Runs recover under -q and sends stderr to a file in dir. Unless with_report is false, it adds
// --report and parses that file line by line.
CliRun recover(const testing::TempDir& dir, const std::string& args, bool with_report = true) {
  const fs::path err = dir / "stderr.log";
  const fs::path report = dir / "report.jsonl";
  // Removes the previous run's report so that stale lines cannot pass as this run's output. Every
  // call uses the same file names in dir.
  fs::remove(report);
  CliRun r;
  const testing::CommandResult c = run_command(
      cli("-q recover " + args + (with_report ? " --report " + q(report.string()) : "") + " 2>" + q(err.string())));
  r.status = c.status;
  r.out = c.out;
  r.err = testing::read_file(err);
  if (with_report) {
    std::istringstream in(testing::read_file(report));
    for (std::string line; std::getline(in, line);) r.report.push_back(json::parse(line));  // throws when not JSON
  }
  return r;
}

std::string image(const std::string& name) { return q(testing::fixture_image(name).string()); }

// Looks up an image in the fixture manifest by name. It returns nullptr when no image matches.
const json* find_image(const std::string& name) {
  for (const json& im : testing::fixture_manifest().at("images"))
    if (im.at("name") == name) return &im;
  return nullptr;
}

TEST(CliRecoverReportTest, EveryFileHasALineThatAgreesWithTheDiskAndTheManifest) {
  testing::TempDir dir;
  const fs::path out = dir / "out";
  const CliRun r = recover(dir, "--all --to " + q(out.string()) + " " + image("fat16-volume"));
  // Deleted files whose clusters live files took since are incomplete: status 1.
  EXPECT_EQ(r.status, 1) << r.err;
  // At least one file line plus the summary line.
  ASSERT_GE(r.report.size(), 2u);
  const json& summary = r.report.back();
  ASSERT_TRUE(summary.contains("summary"));
  // Every line but the last describes one file, so this is the number selected.
  const uint64_t files = r.report.size() - 1;

  std::map<std::string, std::string> live;  // " Root/..." -> sha256 of the live files
  std::set<std::string> taken;              // " Root/..." (as shown) of the deleted files overwritten by live ones
  const json* im = find_image("fat16-volume");
  ASSERT_NE(im, nullptr);
  for (const json& f : im->at("files")) {
    if (f.at("folder").get<bool>()) continue;
    // Live files are keyed by " Root" plus their path, the form report "source" values take.
    if (!f.at("deleted").get<bool>()) live[" Root" + f.at("path").get<std::string>()] = f.at("sha256");
    // A deleted file whose reason says "reused by" had its clusters taken by a live file, so its
    // recovery must be incomplete.
    if (f.at("reason").get<std::string>().find("reused by") != std::string::npos) {
      std::string shown = " Root" + f.at("shown_path").get<std::string>();
      // NUL characters in the shown path become '$' so the key matches the report's source.
      for (char& c : shown)
        if (c == '\0') c = '$';
      taken.insert(shown);
    }
  }
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(summary.at("selected"), files);
  EXPECT_EQ(summary.at("incomplete"), taken.size());
  // For example, with 10 lines and 2 overwritten files, 8 are recovered. This holds because the
  // expected summary text below has 0 failed and 0 skipped.
  EXPECT_EQ(summary.at("recovered"), files - taken.size());
  // Under -q the summary line is the whole of stdout.
  EXPECT_EQ(r.out, summary.at("summary").get<std::string>() + "\n");
  // rfind with position 0 matches only at the start, so this checks that stdout begins with the
  // summary. The text after the last ", " is not checked.
  EXPECT_EQ(r.out.rfind("Recovered " + std::to_string(files - taken.size()) + " of " + std::to_string(files) +
                            " files (" + std::to_string(taken.size()) + " incomplete, 0 failed, 0 skipped), ",
                        0),
            0u)
      << r.out;
  size_t live_seen = 0;
  uint64_t bytes = 0;
  // i + 1 < size stops before the summary line.
  for (size_t i = 0; i + 1 < r.report.size(); ++i) {
    const json& line = r.report[i];
    for (const char* key : {"id", "source", "target", "status", "bytes_written", "expected_size", "sha256", "message"})
      EXPECT_TRUE(line.contains(key)) << key << " in " << line.dump();
    const std::string status = line.at("status");
    // A line is incomplete exactly when its source is one of the overwritten deleted files.
    EXPECT_EQ(status == "incomplete", taken.count(line.at("source")) == 1) << line.dump();
    ASSERT_TRUE(status == "recovered" || status == "linked" || status == "renamed" || status == "incomplete")
        << line.dump();
    const fs::path target = line.at("target").get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(target)) << line.dump();
    EXPECT_EQ(line.at("sha256"), testing::sha256_hex(testing::read_file(target))) << line.dump();
    // Only for status "recovered" is bytes_written compared with the file's size on disk.
    if (status == "recovered") {
      EXPECT_EQ(line.at("bytes_written"), fs::file_size(target)) << line.dump();
    }
    // bytes_written from every status is summed and must equal the summary's total.
    bytes += line.at("bytes_written").get<uint64_t>();
    if (auto it = live.find(line.at("source")); it != live.end()) {
      ++live_seen;
      EXPECT_EQ(line.at("sha256"), it->second) << line.dump();
    }
  }
  // Every live file in the manifest has its own line, matched by source.
  EXPECT_EQ(live_seen, live.size());
  EXPECT_EQ(summary.at("bytes_written"), bytes);
}

TEST(CliRecoverReportTest, AnIncompleteFileKeepsItsPrefixOrGoesWithNoPartial) {
  testing::TempDir dir;
  // The image's cut data runs leave one file readable only in part.
  for (const bool no_partial : {false, true}) {
    const fs::path out = dir / (no_partial ? "whole-only" : "prefix");
    const CliRun r = recover(dir, "--all --to " + q(out.string()) + (no_partial ? " --no-partial " : " ") +
                                   image("ntfs-cut-runs"));
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<json> incomplete;
    for (const json& line : r.report)
      if (line.value("status", "") == "incomplete") incomplete.push_back(line);
    ASSERT_FALSE(incomplete.empty()) << r.err;
    for (const json& line : incomplete) {
      const fs::path target = line.at("target").get<std::string>();
      // An incomplete line always wrote fewer bytes than expected and explains why in a non-empty
      // message.
      EXPECT_LT(line.at("bytes_written").get<uint64_t>(), line.at("expected_size").get<uint64_t>());
      EXPECT_NE(line.at("message").get<std::string>(), "");
      // With --no-partial the target is left off disk, bytes_written is 0 and sha256 is null.
      // Without it, the prefix on disk must match the reported size and hash.
      if (no_partial) {
        EXPECT_FALSE(fs::exists(target)) << line.dump();
        EXPECT_EQ(line.at("bytes_written"), 0u);
        EXPECT_TRUE(line.at("sha256").is_null());
      } else {
        ASSERT_TRUE(fs::is_regular_file(target)) << line.dump();
        EXPECT_EQ(fs::file_size(target), line.at("bytes_written").get<uint64_t>());
        EXPECT_EQ(line.at("sha256"), testing::sha256_hex(testing::read_file(target)));
      }
    }
    // The summary's incomplete count equals the number of incomplete lines found.
    EXPECT_EQ(r.report.back().at("incomplete"), incomplete.size());
    std::string counted = std::to_string(incomplete.size());  // built without "(" + ...: g++ 12 -O3 -Wrestrict
    counted.insert(0, 1, '(');
    counted += " incomplete, ";
    // Matches the "(N incomplete, " part of the summary text on stdout.
    EXPECT_NE(r.out.find(counted), std::string::npos) << r.out;
  }
}

TEST(CliRecoverReportTest, ExitStatusesComeFromRealCases) {
  testing::TempDir dir;
  const std::string fat = image("fat16-volume");
  // All cases run in the array's order against this one output folder.
  const std::string to = " --to " + q((dir / "out").string()) + " ";
  struct Case {
    const char* what;
    std::string args;
    int status;
    // An empty says matches any stderr, since find("") returns 0. Those cases check only the
    // status.
    const char* says;  // on stderr
  } cases[] = {
      {"everything recovered", "--all --existing" + to + fat, 0, ""},
      {"overwritten files are incomplete", "--all --conflict overwrite" + to + fat, 1, ""},
      {"usage", "--all --on-the-fly" + to + fat, 2, "one of them"},
      {"report file cannot be written", "--all" + to + fat + " --report /nonexistent/r.jsonl", 2, "report file"},
      {"source cannot be opened", "--all" + to + q((dir / "missing.img").string()), 3, ""},
      {"the mask matches nothing", "--all --mask '*.nothing-has-this'" + to + fat, 4, "nothing to recover"},
      {"the mask keeps nothing of a path", fat + " /frag --mask '*.nothing-has-this'" + to, 4, "nothing to recover"},
  };
  for (const Case& c : cases) {
    // Run without --report, so the case that tests an unwritable report passes its own --report
    // path.
    const CliRun r = recover(dir, c.args, false);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << "\n" << r.err;
  }
}

}  // namespace
}  // namespace quorvan
