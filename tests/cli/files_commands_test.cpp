// quorvan-cli ls, find, cat and recover, run as a user runs them, on the FAT fixture images.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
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
using testing::run_command;

const char* const kImages[] = {"fat12-floppy", "fat16-volume", "fat32-volume", "fat16-fatcopies"};

// A word for the shell, in single quotes.
std::string q(const std::string& s) { return testing::shell_quote(s); }

// quorvan-cli with FAT times read in UTC, as the fixtures were written.
std::string cli(const std::string& args) { return "TZ=UTC " + testing::cli(args); }

// Where a manifest entry is listed and recovered: below " Root", a lost first character as '$'.
std::string shown(const json& f) {
  std::string p = f["shown_path"].get<std::string>();
  std::replace(p.begin(), p.end(), '\0', '$');
  return " Root" + p;
}

std::vector<json> json_lines(const std::string& out) {
  std::vector<json> v;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) v.push_back(json::parse(line));
  return v;
}

// A private copy of a fixture image (the decompressed one is shared by every test).
fs::path image_copy(const testing::TempDir& dir, const std::string& name) {
  const fs::path to = dir / (name + ".img");
  fs::copy_file(testing::fixture_image(name), to);
  return to;
}

std::string file_sha256(const fs::path& p) { return testing::sha256_hex(testing::read_file(p)); }

// "2010-01-02T01:00:02Z" or "2010-01-02" as POSIX seconds.
time_t utc_seconds(const std::string& iso) {
  std::tm tm{};
  std::istringstream in(iso);
  if (iso.size() > 10)
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  else
    in >> std::get_time(&tm, "%Y-%m-%d");
  return timegm(&tm);
}

struct CliRun {
  int status = -1;
  std::string out;
  std::string log;  // stderr
};

CliRun run_logged(const testing::TempDir& dir, const std::string& args) {
  const fs::path log = dir / "stderr.log";
  CliRun r;
  const auto result = run_command(cli(args + " 2>" + q(log.string())));
  r.status = result.status;
  r.out = result.out;
  r.log = testing::read_file(log);
  return r;
}

// The exit status the counts logged by a run call for: 0 when every file and folder tried was
// recovered, else 1.
int status_for_counts(const std::string& log) {
  static const std::regex counts(R"((\d+) (?:file|files|folder|folders) of (\d+) were successfully recovered)");
  int expected = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), counts); it != std::sregex_iterator(); ++it)
    if ((*it)[1] != (*it)[2]) expected = 1;
  // A deleted file whose clusters a live file took is written, but counts as incomplete.
  if (log.find("the file was overwritten") != std::string::npos) expected = 1;
  return expected;
}

// Every regular file below a folder, by its path relative to it.
std::map<std::string, fs::path> files_below(const fs::path& folder) {
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = e.path();
  return files;
}

TEST(CliFilesTest, LsJsonListsEveryManifestPathWithItsState) {
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    const auto r = run_command(cli("-q ls -r --json " + q(testing::fixture_image(name).string()) + " 2>/dev/null"));
    ASSERT_EQ(r.status, 0);
    std::multimap<std::string, json> listed;
    for (json& j : json_lines(r.out)) {
      for (const char* key : {"id", "parent_id", "path", "name", "folder", "exists", "metafile", "first_char_lost",
                              "size", "attributes", "flags"})
        ASSERT_TRUE(j.contains(key)) << key << " missing in " << j.dump();
      listed.emplace(j["path"].get<std::string>(), j);
    }
    for (const json& f : testing::fixture_image_manifest(name)["files"]) {
      const std::string path = shown(f);
      SCOPED_TRACE(path);
      const auto [first, last] = listed.equal_range(path);
      ASSERT_NE(first, last) << "not listed";
      bool match = false;
      for (auto it = first; it != last && !match; ++it) {
        const json& j = it->second;
        match = j["exists"] == !f["deleted"].get<bool>() && j["folder"] == f["folder"] &&
                j["first_char_lost"] == f["first_char_lost"] && j.value("modified", "") == f["modified"] &&
                (f["folder"].get<bool>() || j["size"] == f["size"]);
      }
      EXPECT_TRUE(match) << "no node with the manifest's state, size and time";
    }
    // The root folder is listed as " Root", the times of a node only when they are valid.
    const auto root = listed.find(" Root");
    ASSERT_NE(root, listed.end());
    EXPECT_EQ(root->second["name"], " Root");
    EXPECT_FALSE(root->second.contains("created"));
  }
}

TEST(CliFilesTest, TheSourceIsNeverWritten) {
  testing::TempDir dir;
  const fs::path image = image_copy(dir, "fat16-volume");
  const std::string before = file_sha256(image);
  // Every open for writing ends in IN_CLOSE_WRITE, a write or truncation in IN_MODIFY, a change of the
  // times or mode in IN_ATTRIB: none may reach the image.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, image.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB), 0);

  const std::string img = q(image.string());
  for (const std::string& args :
       {"ls -r " + img, "ls -r --json --deleted --sort size " + img, "find --mask '*.txt' " + img,
        "cat " + img + " /PROJECTS/BETA/DATA.CSV", "cat " + img + " '/$EMP.DAT'",
        "recover --all --to " + q((dir / "all").string()) + " " + img,
        "recover --on-the-fly --to " + q((dir / "fly").string()) + " " + img,
        "recover --to " + q((dir / "marked").string()) + " " + img + " /NAMES /FRAG"}) {
    SCOPED_TRACE(args);
    EXPECT_LE(run_command(cli(args + " >/dev/null 2>&1")).status, 1);
  }
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the image was opened for writing or changed";
  ::close(watch);
  EXPECT_EQ(file_sha256(image), before);
}

TEST(CliFilesTest, CatWritesTheDataOfOneFile) {
  const std::string image = q(testing::fixture_image("fat16-volume").string());
  std::map<std::string, uint32_t> ids;
  for (const json& j : json_lines(run_command(cli("-q ls -r --json " + image + " 2>/dev/null")).out))
    if (!j["folder"].get<bool>()) ids[j["path"]] = j["id"];
  size_t checked = 0;
  for (const json& f : testing::fixture_image_manifest("fat16-volume")["files"]) {
    if (f["folder"].get<bool>() || !f["intact"].get<bool>()) continue;
    const std::string path = shown(f);
    SCOPED_TRACE(path);
    // By the listed path, and by the path from the root ("/DOCS/a.txt").
    const auto by_path = run_command(cli("-q cat " + image + " " + q(path) + " 2>/dev/null"));
    EXPECT_EQ(by_path.status, 0);
    EXPECT_EQ(testing::sha256_hex(by_path.out), f["sha256"]);
    if (checked++ % 8 == 0) {
      const auto by_root = run_command(cli("-q cat " + image + " " + q(path.substr(5)) + " 2>/dev/null"));
      EXPECT_EQ(testing::sha256_hex(by_root.out), f["sha256"]);
      ASSERT_TRUE(ids.count(path));
      const auto by_id = run_command(cli("-q cat " + image + " '#" + std::to_string(ids[path]) + "' 2>/dev/null"));
      EXPECT_EQ(testing::sha256_hex(by_id.out), f["sha256"]);
    }
  }
  EXPECT_GT(checked, 40u);
  // Names are found without regard to case when no name matches exactly.
  const auto lower = run_command(cli("-q cat " + image + " 'root/projects/beta/data.csv' 2>/dev/null"));
  EXPECT_EQ(lower.status, 0);
  EXPECT_EQ(lower.out.size(), 30000u);
}

TEST(CliFilesTest, RecoverAllWritesEveryIntactFileWithItsTimes) {
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const fs::path out = dir / "out";
    const CliRun r =
        run_logged(dir, "recover --all --to " + q(out.string()) + " " + q(testing::fixture_image(name).string()));
    EXPECT_EQ(r.status, status_for_counts(r.log)) << r.log;
    EXPECT_NE(r.log.find("were successfully recovered"), std::string::npos) << r.log;
    // All files under the root's own folder; metafiles are not recovered without --metafiles.
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(out)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, std::set<std::string>{" Root"});

    size_t files = 0;
    for (const json& f : testing::fixture_image_manifest(name)["files"]) {
      if (!f["intact"].get<bool>()) continue;
      const fs::path p = out / shown(f);
      SCOPED_TRACE(p.string());
      if (f["folder"].get<bool>()) {
        EXPECT_TRUE(fs::is_directory(p));
        continue;
      }
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << "missing";
      // The times first: reading the file may move its access time.
      EXPECT_EQ(st.st_mtim.tv_sec, utc_seconds(f["modified"]));
      EXPECT_EQ(st.st_atim.tv_sec, utc_seconds(f["accessed"]));
      EXPECT_EQ(file_sha256(p), f["sha256"]);
      ++files;
    }
    EXPECT_GT(files, 20u);
  }
}

TEST(CliFilesTest, RecoverPathsAsAMarkedRunAndOnTheFly) {
  struct Case {
    std::string args;
    std::set<std::string> files;  // relative to the target folder
  };
  const std::vector<Case> cases = {
      // Two folders below PROJECTS: PROJECTS is their common base.
      {"' Root/PROJECTS/ALPHA/SRC' /PROJECTS/BETA", {"alpha/src/main.c", "alpha/src/util.c", "beta/data.csv"}},
      // A single file keeps its path from " Root".
      {"/AUTOEXEC.BAT", {" Root/AUTOEXEC.BAT"}},
      {"'#11'", {" Root/projects/alpha/src/main.c"}},
      // Without the folder structure everything lands in the target folder itself.
      {"--flat /PROJECTS", {"main.c", "util.c", "README.md", "data.csv"}},
      // With a mask only what passes is marked and recovered.
      // With a mask only what passes is marked: SRC is left as the one folder holding marked files.
      {"--mask '*.c' /PROJECTS", {"main.c", "util.c"}},
      {"--mask '*.pdf' /PROJECTS", {}},  // nothing passes: nothing to do
      // On the fly every entry is recovered as it is read, through the mask, with paths from " Root".
      {"--on-the-fly --mask '*.c'", {" Root/projects/alpha/src/main.c", " Root/projects/alpha/src/util.c"}},
  };
  const std::string image = q(testing::fixture_image("fat16-volume").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing::TempDir dir;
    const fs::path out = dir / "out";
    const CliRun r = run_logged(dir, "recover " + image + " --to " + q(out.string()) + " " + c.args);
    // A mask that keeps nothing leaves nothing to do.
    EXPECT_EQ(r.status, c.files.empty() ? 4 : 0) << r.log;
    std::set<std::string> got;
    if (fs::exists(out))
      for (const auto& [rel, path] : files_below(out)) got.insert(rel);
    EXPECT_EQ(got, c.files);
  }
}

TEST(CliFilesTest, RecoverAnswersQuestionsFromItsOptionsWithoutATerminal) {
  const fs::path image = testing::fixture_image("fat16-volume");
  const std::string source = q(image.string());
  std::map<std::string, uint32_t> ids;
  for (const json& j : json_lines(run_command(cli("-q ls -r --json " + source + " 2>/dev/null")).out))
    ids[j["path"]] = j["id"];
  const std::string autoexec = " Root/AUTOEXEC.BAT";
  const std::string renamed = autoexec + ".Id_" + std::to_string(ids[autoexec]);

  // A second run into the same folder meets a conflict for every file.
  struct Case {
    std::string option;
    int status;
    bool renamed_copies;
  };
  for (const Case& c : std::vector<Case>{{"", 0, true},  // no terminal: rename
                                         {"--conflict rename", 0, true},
                                         {"--conflict skip", 1, false},
                                         {"--conflict overwrite", 0, false}}) {
    SCOPED_TRACE(c.option);
    testing::TempDir dir;
    const fs::path out = dir / "out";
    const std::string args = "recover --all " + c.option + " --to " + q(out.string()) + " " + source;
    const CliRun first_run = run_logged(dir, args);
    ASSERT_EQ(first_run.status, status_for_counts(first_run.log));
    const size_t first = files_below(out).size();
    testing::write_file(out / autoexec, "changed");
    const CliRun second = run_logged(dir, args);
    EXPECT_EQ(second.status, std::max(c.status, status_for_counts(second.log))) << second.log;
    EXPECT_EQ(fs::exists(out / renamed), c.renamed_copies);
    EXPECT_EQ(files_below(out).size(), c.renamed_copies ? 2 * first : first);
    EXPECT_EQ(testing::read_file(out / autoexec) == "changed", c.option != "--conflict overwrite");
  }

  // Names whose first character is lost: renamed with the replacement character, or skipped.
  struct Broken {
    std::string option;
    int status;
    std::string name;  // what "\0EMP.DAT" becomes
  };
  for (const Broken& b : std::vector<Broken>{{"", 0, "$EMP.DAT"},
                                             {"--broken-names rename --replace-char _", 0, "_EMP.DAT"},
                                             {"--broken-names skip", 1, ""}}) {
    SCOPED_TRACE(b.option);
    testing::TempDir dir;
    const fs::path out = dir / "out";
    const CliRun r = run_logged(dir, "recover --all " + b.option + " --to " + q(out.string()) + " " + source);
    EXPECT_EQ(r.status, std::max(b.status, status_for_counts(r.log))) << r.log;
    const auto files = files_below(out / " Root");
    EXPECT_EQ(files.count("EMP.DAT") + files.count("$EMP.DAT") + files.count("_EMP.DAT"), b.name.empty() ? 0u : 1u);
    if (!b.name.empty()) {
      EXPECT_TRUE(files.count(b.name)) << b.name;
    }
  }
}

TEST(CliFilesTest, NamesThatWouldLeaveTheTargetFolderAreMadeSafe) {
  // A copy of the FAT16 fixture whose 8.3 names (of entries without long names) are patched in place.
  struct Patch {
    std::string path;      // shown path in the manifest
    std::string name11;    // the new 11 name bytes
    std::string expected;  // where the file lands below " Root"
  };
  const std::vector<Patch> patches = {
      {"/AUTOEXEC.BAT", "..         ", "$$"},
      // Short names keep the case flags of their entries (byte 12 is not patched).
      {"/config.sys", ".          ", "$"},
      {"/sizes/s1.bin", "../X    BIN", "sizes/..$x.bin"},
      {"/sizes/s512.bin", "/          ", "sizes/$"},
      {"/sizes/s511.bin", std::string("C\x01\x1f|    BIN", 11), "sizes/c$$$.bin"},
      {"/sizes/s513.bin", "\"<>     BIN", "sizes/$$$.bin"},
      {"/a", "../..      ", "..$../b/c/d/e/f/deep.txt"},  // a folder: its files go below the safe name
  };
  testing::TempDir images;
  const fs::path image = images / "patched.img";
  std::string bytes = testing::read_file(testing::fixture_image("fat16-volume"));
  const json& manifest = testing::fixture_image_manifest("fat16-volume");
  std::map<std::string, std::string> sha;  // expected path -> content hash
  for (const Patch& p : patches) {
    ASSERT_EQ(p.name11.size(), 11u);
    const auto f = std::find_if(manifest["files"].begin(), manifest["files"].end(),
                                [&](const json& e) { return e["shown_path"] == p.path; });
    ASSERT_NE(f, manifest["files"].end()) << p.path;
    ASSERT_FALSE((*f)["has_long_name"].get<bool>()) << p.path;
    bytes.replace((*f)["dirent_offset"].get<size_t>(), 11, p.name11);
    if (!(*f)["folder"].get<bool>()) sha[p.expected] = (*f)["sha256"];
  }
  sha["..$../b/c/d/e/f/deep.txt"] = std::find_if(manifest["files"].begin(), manifest["files"].end(), [](const json& e) {
                                      return e["shown_path"] == "/a/b/c/d/e/f/deep.txt";
                                    })->at("sha256");
  testing::write_file(image, bytes);

  testing::TempDir dir;
  const fs::path out = dir / "nested" / "out";
  const CliRun r = run_logged(dir, "recover --all --to " + q(out.string()) + " " + q(image.string()));
  EXPECT_EQ(r.status, status_for_counts(r.log)) << r.log;

  // Nothing was made beside the target folder.
  std::set<std::string> beside;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string rel = fs::relative(e.path(), dir.path()).string();
    if (rel.rfind("nested/out/", 0) != 0) beside.insert(rel);
  }
  EXPECT_EQ(beside, (std::set<std::string>{"nested", "nested/out", "stderr.log"}));

  const auto files = files_below(out / " Root");
  for (const auto& [path, hash] : sha) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(files.count(path)) << "not recovered there";
    EXPECT_EQ(file_sha256(files.at(path)), hash);
  }
  // Every live file of the image came back somewhere below the target.
  std::multiset<std::string> hashes;
  for (const auto& [rel, path] : files_below(out)) hashes.insert(file_sha256(path));
  for (const json& f : manifest["files"])
    if (!f["folder"].get<bool>() && !f["deleted"].get<bool>()) {
      EXPECT_TRUE(hashes.count(f["sha256"])) << f["shown_path"];
    }
}

TEST(CliFilesTest, LsAndFindFilterSortAndFindFolders) {
  const std::string image = q(testing::fixture_image("fat16-volume").string());
  const json& manifest = testing::fixture_image_manifest("fat16-volume");
  auto paths = [](const std::string& out, bool files_only) {
    std::set<std::string> s;
    for (const json& j : json_lines(out))
      if (!files_only || !j["folder"].get<bool>()) s.insert(j["path"].get<std::string>());
    return s;
  };
  auto manifest_paths = [&](const std::function<bool(const json&)>& take) {
    std::set<std::string> s;
    for (const json& f : manifest["files"])
      if (take(f)) s.insert(shown(f));
    return s;
  };

  // ls --deleted keeps the folders that lead to deleted entries; its files are exactly the deleted ones.
  const auto deleted = run_command(cli("-q ls -r --deleted --json " + image + " 2>/dev/null"));
  ASSERT_EQ(deleted.status, 0);
  EXPECT_EQ(paths(deleted.out, true),
            manifest_paths([](const json& f) { return !f["folder"].get<bool>() && f["deleted"].get<bool>(); }));

  struct Case {
    std::string options;
    std::function<bool(const json&)> take;
  };
  auto ends_with = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  const std::vector<Case> cases = {
      {"--mask '*.txt'",
       [&](const json& f) {
         std::string n = f["shown_name"];
         std::transform(n.begin(), n.end(), n.begin(), ::tolower);
         return !f["folder"].get<bool>() && ends_with(n, ".txt");
       }},
      {"--mask '*.TXT' --match-case",
       [&](const json& f) { return !f["folder"].get<bool>() && ends_with(f["shown_name"], ".TXT"); }},
      {"--regex --mask '.*\\.bin' --min-size 2kb --max-size 2048 --deleted",
       [&](const json& f) {
         std::string n = f["shown_name"];
         std::transform(n.begin(), n.end(), n.begin(), ::tolower);
         return !f["folder"].get<bool>() && f["deleted"].get<bool>() && f["size"] == 2048 && ends_with(n, ".bin");
       }},
      {"--folders --deleted", [](const json& f) { return f["folder"].get<bool>() && f["deleted"].get<bool>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto r = run_command(cli("-q find --json " + c.options + " " + image + " 2>/dev/null"));
    ASSERT_EQ(r.status, 0);
    const auto want = manifest_paths(c.take);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(paths(r.out, false), want);
  }

  // A folder is named by its listed path, from the root, or without the blank of " Root".
  const auto sizes = run_command(cli("-q ls --json " + image + " ' Root/SIZES' 2>/dev/null"));
  ASSERT_EQ(sizes.status, 0);
  for (const char* other : {"/SIZES", "Root/SIZES", "' Root/sizes'"})
    EXPECT_EQ(run_command(cli("-q ls --json " + image + " " + other + " 2>/dev/null")).out, sizes.out) << other;
  // Sorting: by size, descending.
  std::vector<uint64_t> by_size;
  for (const json& j :
       json_lines(run_command(cli("-q ls --json --sort size --desc " + image + " /SIZES 2>/dev/null")).out))
    by_size.push_back(j["size"]);
  ASSERT_EQ(by_size.size(), 10u);
  EXPECT_TRUE(std::is_sorted(by_size.rbegin(), by_size.rend()));
  // The human form: kind, state, size, time, id, path.
  const auto line = run_command(cli("-q ls " + image + " /SIZES 2>/dev/null"));
  EXPECT_NE(line.out.find("file   live        1.0 MB  2010-01-30 04:00:56  #"), std::string::npos) << line.out;
}

TEST(CliFilesTest, BadUsageExitsWith2AndASourceThatCannotBeOpenedWith3) {
  testing::TempDir dir;
  const std::string image = q(testing::fixture_image("fat16-volume").string());
  const std::string to = " --to " + q((dir / "out").string());
  const std::string blank = (dir / "blank.img").string();
  testing::write_file(blank, std::string(64 * 1024, '\0'));
  const std::string missing = q((dir / "missing.img").string());
  struct Case {
    std::string args;
    int status;
  };
  const std::vector<Case> cases = {
      {"recover " + image + to, 2},                    // nothing to recover
      {"recover " + image + to + " --all /SIZES", 2},  // two kinds
      {"recover " + image + " --all", 2},              // no target
      {"recover " + image + to + " --all --conflict ask-me", 2},
      {"recover " + image + to + " --all --replace-char ab", 2},
      {"recover " + image + to + " /NO/SUCH/FILE", 2},
      {"recover " + image + to + " --all --min-size lots", 2},
      {"ls " + image + " --deleted --existing", 2},
      {"ls " + image + " --regex --mask '('", 2},
      {"ls " + image + " --sort colour", 2},
      {"ls " + image + " /NO/SUCH/FOLDER", 2},
      {"find " + image + " --regex", 2},
      {"cat " + image + " /SIZES", 2},  // a folder
      {"cat " + image, 2},
      {"ls " + missing, 3},
      {"find " + missing, 3},
      {"cat " + missing + " /AUTOEXEC.BAT", 3},
      {"recover " + missing + to + " --all", 3},
      {"ls " + q(blank), 3},
      {"recover " + q(blank) + to + " --all", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run_command(cli(c.args + " >/dev/null 2>&1")).status, c.status);
  }
  // Nothing was made for the refused runs.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Runs quorvan-cli on a new pseudo-terminal (stdin and stderr are terminals, so it asks), hands everything
// it writes to `on_output` and returns the exit status (-1 when it did not exit normally). `on_output`
// gets the terminal's master side to answer on and the child's pid.
int run_on_terminal(const std::string& args, const std::function<void(const std::string&, int, pid_t)>& on_output) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -2;
  if (pid == 0) {
    const std::string command = "exec env TZ=UTC " + testing::cli(args);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a watchdog, not a check
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed the terminal
      seen.append(buf, static_cast<size_t>(n));
      on_output(seen, master, pid);
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(CliFilesTest, OnATerminalRecoverAsksAndCtrlCStopsTheRun) {
  testing::TempDir dir;
  const fs::path out = dir / "out";
  // Names with a lost first character are renamed without asking: the conflicts are asked.
  const std::string args = "recover --all --broken-names rename --to " + q(out.string()) + " " +
                           q(testing::fixture_image("fat16-volume").string());
  // fat16-volume holds deleted files that live ones overwrote: they count as incomplete.
  ASSERT_EQ(run_command(cli(args + " >/dev/null 2>&1")).status, 1);
  const size_t files = files_below(out).size();

  // "Overwrite All" at the first conflict: no more questions, nothing renamed.
  bool answered = false;
  std::string transcript;
  int status = run_on_terminal(args, [&](const std::string& seen, int master, pid_t) {
    transcript = seen;
    if (!answered && seen.find("s[k]ip all? ") != std::string::npos) {
      answered = true;
      (void)!::write(master, "v\n", 2);
    }
  });
  EXPECT_EQ(status, 1) << transcript;
  EXPECT_TRUE(answered) << transcript;
  EXPECT_NE(transcript.find("File already exists"), std::string::npos);
  EXPECT_EQ(files_below(out).size(), files);
  // The progress bar is drawn on the terminal.
  EXPECT_NE(transcript.find("%  Recovering :"), std::string::npos) << transcript;

  // Ctrl-C while a question waits: the run stops as the Stop command stops it, with status 130.
  bool interrupted = false;
  const fs::path report = dir / "report.jsonl";
  status = run_on_terminal(args + " --report " + q(report.string()), [&](const std::string& seen, int, pid_t pid) {
    transcript = seen;
    if (!interrupted && seen.find("s[k]ip all? ") != std::string::npos) {
      interrupted = true;
      ::kill(pid, SIGINT);
    }
  });
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(status, 130) << transcript;
  EXPECT_NE(transcript.find("Recovering process was interrupted by user."), std::string::npos) << transcript;
  EXPECT_EQ(files_below(out).size(), files) << "nothing renamed after the stop";
  // The report counts every file the run was to take, also those the stop left out.
  const std::string lines = testing::read_file(report);
  ASSERT_FALSE(lines.empty());
  const nlohmann::json summary = nlohmann::json::parse(lines.substr(lines.rfind('\n', lines.size() - 2) + 1));
  EXPECT_EQ(summary.at("selected"), std::count(lines.begin(), lines.end(), '\n') - 1);
  EXPECT_EQ(summary.at("exit_status"), 130);
  EXPECT_GT(summary.at("skipped").get<int>(), 0) << lines;
}

TEST(CliFilesTest, AFullTargetDiskEndsTheRunWithoutAsking) {
  testing::TempDir dir;
  const fs::path mount = dir / "small";
  fs::create_directory(mount);
  // 512 KiB: the small files fit, SIZES/LARGE.BIN (1 MiB) does not.
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root): " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mount};

  const fs::path out = mount / "out";
  const CliRun r = run_logged(
      dir, "recover " + q(testing::fixture_image("fat16-volume").string()) + " /SIZES --to " + q(out.string()));
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_NE(r.log.find("There is not enough space on the disk."), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("were successfully recovered"), std::string::npos) << r.log;
  // The marked folder is the base: its files land in the target folder itself.
  EXPECT_TRUE(fs::exists(out / "s0.bin"));
  EXPECT_FALSE(fs::exists(out / "large.bin"));
}

}  // namespace
}  // namespace quorvan
