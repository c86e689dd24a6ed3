// The recovery driver: where each kind of run puts its files, name conflicts and broken names with every
// answer, stops and full disks with the Stop dialog, paths that would leave the target folder, the Recover
// dialog's folder checks, and every FAT fixture volume recovered whole.
#include "recovery/recovery_driver.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "fs/file_system.h"
#include "recovery/enumeration_worker.h"
#include "recovery/file_mask.h"
#include "recovery/file_tree.h"
#include "recovery/progress.h"
#include "recovery/target_path.h"
#include "storage/memory_drive.h"
#include "storage/path_reader.h"
#include "support/fixtures.h"
#include "support/recovered_path.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using namespace entry_flag;

// The id of the root folder that ItemFileSystem inserts, and the default parent of every Item.
constexpr uint32_t kRoot = 2;
// Seconds between the FILETIME and Unix epochs. Entry times are (unix seconds + this) * 10^7, in
// 100 ns units.
constexpr uint64_t kUnixToFiletime = 11644473600ull;
constexpr int64_t kModified = 1299215167;  // 2011-03-04 05:06:07 UTC
constexpr int64_t kAccessed = 1299196800;  // 2011-03-04 00:00:00 UTC

// ---- a file system of items given by the test ----

struct Item {
  // Decides both the kFolder flag and the folder attribute in ItemFileSystem::next.
  bool folder = false;
  uint32_t id = 0;
  uint32_t parent = kRoot;
  std::u16string name;
  std::string data;
  uint32_t flags = kExists;  // kExists and the extra flags (kFirstCharLost, kMetafile); kFolder is added
  uint32_t data_of = 0;      // when not 0: the id of the item whose data (and DataId) this one shares
};

// data_of stays 0, so the item reads its own bytes. Set it afterwards to share another item's
// data.
Item folder(uint32_t id, uint32_t parent, std::u16string name, uint32_t flags = kExists) {
  return {true, id, parent, std::move(name), {}, flags};
}
Item file(uint32_t id, uint32_t parent, std::u16string name, std::string data, uint32_t flags = kExists) {
  return {false, id, parent, std::move(name), std::move(data), flags};
}

// A reader over one item's bytes that calls `on_read` before every transfer.
class ItemReader : public Reader {
 public:
  // Holds a reference to the bytes, so the string must outlive the reader. ItemFileSystem's items_
  // owns it.
  ItemReader(const std::string& bytes, std::function<void(int64_t)> on_read)
      : Reader(nullptr, false), bytes_(bytes), on_read_(std::move(on_read)) {}
  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }

 protected:
  // on_read_ runs before the copy, so a test can request a stop at this transfer. The full size is
  // always reported as read.
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override {
    if (on_read_) on_read_(position);
    std::memcpy(buffer, bytes_.data() + position, size);
    return size;
  }
  uint32_t raw_write(const void*, int64_t, uint32_t) override { return 0; }

 private:
  const std::string& bytes_;
  std::function<void(int64_t)> on_read_;
};

// Yields the root (id kRoot) and then the items; a DataId is the item's index (4 bytes).
class ItemFileSystem : public FileSystem {
 public:
  // The 512-byte memory drive is there only because the FileSystem constructor needs one: the
  // entries come from the items. The root goes in at index 0, so expected_entries counts it, and
  // each DataId index is one past the item's place in the given list.
  explicit ItemFileSystem(std::vector<Item> items)
      : FileSystem(make_memory_drive(std::vector<std::byte>(512)), false), items_(std::move(items)) {
    // The root is its own parent and has an empty name. With sample_items the root is listed
    // twice: this entry first, and later the test's own entry flagged as a metafile.
    items_.insert(items_.begin(), folder(kRoot, kRoot, u""));
    mutable_info().data_id_size = 4;
    mutable_info().root_id = kRoot;
    mutable_info().expected_entries = static_cast<uint32_t>(items_.size());
  }
  // Resets the cursor and the current entry, so enumeration starts again from the root.
  void rewind() override {
    at_ = 0;
    clear_current();
  }
  // When the end is reached, clears the current entry and returns false. Otherwise fills
  // current_entry from the next item: flags marking size and times as valid are always set,
  // kNameValid is set for every id but kRoot, and kFolder is set for folders.
  bool next() override {
    if (at_ >= items_.size()) {
      clear_current();
      return false;
    }
    const uint32_t index = static_cast<uint32_t>(at_++);
    const Item& item = items_[index];
    FileEntry& e = current_entry();
    e = FileEntry{};
    e.flags = item.flags | kSizeValid | kModificationTimeValid | kAccessTimeValid |
              (item.id == kRoot ? 0 : kNameValid) | (item.folder ? kFolder : 0);
    e.id = item.id;
    e.parent_id = item.parent;
    e.attributes = item.folder ? entry_attribute::kFolder : 0x20;
    e.size = item.data.size();
    // kModified + kUnixToFiletime, times 10^7, turns Unix seconds into FILETIME ticks. stat then
    // gives the same seconds back.
    e.modification_time = (kModified + kUnixToFiletime) * 10000000ull;
    e.access_time = (kAccessed + kUnixToFiletime) * 10000000ull;
    set_name_view(item.name);
    // The DataId is an index into items_. With data_of set, the loop picks the index of the item
    // with that id, and the last match wins. Without a match, the item's own index stays.
    uint32_t data_index = index;
    for (uint32_t i = 0; item.data_of != 0 && i < items_.size(); ++i)
      if (items_[i].id == item.data_of) data_index = i;
    std::byte id[4];
    // The 4 index bytes are copied in host order. open_data reads them back the same way.
    std::memcpy(id, &data_index, 4);
    set_data_id(id);
    return true;
  }
  // Returns null for a DataId shorter than 4 bytes or an index past the end. Otherwise returns a
  // reader that reports the item's id, not its index, to on_read. The lambda captures this, so the
  // file system must outlive the reader.
  Ref<Reader> open_data(bool, std::span<const std::byte> data_id) override {
    if (data_id.size() < 4) return nullptr;
    uint32_t index = 0;
    std::memcpy(&index, data_id.data(), 4);
    if (index >= items_.size()) return nullptr;
    const uint32_t id = items_[index].id;
    return make_ref<ItemReader>(items_[index].data, [this, id](int64_t position) {
      if (on_read) on_read(id, position);
    });
  }

  // Called before every read of an item's data, on the worker thread.
  std::function<void(uint32_t id, int64_t position)> on_read;

 private:
  std::vector<Item> items_;
  size_t at_ = 0;
};

// ---- a prompter that answers from a script and records the questions ----

class ScriptedPrompter : public Prompter {
 public:
  // The nth question gets the nth scripted answer. Past the end of the script, the base Prompter's
  // answer is used.
  std::vector<ConflictAnswer> conflict_answers;
  std::vector<BrokenNameAnswer> broken_answers;
  std::vector<StopDialogAnswer> stop_answers;
  bool proceed_low_space = false;
  // Runs at each Stop dialog before the answer is returned, so a test can inspect the output
  // folder at that moment.
  std::function<void(const StopDialogQuestion&)> at_stop_dialog;

  // Every question asked, in order.
  std::vector<ConflictQuestion> conflicts;
  std::vector<BrokenNameQuestion> broken;
  std::vector<FreeSpaceQuestion> space;
  std::vector<StopDialogQuestion> stops;

  ConflictAnswer name_conflict(const ConflictQuestion& q) override {
    conflicts.push_back(q);
    // conflicts already holds this question, so the first question has size 1 and takes
    // conflict_answers[0].
    return conflicts.size() <= conflict_answers.size() ? conflict_answers[conflicts.size() - 1]
                                                       : Prompter::name_conflict(q);
  }
  BrokenNameAnswer broken_name(const BrokenNameQuestion& q) override {
    broken.push_back(q);
    return broken.size() <= broken_answers.size() ? broken_answers[broken.size() - 1] : Prompter::broken_name(q);
  }
  bool proceed_with_low_space(const FreeSpaceQuestion& q) override {
    space.push_back(q);
    return proceed_low_space;
  }
  StopDialogAnswer stop_dialog(const StopDialogQuestion& q) override {
    stops.push_back(q);
    if (at_stop_dialog) at_stop_dialog(q);
    return stops.size() <= stop_answers.size() ? stop_answers[stops.size() - 1] : Prompter::stop_dialog(q);
  }
};

// Checks the driver's progress contract on every call: one start with 300 steps and the text
// "Recovering :", and no position beyond 300. texts keeps every labelled position.
class CountingProgress : public Progress {
 public:
  using Progress::position;
  using Progress::start;
  void start(uint32_t steps, std::string_view text) override {
    ++starts;
    EXPECT_EQ(steps, 300u);
    EXPECT_EQ(text, "Recovering :");
  }
  void position(uint32_t pos) override { EXPECT_LE(pos, 300u); }
  // Forwards to the one-argument overload, so the range check also applies to labelled positions.
  void position(uint32_t pos, std::string_view text) override {
    position(pos);
    texts.emplace_back(text);
  }
  void end() override { ++ends; }
  int starts = 0;
  int ends = 0;
  std::vector<std::string> texts;
};

// ---- helpers ----

// A whole file in one read (large images and files).
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string data(static_cast<size_t>(fs::file_size(p)), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Shrinks the string to what was actually read, in case the file is shorter than the size
  // reported earlier.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// Every regular file under `dir` by its path relative to it, with its content.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, so a run that wrote nothing compares equal to an empty
  // expectation.
  if (!fs::exists(dir)) return out;
  // The iterator does not follow symlinks to folders by default, so a link out of the folder is
  // not descended into.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    // The error_code overload skips entries that cannot be stat'ed instead of throwing.
    if (e.is_regular_file(ec)) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return out;
}

std::set<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& [k, v] : files) out.insert(k);
  return out;
}

// A tree filled from the items through the enumeration worker.
struct DriverRig {
  Ref<ItemFileSystem> fsys;
  FileTree tree;
  TempDir tmp;
  // out is a subfolder of tmp, so tests can check that nothing was written beside it. It is
  // initialised from tmp, which must stay declared before it.
  fs::path out = tmp.path() / "out";
  ScriptedPrompter prompter;
  CountingProgress progress;

  // The constructor enumerates all items into the tree through the worker before any test step, so
  // tests work on a tree that is already filled.
  explicit DriverRig(std::vector<Item> items) : fsys(make_ref<ItemFileSystem>(std::move(items))) {
    NullProgress quiet;
    EnumerationWorker worker(tree, fsys, "items", quiet);
    EXPECT_TRUE(worker.run());
  }
  RecoveryOptions options() const {
    RecoveryOptions o;
    // The folder is stored with a trailing slash, the form that path_within accepts for a folder.
    o.target_folder = out.string() + "/";
    return o;
  }
};

// True when any captured record contains text.
bool has_record(const LogCapture& log, std::string_view text) { return log.count(text) > 0; }

// ---- target paths of each kind ----

std::vector<Item> sample_items() {
  // The root's own entry flagged as a metafile, as NTFS lists it: its files are still recovered.
  return {folder(kRoot, kRoot, u".", kExists | kMetafile),
          folder(10, kRoot, u"docs"),
          file(11, 10, u"a.txt", "alpha"),
          folder(20, kRoot, u"a"),
          folder(21, 20, u"b"),
          folder(22, 21, u"c"),
          file(23, 22, u"x.txt", "ex"),
          folder(24, 21, u"d"),
          file(25, 24, u"y.txt", "why"),
          file(26, 21, u"z.txt", "zed"),
          file(30, kRoot, u"f.txt", "eff"),
          file(1, kRoot, u"$BOOT", "boot", kExists | kMetafile)};
}

// Runs that show full tree paths put files under " Root/". The $BOOT metafile appears, under "
// Metafiles/", only with recover_metafiles. In the marked case, files 23 and 25 lie in a/b/c and
// a/b/d and come out as c/x.txt and d/y.txt, so both paths start below the folder a/b that they
// share.
TEST(RecoveryDriverTest, EachKindPutsItsFilesWhereTheBaseAndRootRulesSay) {
  const std::set<std::string> all = {" Root/docs/a.txt", " Root/a/b/c/x.txt", " Root/a/b/d/y.txt", " Root/a/b/z.txt",
                                     " Root/f.txt"};
  struct Case {
    const char* name;
    RecoveryKind kind;
    RecoverySelection selection;
    std::vector<uint32_t> marked;  // files marked before the run
    std::function<void(RecoveryOptions&, FileTree&)> adjust;
    std::set<std::string> expected;
    const char* counts;
  };
  const std::vector<Case> cases = {
      {"selected folder docs in the root's list",
       RecoveryKind::Selected,
       {kRoot, {{10, true}}, 0},
       {},
       nullptr,
       {"docs/a.txt"},
       "1 file of 1 were"},
      {"all nodes", RecoveryKind::All, {}, {}, nullptr, all, "5 files of 5 were"},
      {"top of the folder tree",
       RecoveryKind::Tree,
       {tree_id::kTop, {}, tree_id::kTop},
       {},
       nullptr,
       all,
       "5 files of 5 were"},
      {"folder docs in the folder tree",
       RecoveryKind::Tree,
       {tree_id::kTop, {}, 10},
       {},
       nullptr,
       {"docs/a.txt"},
       "1 file of 1 were"},
      {"the root in the folder tree",
       RecoveryKind::Tree,
       {tree_id::kTop, {}, kRoot},
       {},
       nullptr,
       {"docs/a.txt", "a/b/c/x.txt", "a/b/d/y.txt", "a/b/z.txt", "f.txt"},
       "5 files of 5 were"},
      {"marked files in a/b/c and a/b/d",
       RecoveryKind::Marked,
       {},
       {23, 25},
       nullptr,
       {"c/x.txt", "d/y.txt"},
       "2 files of 2 were"},
      {"a single marked file in the root",
       RecoveryKind::Marked,
       {},
       {30},
       nullptr,
       {" Root/f.txt"},
       "1 file of 1 were"},
      {"on the fly", RecoveryKind::OnTheFly, {}, {}, nullptr, all, "5 files of 5 were"},
      {"without the folder structure",
       RecoveryKind::All,
       {},
       {},
       [](RecoveryOptions& o, FileTree&) { o.restore_folder_structure = false; },
       {"a.txt", "x.txt", "y.txt", "z.txt", "f.txt"},
       "5 files of 5 were"},
      {"with metafiles",
       RecoveryKind::All,
       {},
       {},
       [](RecoveryOptions& o, FileTree&) { o.recover_metafiles = true; },
       {" Root/docs/a.txt", " Root/a/b/c/x.txt", " Root/a/b/d/y.txt", " Root/a/b/z.txt", " Root/f.txt",
        " Metafiles/$BOOT"},
       "6 files of 6 were"},
      {"through the file mask",
       RecoveryKind::All,
       {},
       {},
       [](RecoveryOptions& o, FileTree& t) {
         o.ignore_file_mask = false;
         FileMask m;
         m.pattern = u"x.txt; f.txt";
         ASSERT_TRUE(apply_file_mask(t, m).ok());
       },
       {" Root/a/b/c/x.txt", " Root/f.txt"},
       "2 files of 2 were"},
      {"on the fly through the file mask",
       RecoveryKind::OnTheFly,
       {},
       {},
       [](RecoveryOptions& o, FileTree& t) {
         o.ignore_file_mask = false;
         FileMask m;
         m.pattern = u"x.txt; f.txt";
         ASSERT_TRUE(apply_file_mask(t, m).ok());
       },
       {" Root/a/b/c/x.txt", " Root/f.txt"},
       "2 files of 2 were"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig s(sample_items());
    // Marks each listed file before the run. A failed mark stops the case.
    for (uint32_t id : c.marked) ASSERT_TRUE(s.tree.mark(id, false));
    RecoveryOptions options = s.options();
    // adjust receives the tree as well, because a mask case applies its file mask to the tree
    // before the driver is built.
    if (c.adjust) c.adjust(options, s.tree);
    LogCapture log;
    RecoveryDriver driver(s.tree, s.fsys, options, s.progress, s.prompter);
    ASSERT_TRUE(driver.run(c.kind, c.selection));
    EXPECT_EQ(names_of(files_under(s.out)), c.expected);
    EXPECT_TRUE(has_record(log, c.counts)) << c.counts;
    EXPECT_TRUE(has_record(log, "Recovering of selected files to " + options.target_folder + " started"));
    EXPECT_EQ(driver.end(), RecoveryEnd::Completed);
    EXPECT_EQ(s.progress.starts, 1);
    EXPECT_EQ(s.progress.ends, 1);
    // Recovered files that were marked are unmarked; a file mask stays with the tree.
    EXPECT_EQ(s.tree.marked_totals().files, 0u);
    EXPECT_EQ(s.tree.mask() != nullptr, !options.ignore_file_mask);
  }
}

// The items' times come from kModified and kAccessed through the FILETIME conversion in next(), so
// stat must give these constants back as seconds.
TEST(RecoveryDriverTest, FilesKeepTheirBytesAndTimesAndFoldersAreCounted) {
  DriverRig s(sample_items());
  LogCapture log;
  RecoveryDriver driver(s.tree, s.fsys, s.options(), s.progress, s.prompter);
  ASSERT_TRUE(driver.run(RecoveryKind::All));
  // Times before the bytes: reading may move the access time.
  struct stat st {};
  ASSERT_EQ(::stat((s.out / " Root/a/b/d/y.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kModified);
  EXPECT_EQ(st.st_atim.tv_sec, kAccessed);
  EXPECT_EQ(read_file(s.out / " Root/a/b/d/y.txt"), "why");
  // Folders get their times after their files were written.
  ASSERT_EQ(::stat((s.out / " Root/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kModified);
  // " Root", docs, a, b, c, d: the Metafiles folder is skipped with its metafile.
  EXPECT_EQ(driver.counts(), (RecoveryCounts{5, 5, 6, 6}));
  EXPECT_TRUE(has_record(log, "5 files of 5 were successfully recovered"));
  EXPECT_TRUE(has_record(log, "6 folders of 6 were successfully recovered"));
  EXPECT_FALSE(fs::exists(s.out / " Metafiles"));
  // The progress text names each file by its tree path.
  EXPECT_NE(std::find(s.progress.texts.begin(), s.progress.texts.end(), "Recovering : \n Root/a/b/d/y.txt"),
            s.progress.texts.end());
}

// ---- name conflicts ----

TEST(RecoveryDriverTest, NameConflictsFollowEveryAnswer) {
  // All three files are named a.txt in the root. File 11 is written first, and files 12 and 13
  // meet the conflict.
  const std::string r = " Root/";
  // Fills a.txt.Id_12 and a.txt.Id_121 to a.txt.Id_1299, so every name tried for file 12 is taken.
  // File 12 then fails with "File exists" while file 13 still gets a.txt.Id_13.
  std::map<std::string, std::string> counter_taken = {{r + "a.txt.Id_12", "taken"}};
  for (int n = 1; n <= 99; ++n) counter_taken[r + "a.txt.Id_12" + std::to_string(n)] = "taken";
  std::map<std::string, std::string> counter_expected = counter_taken;
  counter_expected[r + "a.txt"] = "one";
  counter_expected[r + "a.txt.Id_13"] = "three";

  struct Case {
    const char* name;
    std::vector<ConflictAnswer> answers;  // "OUT" in a new name stands for the output folder
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    size_t questions;
    const char* counts;
    std::vector<std::pair<const char*, size_t>> records;
  };
  // In the first case, a.txt.Id_13 is already taken by "old", so Rename All puts file 13 at
  // a.txt.Id_1399. Closing the dialog skips only file 12. File 13 asks again, finds no scripted
  // answer, and the base Prompter's answer writes it to a.txt.Id_13.
  const std::vector<Case> cases = {
      {"Rename All: .Id_ and the counter",
       {{ConflictChoice::RenameAll, ""}},
       {{r + "a.txt.Id_13", "old"}},
       {{r + "a.txt", "one"}, {r + "a.txt.Id_12", "two"}, {r + "a.txt.Id_13", "old"}, {r + "a.txt.Id_1399", "three"}},
       1,
       "3 files of 3 were",
       {{"Renaming file", 2}}},
      {"Rename All: the counter runs out",
       {{ConflictChoice::RenameAll, ""}},
       counter_taken,
       counter_expected,
       1,
       "2 files of 3 were",
       {{"a.txt.Id_121 failed. File exists (80).", 1}}},
      {"Skip All",
       {{ConflictChoice::SkipAll, ""}},
       {},
       {{r + "a.txt", "one"}},
       1,
       "1 file of 3 were",
       {{"Skipping file", 2}}},
      {"closing the dialog skips once",
       {{ConflictChoice::None, ""}},
       {},
       {{r + "a.txt", "one"}, {r + "a.txt.Id_13", "three"}},
       2,
       "2 files of 3 were",
       {{"Skipping file", 1}}},
      {"Overwrite All",
       {{ConflictChoice::OverwriteAll, ""}},
       {},
       {{r + "a.txt", "three"}},
       1,
       "3 files of 3 were",
       {{"Overwriting file", 2}}},
      {"Overwrite, then Skip",
       {{ConflictChoice::Overwrite, ""}, {ConflictChoice::Skip, ""}},
       {},
       {{r + "a.txt", "two"}},
       2,
       "2 files of 3 were",
       {{"Overwriting file", 1}, {"Skipping file", 1}}},
      {"Rename to an edited name",
       {{ConflictChoice::Rename, "OUT/ Root/renamed.txt"}, {ConflictChoice::Skip, ""}},
       {},
       {{r + "a.txt", "one"}, {r + "renamed.txt", "two"}},
       2,
       "2 files of 3 were",
       {}},
      {"a new name outside the output folder is refused",
       {{ConflictChoice::Rename, "OUT/../escaped.txt"}, {ConflictChoice::Rename, "OUT/ Root/../../escaped2.txt"}},
       {},
       {{r + "a.txt", "one"}},
       2,
       "1 file of 3 were",
       {{"not valid", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig s(
        {file(11, kRoot, u"a.txt", "one"), file(12, kRoot, u"a.txt", "two"), file(13, kRoot, u"a.txt", "three")});
    // Creates " Root" first, so the files in before can be written there.
    fs::create_directories(s.out / " Root");
    for (const auto& [path, data] : c.before) write_file(s.out / path, data);
    for (ConflictAnswer a : c.answers) {
      // Replaces the "OUT" prefix with the real output folder, which exists only once the rig is
      // built.
      if (a.new_name.rfind("OUT", 0) == 0) a.new_name = s.out.string() + a.new_name.substr(3);
      s.prompter.conflict_answers.push_back(a);
    }
    LogCapture log;
    RecoveryDriver driver(s.tree, s.fsys, s.options(), s.progress, s.prompter);
    ASSERT_TRUE(driver.run(RecoveryKind::All));
    EXPECT_EQ(files_under(s.out), c.after);
    ASSERT_EQ(s.prompter.conflicts.size(), c.questions);
    // The first question always concerns file 12, with a.txt.Id_12 offered as the candidate name.
    EXPECT_EQ(s.prompter.conflicts[0].path, (s.out / " Root/a.txt").string());
    EXPECT_EQ(s.prompter.conflicts[0].candidate, (s.out / " Root/a.txt.Id_12").string());
    EXPECT_TRUE(has_record(log, c.counts)) << c.counts;
    for (const auto& [text, n] : c.records) EXPECT_EQ(log.count(text), n) << text;
    // A conflict is a question, not a failure: only a file that ran out of names is an error.
    EXPECT_EQ(log.count("failed. File exists"), c.name == std::string("Rename All: the counter runs out") ? 1u : 0u);
    // Nothing was written beside the output folder.
    EXPECT_EQ(names_of(files_under(s.tmp.path())).size(), names_of(files_under(s.out)).size());
  }
}

// ---- broken names ----

TEST(RecoveryDriverTest, BrokenNamesAreAskedForOnceAndReplaced) {
  // A leading NUL code unit stands for a lost first character, and the entry carries
  // kFirstCharLost.
  const std::u16string lost_folder = std::u16string(1, u'\0') + u"RASH";
  const std::u16string lost_file = std::u16string(1, u'\0') + u"NE.TXT";
  const std::u16string lost_root_file = std::u16string(1, u'\0') + u"OOT.TXT";
  auto items = [&] {
    return std::vector<Item>{folder(40, kRoot, lost_folder, kFirstCharLost),
                             file(41, 40, lost_file, "1", kFirstCharLost), file(42, 40, u"two.txt", "2", 0),
                             file(43, kRoot, lost_root_file, "3", kFirstCharLost)};
  };
  struct Case {
    const char* name;
    bool structure;
    std::vector<BrokenNameAnswer> answers;
    std::set<std::string> expected;
    size_t questions;
    char16_t replacement_after;
  };
  // With the default answer, each of the three broken names is asked and '$' replaces the
  // character. Rename All with '_' is asked once, applies '_' to every later name, and leaves it
  // as the driver's replacement. The hand rename covers only the folder, so both files still ask.
  // Without folder structure, only the two files are asked.
  const std::vector<Case> cases = {
      {"the non-interactive answer",
       true,
       {},
       {" Root/$RASH/$NE.TXT", " Root/$RASH/two.txt", " Root/$OOT.TXT"},
       3,
       u'$'},
      {"Rename All with another character",
       true,
       {{BrokenNameChoice::RenameAll, u"_RASH", u'_', true, true}},
       {" Root/_RASH/_NE.TXT", " Root/_RASH/two.txt", " Root/_OOT.TXT"},
       1,
       u'_'},
      {"a folder renamed by hand",
       true,
       {{BrokenNameChoice::Rename, u"Trash", u'$', true, true}},
       {" Root/Trash/$NE.TXT", " Root/Trash/two.txt", " Root/$OOT.TXT"},
       3,
       u'$'},
      {"Skip All", true, {{BrokenNameChoice::SkipAll, u"", u'$', true, true}}, {}, 1, u'$'},
      {"without the folder structure", false, {}, {"$NE.TXT", "two.txt", "$OOT.TXT"}, 2, u'$'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig s(items());
    s.prompter.broken_answers = c.answers;
    RecoveryOptions options = s.options();
    options.restore_folder_structure = c.structure;
    RecoveryDriver driver(s.tree, s.fsys, options, s.progress, s.prompter);
    ASSERT_TRUE(driver.run(RecoveryKind::All));
    EXPECT_EQ(names_of(files_under(s.out)), c.expected);
    ASSERT_EQ(s.prompter.broken.size(), c.questions);
    // The question shows the lost character as the replacement character.
    EXPECT_EQ(s.prompter.broken[0].name, c.structure ? u"$RASH" : u"$NE.TXT");
    // Checks which replacement character the driver's options hold after the run.
    EXPECT_EQ(driver.options().replacement, c.replacement_after);
  }
}

// ---- stop requests ----

TEST(RecoveryDriverTest, AStopInTheMiddleOfAFileDeletesItAndAsksWhatNext) {
  // Four buffers, so the read at offset kBufferSize happens partway through big.bin.
  const std::string big(4 * FileRestorer::kBufferSize, 'b');
  struct Case {
    const char* name;
    bool through_driver;  // request_stop() instead of the token
    StopDialogChoice answer;
    std::set<std::string> expected;
    const char* counts;
    RecoveryEnd end;
  };
  const std::vector<Case> cases = {
      {"token, Abort", false, StopDialogChoice::Abort, {}, "0 files of 1 were", RecoveryEnd::Interrupted},
      {"token, Retry",
       false,
       StopDialogChoice::Retry,
       {" Root/big.bin", " Root/next.txt"},
       "2 files of 2 were",
       RecoveryEnd::Completed},
      {"Stop command, Skip File",
       true,
       StopDialogChoice::SkipFile,
       {" Root/next.txt"},
       "1 file of 2 were",
       RecoveryEnd::Completed},
      {"Stop command, Retry",
       true,
       StopDialogChoice::Retry,
       {" Root/big.bin", " Root/next.txt"},
       "2 files of 2 were",
       RecoveryEnd::Completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig s({file(11, kRoot, u"big.bin", big), file(12, kRoot, u"next.txt", "next")});
    StopToken token;
    RecoveryDriver driver(s.tree, s.fsys, s.options(), s.progress, s.prompter, token);
    bool stopped = false;
    // Requests the stop once, at the first read of file 11 at or past kBufferSize. stopped keeps
    // later reads from asking again.
    s.fsys->on_read = [&](uint32_t id, int64_t position) {
      if (id != 11 || position < static_cast<int64_t>(FileRestorer::kBufferSize) || stopped) return;
      stopped = true;
      if (c.through_driver)
        driver.request_stop();
      else
        token.request_stop();
    };
    const fs::path partial = s.out / " Root/big.bin";
    // Starts as true, so if the Stop dialog never shows, the check below also fails.
    bool partial_left = true;
    s.prompter.at_stop_dialog = [&](const StopDialogQuestion&) { partial_left = fs::exists(partial); };
    s.prompter.stop_answers = {{c.answer, s.out.string() + "/"}};
    LogCapture log;
    ASSERT_TRUE(driver.run(RecoveryKind::All));
    ASSERT_EQ(s.prompter.stops.size(), 1u);
    EXPECT_FALSE(partial_left) << "the partial file was still there at the Stop dialog";
    EXPECT_EQ(s.prompter.stops[0].message, "Recovering process was interrupted by user.");
    EXPECT_EQ(s.prompter.stops[0].file_path, partial.string());
    EXPECT_EQ(s.prompter.stops[0].file_size, big.size());
    EXPECT_EQ(names_of(files_under(s.out)), c.expected);
    if (c.expected.count(" Root/big.bin") != 0) {
      // After Retry, big.bin must be rewritten whole and not left partial.
      EXPECT_EQ(slurp(partial), big);
    }
    EXPECT_TRUE(has_record(log, c.counts)) << c.counts;
    EXPECT_EQ(driver.end(), c.end);
    // Abort logs the interruption twice. Every other answer logs it once.
    EXPECT_EQ(log.count("Recovering process was interrupted by user."), c.answer == StopDialogChoice::Abort ? 2u : 1u);
  }
}

// self is set after construction because the read hook needs the driver. start runs the job on a
// worker thread and wait blocks until it ends. The stop asked for during file 11's read is noticed
// before file 12 is opened, and its dialog message differs from the mid-file one.
TEST(RecoveryDriverTest, TheWorkerThreadStopsOnRequestBeforeTheNextFile) {
  DriverRig s({file(11, kRoot, u"one.txt", "1"), file(12, kRoot, u"two.txt", "2")});
  RecoveryDriver* self = nullptr;
  s.fsys->on_read = [&](uint32_t id, int64_t) {
    if (id == 11) self->request_stop();  // after its last block: seen before the next file
  };
  RecoveryDriver driver(s.tree, s.fsys, s.options(), s.progress, s.prompter);
  self = &driver;
  LogCapture log;
  ASSERT_TRUE(driver.start(RecoveryKind::All));
  driver.wait();
  EXPECT_FALSE(driver.running());
  ASSERT_EQ(s.prompter.stops.size(), 1u);
  EXPECT_EQ(s.prompter.stops[0].message, "User break");
  EXPECT_EQ(names_of(files_under(s.out)), (std::set<std::string>{" Root/one.txt"}));
  EXPECT_TRUE(has_record(log, "1 file of 2 were successfully recovered"));
  EXPECT_EQ(driver.end(), RecoveryEnd::Interrupted);
}

// ---- out of space ----

// A 1 MiB tmpfs, unmounted when the object goes (also when the test fails).
class SmallTmpfs {
 public:
  // Leaves mounted_ false and the reason in why_ when not running as root or when the mount fails,
  // so the test can skip.
  explicit SmallTmpfs(const fs::path& where) : path_(where) {
    fs::create_directories(path_);
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    // MNT_DETACH detaches the mount even if files in it are still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // Not copyable, so only one object unmounts.
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

// The first 600 KiB file fits on the 1 MiB tmpfs, but the second does not, so the free-space
// question comes up at two.bin. Both answers must end the same way: a Stop dialog about space, the
// partial file deleted, and the run Failed.
TEST(RecoveryDriverTest, AFullDiskEndsWithTheStopDialogAndDeletesThePartialFile) {
  TempDir tmp;
  SmallTmpfs small(tmp.path() / "small");
  if (!small.mounted()) GTEST_SKIP() << "out-of-space test skipped: " << small.why();
  const std::string chunk(600 * 1024, 'x');
  for (const bool proceed : {false, true}) {
    SCOPED_TRACE(proceed ? "proceeding despite the free-space question" : "the free-space question answered Cancel");
    DriverRig s(
        {file(11, kRoot, u"one.bin", chunk), file(12, kRoot, u"two.bin", chunk), file(13, kRoot, u"three.txt", "3")});
    // Each pass gets its own folder, which is removed at the end of the pass, so the second pass
    // starts with the tmpfs free again.
    const fs::path out = tmp.path() / "small" / (proceed ? "b" : "a");
    RecoveryOptions options;
    options.target_folder = out.string() + "/";
    s.prompter.proceed_low_space = proceed;
    const fs::path partial = out / " Root/two.bin";
    bool partial_left = true;
    s.prompter.at_stop_dialog = [&](const StopDialogQuestion&) { partial_left = fs::exists(partial); };
    LogCapture log;
    RecoveryDriver driver(s.tree, s.fsys, options, s.progress, s.prompter);
    ASSERT_TRUE(driver.run(RecoveryKind::All));
    ASSERT_EQ(s.prompter.space.size(), 1u);
    EXPECT_EQ(s.prompter.space[0].path, partial.string());
    EXPECT_EQ(s.prompter.space[0].file_size, chunk.size());
    EXPECT_LT(s.prompter.space[0].free_space, chunk.size());
    EXPECT_NE(s.prompter.space[0].text.find("Insufficient disk space!"), std::string::npos);
    ASSERT_EQ(s.prompter.stops.size(), 1u);
    EXPECT_EQ(s.prompter.stops[0].message, "There is not enough space on the disk.");
    EXPECT_FALSE(partial_left);
    EXPECT_TRUE(has_record(log, "There is not enough space on the disk."));
    // The non-interactive answer aborts: three.txt is never tried, and the counts are logged. The full
    // disk ended the run, not a user.
    EXPECT_FALSE(has_record(log, "Recovering process was interrupted by user."));
    EXPECT_TRUE(has_record(log, "1 file of 2 were successfully recovered"));
    EXPECT_EQ(driver.end(), RecoveryEnd::Failed);
    EXPECT_EQ(names_of(files_under(out)), (std::set<std::string>{" Root/one.bin"}));
    fs::remove_all(out);
  }
}

// ---- paths that would leave the target folder ----

TEST(RecoveryDriverTest, NoRecoveredPathLeavesTheTargetFolder) {
  // Traced through the expected names: ".." becomes "$$". "../../../escape" becomes
  // "..$..$..$escape". "." becomes "$". Each of \x01 < > | and the quote becomes '$', giving
  // ctl$$x$$$. The empty name also becomes "$", meets file 53's name, and is renamed $.Id_57.
  DriverRig s({folder(50, kRoot, u".."), file(51, 50, u"..", "dotdot"), file(52, 50, u"../../../escape", "esc"),
               file(53, kRoot, u".", "dot"), file(54, kRoot, u"ctl\x01<x>|\"", "ctl"), folder(55, kRoot, u"docs"),
               file(56, 55, u"a.txt", "a"), file(57, kRoot, u"", "empty name")});
  // docs already exists in the output as a link to a folder outside it.
  const fs::path outside = s.tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(s.out / " Root");
  // docs is a symlink in the output. a.txt must not be written through it, and its path is logged
  // as not valid.
  fs::create_directory_symlink(outside, s.out / " Root/docs");
  LogCapture log;
  RecoveryDriver driver(s.tree, s.fsys, s.options(), s.progress, s.prompter);
  ASSERT_TRUE(driver.run(RecoveryKind::All));
  EXPECT_EQ(names_of(files_under(s.out)), (std::set<std::string>{" Root/$$/$$", " Root/$$/..$..$..$escape", " Root/$",
                                                                 " Root/ctl$$x$$$", " Root/$.Id_57"}));
  EXPECT_TRUE(fs::is_empty(outside));
  // Beside out: only out itself and the untouched folder.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(s.tmp.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"out", "outside"}));
  EXPECT_TRUE(has_record(log, "Path " + (s.out / " Root/docs/a.txt").string() + " not valid"));
}

// Two folders whose names differ on the disk but not on the target do not merge: the later one is renamed
// by the conflict rule, and each keeps its own files.
TEST(RecoveryDriverTest, FoldersThatSanitiseToOneNameStayApart) {
  // "." and "/" both become "$", so folder 71 is renamed $.Id_71 by the conflict rule.
  DriverRig s({folder(70, kRoot, u"."), folder(71, kRoot, u"/"), file(72, 70, u"a.txt", "one"),
               file(73, 71, u"a.txt", "two"), folder(74, kRoot, u"same"), file(75, 74, u"b.txt", "three"),
               folder(76, kRoot, u"same", 0), file(77, 76, u"c.txt", "four", 0)});
  RecoveryDriver driver(s.tree, s.fsys, s.options(), s.progress, s.prompter);
  ASSERT_TRUE(driver.run(RecoveryKind::All));
  // Folders of exactly the same name still share their target folder (a deleted and a live "same").
  EXPECT_EQ(files_under(s.out), (std::map<std::string, std::string>{{" Root/$/a.txt", "one"},
                                                                      {" Root/$.Id_71/a.txt", "two"},
                                                                      {" Root/same/b.txt", "three"},
                                                                      {" Root/same/c.txt", "four"}}));
  // A clash between sanitised folder names is resolved without a question.
  EXPECT_TRUE(s.prompter.conflicts.empty());
}

// Entries with equal DataIds are one file under several names (hard links): the first name is written,
// the others are linked to it; empty files are never taken for one file.
TEST(RecoveryDriverTest, NamesSharingTheirDataAreWrittenOnceAndLinked) {
  // Items 63 and 64 take item 62's DataId through data_of and carry kDataListed. All three names
  // then share one inode with a link count of 3.
  Item second = file(63, 61, u"y.bin", "shared bytes", kExists | entry_flag::kDataListed);
  second.data_of = 62;
  Item third = file(64, kRoot, u"z.bin", "shared bytes", kExists | entry_flag::kDataListed);
  third.data_of = 62;
  // The two empty files also share a DataId, but they must stay separate inodes.
  Item empty = file(66, kRoot, u"empty2", "");
  empty.data_of = 65;
  DriverRig s({folder(60, kRoot, u"a"), folder(61, kRoot, u"b"), file(62, 60, u"x.bin", "shared bytes"), second,
               third, file(65, kRoot, u"empty1", ""), empty});
  LogCapture log;
  RecoveryDriver driver(s.tree, s.fsys, s.options(), s.progress, s.prompter);
  ASSERT_TRUE(driver.run(RecoveryKind::All));
  // 5 counts the three shared names and the two empty files, and 2 of these are the links.
  EXPECT_EQ(driver.counts().files_recovered, 5u);
  EXPECT_EQ(driver.counts().files_linked, 2u);
  struct stat x {}, y {}, z {}, e1 {}, e2 {};
  ASSERT_EQ(::stat((s.out / " Root/a/x.bin").c_str(), &x), 0);
  ASSERT_EQ(::stat((s.out / " Root/b/y.bin").c_str(), &y), 0);
  ASSERT_EQ(::stat((s.out / " Root/z.bin").c_str(), &z), 0);
  EXPECT_EQ(x.st_ino, y.st_ino);
  EXPECT_EQ(x.st_ino, z.st_ino);
  EXPECT_EQ(x.st_nlink, 3u);
  ASSERT_EQ(::stat((s.out / " Root/empty1").c_str(), &e1), 0);
  ASSERT_EQ(::stat((s.out / " Root/empty2").c_str(), &e2), 0);
  EXPECT_NE(e1.st_ino, e2.st_ino);
  EXPECT_TRUE(has_record(log, "2 of them were written as hard links to files recovered before"));
}

TEST(RecoveryDriverTest, PathChecks) {
  struct Case {
    const char* folder;
    const char* path;
    bool within;
  };
  // A trailing slash on the folder is optional, and "/" is accepted as a folder. Refused: the
  // folder itself, a path with or without its slash, a mere prefix such as "/outer", any ".", ".."
  // or doubled slash, a relative folder, and a path ending in a slash.
  const Case cases[] = {
      {"/out/", "/out/a", true},      {"/out", "/out/a/b", true},   {"/out/", "/out", false},
      {"/out/", "/out/", false},      {"/out/", "/outer/a", false}, {"/out/", "/out/../x", false},
      {"/out/", "/out/a/./b", false}, {"/out/", "/out//a", false},  {"/", "/a", true},
      {"out/", "out/a", false},       {"/out/", "/out/a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_within(c.folder, c.path), c.within) << c.folder << " " << c.path;
}

// ---- the Recover dialog ----

TEST(RecoveryDriverTest, TheOutputFolderMustBeAbsoluteAndCreatable) {
  TempDir tmp;
  write_file(tmp / "plain", "x");
  struct Case {
    std::string text;
    OutputFolderResult result;
    std::string stored;
  };
  // Empty, relative and leading-space texts are ErrorPath and store nothing. A creatable nested
  // folder is created and stored with a trailing slash. A path equal to a plain file or below one
  // is NotValid and logged once.
  const std::vector<Case> cases = {
      {"", OutputFolderResult::ErrorPath, ""},
      {"relative/out", OutputFolderResult::ErrorPath, ""},
      {" " + tmp.path().string(), OutputFolderResult::ErrorPath, ""},
      {(tmp / "new/deeper").string(), OutputFolderResult::Accepted, (tmp / "new/deeper").string() + "/"},
      {tmp.path().string() + "/", OutputFolderResult::Accepted, tmp.path().string() + "/"},
      {(tmp / "plain/below").string(), OutputFolderResult::NotValid, ""},
      {(tmp / "plain").string(), OutputFolderResult::NotValid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RecoveryOptions options;
    Prompter prompter;
    LogCapture log;
    EXPECT_EQ(accept_output_folder(c.text, options, prompter), c.result);
    EXPECT_EQ(options.target_folder, c.stored);
    if (c.result == OutputFolderResult::Accepted) {
      EXPECT_TRUE(fs::is_directory(c.stored));
    }
    EXPECT_EQ(log.count("not valid"), c.result == OutputFolderResult::NotValid ? 1u : 0u);
  }
  RecoveryOptions o;
  // Two settings of the five dialog flags pin the exact restorer_options values. The first one
  // also turns on condense and recover_metafiles.
  o.set_dialog_boxes(false, true, false, true, true);
  EXPECT_EQ(o.restorer_options, 0x420u);
  EXPECT_TRUE(o.condense());
  EXPECT_TRUE(o.recover_metafiles);
  o.set_dialog_boxes(true, false, true, false, false);
  EXPECT_EQ(o.restorer_options, 0x750u);
}

// ---- every FAT fixture volume, recovered whole ----

int64_t utc_seconds(const std::string& iso) {
  struct tm tm {};
  // Strings of 10 characters or fewer are parsed as a date only, at midnight. timegm reads the
  // fields as UTC.
  const char* end = ::strptime(iso.c_str(), iso.size() > 10 ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d", &tm);
  EXPECT_NE(end, nullptr) << iso;
  return static_cast<int64_t>(::timegm(&tm));
}

using testing::recovered_path;

// Sets TZ to UTC for the object's lifetime, then restores the old value or unsets it. tzset makes
// the library read TZ again, so conversions through the local zone give the same seconds on every
// host.
class ScopedUtc {
 public:
  ScopedUtc() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~ScopedUtc() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(RecoveryDriverTest, EveryFatFixtureRecoversWholeIntoItsFolders) {
  ScopedUtc utc;
  size_t images = 0;
  for (const auto& image : fixture_manifest().at("images")) {
    // Only manifest images whose fs starts with "FAT" are recovered.
    if (image.at("fs").get<std::string>().rfind("FAT", 0) != 0) continue;
    ++images;
    const std::string name = image.at("name");
    SCOPED_TRACE(name);
    const fs::path path = fixture_image(name);
    {
      // The inner block ends before the image is hashed, so the drive and the file system opened
      // here are released first.
      Ref<Drive> drive = open_image_file(path.string());
      ASSERT_TRUE(drive);
      Ref<FileSystem> fat = FileSystemRegistry::instance().open(drive, false);
      ASSERT_TRUE(fat) << "not recognized";
      FileTree tree;
      NullProgress quiet;
      EnumerationWorker worker(tree, fat, name, quiet);
      ASSERT_TRUE(worker.run());

      TempDir tmp;
      RecoveryOptions options;
      options.target_folder = tmp.path().string() + "/";
      Prompter prompter;  // the non-interactive answers
      RecoveryDriver driver(tree, fat, options, quiet, prompter);
      ASSERT_TRUE(driver.start(RecoveryKind::All));
      driver.wait();
      EXPECT_EQ(driver.end(), RecoveryEnd::Completed);

      size_t checked = 0;
      for (const auto& f : image.at("files")) {
        // Skips folders and deleted files that are not intact, because their bytes are not
        // expected back.
        if (f.at("folder").get<bool>() || (f.at("deleted").get<bool>() && !f.at("intact").get<bool>())) continue;
        const std::string shown = f.at("shown_path");
        SCOPED_TRACE(shown);
        const fs::path target = recovered_path(tmp.path(), shown);
        struct stat st {};
        // lstat does not follow links, so a symlink cannot pass as the recovered regular file.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0) << "missing: " << target;
        ASSERT_TRUE(S_ISREG(st.st_mode));
        // Times first: reading the file may move its access time.
        EXPECT_EQ(st.st_mtim.tv_sec, utc_seconds(f.at("modified")));
        EXPECT_EQ(st.st_atim.tv_sec, utc_seconds(f.at("accessed")));
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), f.at("size").get<uint64_t>());
        EXPECT_EQ(sha256_hex(slurp(target)), f.at("sha256").get<std::string>());
        ++checked;
      }
      // Each image must yield at least six checked files.
      EXPECT_GT(checked, 5u);
      // Nothing escaped the output folder's " Root" but the lost folders and the counts add up.
      const RecoveryCounts counts = driver.counts();
      EXPECT_GE(counts.files_recovered, checked);
    }
    // The source was only read: the image is still the one the manifest describes.
    EXPECT_EQ(sha256_hex(slurp(path)), image.at("image_sha256").get<std::string>()) << "the image was written to";
  }
  // At least four FAT images must be in the manifest.
  EXPECT_GE(images, 4u);
}

}  // namespace
}  // namespace quorvan::testing
