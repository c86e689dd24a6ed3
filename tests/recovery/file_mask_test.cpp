// File masks and Find: name patterns (wildcard lists and regular expressions, case rules), the node
// tests (state, size, dates, id, empty folders), filtering a tree (display lists, pass marks, filtered
// totals, marks, cross-linked folders, removing the filter) and Find Next / Find Previous.
#include "recovery/file_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.h"
#include "recovery/file_tree.h"
#include "recovery/progress.h"
#include "support/log_capture.h"
#include "support/tree_entries.h"

namespace quorvan::testing {
namespace {

using namespace entry_flag;
using namespace mask_option;

constexpr uint32_t kRoot = 2;
constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

uint64_t ticks(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds + 11'644'473'600) * 10'000'000; }

FileMask pattern_mask(std::u16string pattern, uint32_t extra = 0) {
  FileMask m;
  m.options = kExisting | kDeleted | extra;
  m.pattern = std::move(pattern);
  return m;
}

std::shared_ptr<const CompiledFileMask> compile(const FileMask& m) {
  MaskCompileResult r = compile_file_mask(m, kNow);
  EXPECT_TRUE(r.ok()) << r.detail;
  return r.mask;
}

NodeSnapshot node(std::u16string name, uint32_t flags, uint64_t size = 0, uint32_t id = 7) {
  NodeSnapshot n;
  n.name = std::move(name);
  n.entry.flags = flags;
  n.entry.id = id;
  n.entry.size = size;
  return n;
}

// ---- names ----

TEST(FileMaskTest, PatternsMatchWholeDisplayNames) {
  const struct {
    const char16_t* pattern;
    uint32_t options;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"*.doc; *.txt", 0, u"report.doc", true},
      {u"*.doc; *.txt", 0, u"notes.txt", true},
      {u"*.doc; *.txt", 0, u"image.png", false},
      {u"*.doc;*.txt", 0, u"notes.txt", true},
      {u"   *.doc", 0, u"a.doc", true},    // leading spaces dropped
      {u" ; ;*.doc;", 0, u"a.doc", true},  // empty masks ignored
      {u"a?c", 0, u"abc", true},
      {u"a?c", 0, u"ac", false},
      {u"a?c", 0, u"abbc", false},
      {u"*", 0, u"", true},
      {u"*", 0, u"anything at all", true},
      {u"**?*", 0, u"", false},
      {u"*.TXT", 0, u"readme.txt", true},
      {u"*.TXT", kMatchCase, u"readme.txt", false},
      {u"*.txt", kMatchCase, u"readme.txt", true},
      {u"abc", 0, u"abcd", false},  // the whole name, not a prefix
      {u"bc", 0, u"abc", false},
      {u"*a*a*a*a*a*a*a*a*b", 0, u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {u"*a*a*a*a*b", 0, u"xaxaxaxaxb", true},
      {u"*ä*", 0, u"BÄR.TXT", true},        // Latin-1
      {u"ŁÓDŹ.*", 0, u"łódź.jpg", true},    // Latin Extended-A
      {u"ФАЙЛ.DOC", 0, u"файл.doc", true},  // Cyrillic
      {u"ΣΟΦΙΑ", 0, u"σοφια", true},        // Greek
      {u"ФАЙЛ.DOC", kMatchCase, u"файл.doc", false},
      {u"?.txt", 0, u"\U0001F600.txt", true},  // a surrogate pair is one character
      {u"??.txt", 0, u"\U0001F600.txt", false},
      // Regular expressions: Perl syntax, the whole name must match.
      {u"a.*", kRegex, u"abc", true},
      {u"b", kRegex, u"abc", false},
      {u"ab", kRegex, u"abc", false},
      {u"A.C", kRegex, u"abc", true},
      {u"A.C", kRegex | kMatchCase, u"abc", false},
      {u"[A-Z]+\\.txt", kRegex, u"readme.TXT", true},
      {u"(doc|txt)", kRegex, u"txt", true},
      {u"ДОК.*", kRegex, u"док1", true},
      {u".\\.txt", kRegex, u"\U0001F600.txt", true},
  };
  for (const auto& c : cases) {
    const auto m = compile(pattern_mask(c.pattern, c.options));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name_matches(c.name), c.match) << to_utf8(c.pattern) << " / " << to_utf8(c.name);
  }
}

TEST(FileMaskTest, ANameWithALostFirstCharacterMatchesAsShown) {
  // Stored as NUL + rest, shown with '$'.
  const NodeSnapshot lost = node(std::u16string(u"\0BC.TXT", 7), kLive | kFirstCharLost);
  EXPECT_TRUE(compile(pattern_mask(u"$bc.txt"))->passes(lost, nullptr));
  EXPECT_TRUE(compile(pattern_mask(u"?BC.TXT", kMatchCase))->passes(lost, nullptr));
  EXPECT_TRUE(compile(pattern_mask(u"\\$B.*", kRegex))->passes(lost, nullptr));
  EXPECT_FALSE(compile(pattern_mask(u"BC.TXT"))->passes(lost, nullptr));
}

TEST(FileMaskTest, BadRegularExpressionsFailTheCompileAndTheDialogCheck) {
  for (const std::u16string& p : {std::u16string(), std::u16string(u"(abc"), std::u16string(u"a{2,1}"),
                                  std::u16string(CompiledFileMask::kMaxRegexLength + 1, u'a')}) {
    const FileMask m = pattern_mask(p, kRegex);
    const MaskCompileResult r = compile_file_mask(m);
    EXPECT_FALSE(r.ok()) << to_utf8(p);
    EXPECT_EQ(r.error, kRegexErrorText);
    EXPECT_FALSE(r.detail.empty());
    EXPECT_EQ(check_file_mask(m), kRegexErrorText);
  }
  EXPECT_TRUE(compile_file_mask(pattern_mask(std::u16string(CompiledFileMask::kMaxRegexLength, u'a'), kRegex)).ok());
  // Without the regular-expression bit the same texts are wildcard masks.
  EXPECT_TRUE(compile_file_mask(pattern_mask(u"(abc")).ok());

  FileMask neither = pattern_mask(u"*");
  neither.options = 0;
  EXPECT_EQ(check_file_mask(neither), kNoStateText);
  FileMask sizes = pattern_mask(u"*", kAdvanced | kSizeFrom | kSizeUpTo);
  sizes.size_from = 101;
  sizes.size_up_to = 100;
  EXPECT_EQ(check_file_mask(sizes), kSizeOrderText);
  sizes.size_up_to = 101;
  EXPECT_EQ(check_file_mask(sizes), "");
}

TEST(FileMaskTest, HostileRegularExpressionsFailTheirNamesAndAreLoggedOnce) {
  LogCapture log(logflag::kError);
  const auto m = compile(pattern_mask(u"(a|aa)*(a|aa)*(a|aa)*c", kRegex));
  const std::u16string hostile(40, u'a');
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(m->name_matches(hostile));
  // After a few give-ups the expression is not tried any more, even on names it would match.
  EXPECT_EQ(m->regex_failures(), CompiledFileMask::kMaxRegexFailures);
  EXPECT_FALSE(m->name_matches(u"aac"));
  m->report_errors();
  m->report_errors();
  EXPECT_EQ(log.count("could not be matched"), 1u);

  // A fresh compile of the same text matches the easy name.
  EXPECT_TRUE(compile(pattern_mask(u"(a|aa)*(a|aa)*(a|aa)*c", kRegex))->name_matches(u"aac"));
}

// ---- node tests ----

TEST(FileMaskTest, TestsRunInTheirOrder) {
  FileMask m = pattern_mask(u"*.doc", kDeleted | kAdvanced | kMatchId | kSizeFrom | kDate | kBetween);
  m.options &= ~kExisting;
  const auto c = compile(m);
  EXPECT_EQ(c->tests(), (std::vector<MaskTest>{MaskTest::EntryId, MaskTest::Deleted, MaskTest::Size, MaskTest::Date,
                                               MaskTest::Wildcards, MaskTest::NotEmptyFolder}));
  // Without the advanced bit size, date and id are not in force; both state buttons add no test.
  m.options = kExisting | kDeleted | kMatchId | kSizeFrom | kDate | kBetween;
  m.pattern.clear();
  EXPECT_TRUE(compile(m)->empty());
}

TEST(FileMaskTest, StateSizeIdAndDateTestsSelectNodes) {
  const int64_t day = 86'400;
  auto timed = [](uint32_t flags, int64_t modified, int64_t created = 0) {
    NodeSnapshot n = node(u"f.txt", flags | kModificationTimeValid | kCreationTimeValid);
    n.entry.modification_time = ticks(modified);
    n.entry.creation_time = ticks(created);
    return n;
  };
  FileMask between = pattern_mask(u"", kAdvanced | kDate | kBetween | kTimeModified);
  between.date1 = kNow;  // date 1 after date 2 reads as the same range
  between.date2 = kNow - 10 * day;
  FileMask created = between;
  created.options = (created.options & ~kTimeMask) | kTimeCreated;
  FileMask last_days = pattern_mask(u"", kAdvanced | kDate | kLastDays);
  last_days.days = 3;
  FileMask last_months = pattern_mask(u"", kAdvanced | kDate | kLastMonths);
  last_months.months = 2;
  FileMask sizes = pattern_mask(u"", kAdvanced | kSizeFrom | kSizeUpTo);
  sizes.size_from = 100;
  sizes.size_up_to = 100;
  FileMask from_only = sizes;
  from_only.options &= ~kSizeUpTo;
  FileMask id = pattern_mask(u"", kAdvanced | kMatchId);
  id.entry_id = 42;
  FileMask id_without_advanced = id;
  id_without_advanced.options &= ~kAdvanced;
  FileMask existing = pattern_mask(u"");
  existing.options = kExisting;
  FileMask deleted = pattern_mask(u"");
  deleted.options = kDeleted;

  const struct {
    const char* what;
    const FileMask& mask;
    NodeSnapshot node;
    bool pass;
  } cases[] = {
      {"existing takes existing", existing, node(u"a", kLive), true},
      {"existing drops deleted", existing, node(u"a", kNameValid), false},
      {"deleted takes deleted", deleted, node(u"a", kNameValid), true},
      {"deleted drops existing", deleted, node(u"a", kLive), false},
      {"size 100..100 takes 100", sizes, node(u"a", kLive, 100), true},
      {"size 100..100 drops 99", sizes, node(u"a", kLive, 99), false},
      {"size 100..100 drops 101", sizes, node(u"a", kLive, 101), false},
      {"size from 100 has no upper end", from_only, node(u"a", kLive, UINT64_MAX / 4), true},
      {"id 42 takes 42", id, node(u"a", kLive, 0, 42), true},
      {"id 42 drops 43", id, node(u"a", kLive, 0, 43), false},
      {"id without advanced options", id_without_advanced, node(u"a", kLive, 0, 43), true},
      {"between: first second", between, timed(kLive, kNow - 10 * day), true},
      {"between: last second", between, timed(kLive, kNow), true},
      {"between: before", between, timed(kLive, kNow - 10 * day - 1), false},
      {"between: after", between, timed(kLive, kNow + 1), false},
      {"between reads the chosen time", created, timed(kLive, kNow - 5 * day, kNow - 20 * day), false},
      {"creation time in range", created, timed(kLive, kNow - 20 * day, kNow - 5 * day), true},
      {"last 3 days: 2 days ago", last_days, timed(kLive, kNow - 2 * day), true},
      {"last 3 days: 4 days ago", last_days, timed(kLive, kNow - 4 * day), false},
      {"last 3 days: in the future", last_days, timed(kLive, kNow + day), false},
      {"last 2 months: 50 days ago", last_months, timed(kLive, kNow - 50 * day), true},
      {"last 2 months: 70 days ago", last_months, timed(kLive, kNow - 70 * day), false},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.mask)->passes(c.node, nullptr), c.pass) << c.what;

  // A time the entry does not have is not in any range.
  NodeSnapshot no_time = timed(kLive, kNow - day);
  no_time.entry.flags &= ~kModificationTimeValid;
  EXPECT_FALSE(compile(between)->passes(no_time, nullptr));
}

// ---- filtering a tree ----

//  Root (2)
//    docs (10): a.doc (100, 100 B), b.txt (101, 50 B), c.pdf (102, 7 B)
//    empty (11)
//    sub (12) / deep (13): x.doc (103, 100 B)
//    d.doc (104, deleted, 30 B)
void sample_tree(FileTree& t) {
  t.attach(kRoot);
  add(t, folder_entry(kRoot, kRoot), u"ROOT");
  add(t, folder_entry(10, kRoot), u"docs");
  add(t, file_entry(100, 10, 100), u"a.doc");
  add(t, file_entry(101, 10, 50), u"b.txt");
  add(t, file_entry(102, 10, 7), u"c.pdf");
  add(t, folder_entry(11, kRoot), u"empty");
  add(t, folder_entry(12, kRoot), u"sub");
  add(t, folder_entry(13, 12), u"deep");
  add(t, file_entry(103, 13, 100), u"x.doc");
  add(t, file_entry(104, kRoot, 30, kNameValid), u"d.doc");
}

std::vector<uint32_t> shown_files(const FileTree& t, uint32_t folder) {
  FileTreeLock lock;
  return t.find_folder(folder)->children->files_display;
}
std::vector<uint32_t> shown_folders(const FileTree& t, uint32_t folder) {
  FileTreeLock lock;
  return t.find_folder(folder)->children->folders_display;
}
uint32_t mask_bits(const FileTree& t, uint32_t id, bool folder) {
  FileTreeLock lock;
  return t.find(id, folder)->display_flags & display_flag::kMaskBits;
}

// The marks agree with themselves: every folder's counts are those of its shown children, no hidden node
// is marked, and the marked totals are the sum of the marked nodes.
void expect_marks_consistent(const FileTree& t) {
  FileTreeLock lock;
  TreeTotals sum;
  std::vector<uint32_t> stack{tree_id::kTop};
  while (!stack.empty()) {
    const FileTreeNode* f = t.find_folder(stack.back());
    stack.pop_back();
    const FolderChildren& c = *f->children;
    uint32_t marked = 0, partly = 0;
    auto visit = [&](const FileTreeNode* n, bool shown) {
      const MarkState s = n->mark_state();
      if (!shown) {
        EXPECT_EQ(s, MarkState::Unmarked) << "hidden node " << n->id() << " is marked";
      }
      if (s == MarkState::Marked) ++marked;
      if (s == MarkState::PartlyMarked) ++partly;
      if (s != MarkState::Unmarked) {
        if (n->is_folder())
          ++sum.folders;
        else
          ++sum.files;
        sum.size += n->entry.size;
      }
    };
    auto shown = [](const std::vector<uint32_t>& v, uint32_t id) {
      return std::find(v.begin(), v.end(), id) != v.end();
    };
    for (uint32_t id : c.files_added) visit(t.find_file(id), shown(c.files_display, id));
    for (uint32_t id : c.folders_added) {
      visit(t.find_folder(id), shown(c.folders_display, id));
      stack.push_back(id);
    }
    if (f->is_top()) continue;
    EXPECT_EQ(c.marked, marked) << f->id();
    EXPECT_EQ(c.partly_marked, partly) << f->id();
  }
  EXPECT_EQ(t.marked_totals(), sum);
}

TEST(FileMaskTest, ApplyKeepsPassingFilesAndTheFoldersLeadingToThem) {
  FileTree t;
  sample_tree(t);
  const TreeTotals all = t.totals();
  t.sort(10, SortKey::Name, true);
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"*.doc; *.txt"), kNow).ok());

  EXPECT_EQ(shown_files(t, 10), (std::vector<uint32_t>{100, 101}));     // back in the order added
  EXPECT_EQ(shown_folders(t, kRoot), (std::vector<uint32_t>{10, 12}));  // "empty" has nothing kept
  EXPECT_EQ(shown_folders(t, 12), std::vector<uint32_t>{13});           // "sub" and "deep" fail the pattern themselves
  EXPECT_EQ(shown_files(t, kRoot), std::vector<uint32_t>{104});
  EXPECT_EQ(mask_bits(t, 100, false), display_flag::kMaskPass);
  EXPECT_EQ(mask_bits(t, 102, false), display_flag::kMaskFail);
  EXPECT_EQ(mask_bits(t, 11, true), display_flag::kMaskFail);
  EXPECT_EQ(mask_bits(t, 13, true), display_flag::kMaskPass);
  {
    FileTreeLock lock;
    EXPECT_EQ(t.find_folder(10)->sort_key(), SortKey::None);         // the next Sort sorts again
    EXPECT_EQ(t.find_folder(10)->children->files_added.size(), 3u);  // nothing is lost
  }
  // Kept: 4 files (a.doc, b.txt, x.doc, d.doc) and 4 folders (Root, docs, sub, deep).
  EXPECT_EQ(t.filtered_totals(), (TreeTotals{4, 4, 280}));
  EXPECT_EQ(t.totals(), all);
  EXPECT_NE(t.mask(), nullptr);

  // Removing the filter brings every child back and the totals with it.
  apply_file_mask(t, nullptr);
  EXPECT_EQ(shown_files(t, 10), (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_EQ(shown_folders(t, kRoot), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(t.filtered_totals(), all);
  EXPECT_EQ(t.mask(), nullptr);
  EXPECT_EQ(mask_bits(t, 102, false), 0u);
}

TEST(FileMaskTest, ApplySelectsByStateSizeAndHidesEmptyFolders) {
  FileMask deleted_only = pattern_mask(u"");
  deleted_only.options = kDeleted;
  FileMask hundred = pattern_mask(u"", kAdvanced | kSizeFrom | kSizeUpTo);
  hundred.size_from = 100;
  hundred.size_up_to = 100;
  FileMask small = pattern_mask(u"", kAdvanced | kSizeUpTo);  // folders (size 0) pass it themselves
  small.size_up_to = 60;
  FileMask small_with_empty = small;
  small_with_empty.options |= kShowEmptyFolders;

  const struct {
    const char* what;
    FileMask mask;
    std::vector<uint32_t> root_files, root_folders, docs_files, sub_folders;
  } cases[] = {
      {"deleted only", deleted_only, {104}, {}, {}, {}},
      {"exactly 100 bytes", hundred, {}, {10, 12}, {100}, {13}},
      {"pattern only: an empty folder whose name passes stays",
       pattern_mask(u"*"),
       {104},
       {10, 11, 12},
       {100, 101, 102},
       {13}},
      {"advanced, empty folders hidden", small, {104}, {10}, {101, 102}, {}},
      {"advanced, empty folders shown", small_with_empty, {104}, {10, 11, 12}, {101, 102}, {13}},
  };
  for (const auto& c : cases) {
    FileTree t;
    sample_tree(t);
    ASSERT_TRUE(apply_file_mask(t, c.mask, kNow).ok()) << c.what;
    EXPECT_EQ(shown_files(t, kRoot), c.root_files) << c.what;
    EXPECT_EQ(shown_folders(t, kRoot), c.root_folders) << c.what;
    EXPECT_EQ(shown_files(t, 10), c.docs_files) << c.what;
    EXPECT_EQ(shown_folders(t, 12), c.sub_folders) << c.what;
  }
}

TEST(FileMaskTest, ApplyUnmarksWhatItHidesAndRecountsFolderMarks) {
  FileTree t;
  sample_tree(t);
  t.mark(100, false);
  t.mark(101, false);
  t.mark(11, true);  // a marked empty folder
  ASSERT_EQ(t.mark_state(10, true), MarkState::PartlyMarked);
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"*.doc; *.txt"), kNow).ok());
  // c.pdf is hidden: docs now shows only marked files.
  EXPECT_EQ(t.mark_state(10, true), MarkState::Marked);
  EXPECT_EQ(t.mark_state(11, true), MarkState::Unmarked);  // hidden: unmarked
  EXPECT_EQ(t.mark_state(kRoot, true), MarkState::PartlyMarked);
  expect_marks_consistent(t);

  // Marking the root marks what is shown only.
  t.mark(kRoot, true);
  EXPECT_EQ(t.mark_state(102, false), MarkState::Unmarked);
  EXPECT_EQ(t.marked_totals(), (TreeTotals{4, 4, 280}));
  expect_marks_consistent(t);

  // A stricter mask hides marked nodes: they leave the marked totals.
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"*.txt"), kNow).ok());
  EXPECT_EQ(t.marked_totals(), (TreeTotals{1, 2, 50}));  // b.txt, docs, Root
  expect_marks_consistent(t);
  // A mask that hides everything leaves nothing marked and nothing lost.
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"*.none"), kNow).ok());
  EXPECT_EQ(t.marked_totals(), (TreeTotals{}));
  EXPECT_EQ(t.filtered_totals(), (TreeTotals{}));
  EXPECT_TRUE(shown_folders(t, tree_id::kTop).empty());
  expect_marks_consistent(t);

  // Back without a filter: the marked folder with more children shown is partly marked again.
  t.mark(kRoot, true);  // nothing is shown: the root alone is marked
  apply_file_mask(t, pattern_mask(u""));
  EXPECT_EQ(t.filtered_totals(), t.totals());
  EXPECT_EQ(t.mark_state(kRoot, true), MarkState::Unmarked);
  expect_marks_consistent(t);
  t.mark(100, false);
  t.mark(101, false);
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"*.doc; *.txt"), kNow).ok());
  ASSERT_EQ(t.mark_state(10, true), MarkState::Marked);
  apply_file_mask(t, nullptr);
  EXPECT_EQ(t.mark_state(10, true), MarkState::PartlyMarked);
  expect_marks_consistent(t);
}

TEST(FileMaskTest, CrossLinkedFoldersAreJudgedByTheirHolder) {
  FileTree t;
  sample_tree(t);
  // alias (20) shares docs' (10) data; docs holds the children.
  add(t, folder_entry(20, kRoot, kLive | kDataListed), u"alias", 10);
  ASSERT_NE(t.cross_link_group(20), nullptr);
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"a.doc"), kNow).ok());
  EXPECT_EQ(shown_folders(t, kRoot), (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(mask_bits(t, 20, true), display_flag::kMaskPass);
  EXPECT_EQ(t.filtered_totals(), (TreeTotals{1, 3, 100}));  // a.doc; Root, docs, alias

  // The holder fails: so does its member, even though the member's own name passes.
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"alias"), kNow).ok());
  EXPECT_TRUE(shown_folders(t, kRoot).empty());
  EXPECT_EQ(mask_bits(t, 20, true), display_flag::kMaskFail);

  // After the member becomes the holder, the old holder is judged by it.
  ASSERT_TRUE(t.select_cross_link_holder(20));
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"b.txt"), kNow).ok());
  EXPECT_EQ(shown_folders(t, kRoot), (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(shown_files(t, 20), std::vector<uint32_t>{101});
}

// ---- Find ----

class RecordingProgress : public Progress {
 public:
  using Progress::position;
  using Progress::start;
  void start(uint32_t steps, std::string_view text) override {
    ++starts;
    this->steps = steps;
    this->text = text;
  }
  void position(uint32_t pos) override { positions.push_back(pos); }
  void end() override { ++ends; }

  int starts = 0, ends = 0;
  uint32_t steps = 0;
  std::string text;
  std::vector<uint32_t> positions;
};

//  Root (2): r.txt (200)
//    A (30): a1.txt (201), a2.txt (202)
//      A1 (31): x.txt (203)
//    B (32): b.txt (204), b.bin (205)
//    C (33)
void search_tree(FileTree& t) {
  t.attach(kRoot);
  add(t, folder_entry(kRoot, kRoot), u"ROOT");
  add(t, file_entry(200, kRoot, 1), u"r.txt");
  add(t, folder_entry(30, kRoot), u"A");
  add(t, file_entry(201, 30, 1), u"a1.txt");
  add(t, file_entry(202, 30, 1), u"a2.txt");
  add(t, folder_entry(31, 30), u"A1");
  add(t, file_entry(203, 31, 1), u"x.txt");
  add(t, folder_entry(32, kRoot), u"B");
  add(t, file_entry(204, 32, 1), u"b.txt");
  add(t, file_entry(205, 32, 1), u"b.bin");
  add(t, folder_entry(33, kRoot), u"C");
}

TEST(FileMaskTest, FindWalksTheTreeInOrderAndEndsWithoutWrapping) {
  FileTree t;
  search_tree(t);
  const auto txt = compile(pattern_mask(u"*.txt"));
  const auto folders_a = compile(pattern_mask(u"A*"));
  using D = SearchDirection;
  using L = SearchLookAt;
  constexpr uint32_t kTop = tree_id::kTop;
  constexpr uint32_t kNo = tree_id::kNone;
  const std::optional<uint32_t> none;

  // Each step starts where the previous find left the selection, as F3 / F4 do.
  const struct Step {
    const CompiledFileMask& mask;
    D direction;
    L look_at;
    uint32_t folder;
    std::optional<uint32_t> selected;
    SearchOutcome outcome;
    uint32_t found_folder, found_file;
  } steps[] = {
      // Down through the files from nothing selected: root first, then pre-order.
      {*txt, D::Down, L::Files, kTop, none, SearchOutcome::Found, kRoot, 200},
      {*txt, D::Down, L::Files, kRoot, 200, SearchOutcome::Found, 30, 201},
      {*txt, D::Down, L::Files, 30, 201, SearchOutcome::Found, 30, 202},  // the same folder first
      {*txt, D::Down, L::Files, 30, 202, SearchOutcome::Found, 31, 203},
      {*txt, D::Down, L::Files, 31, 203, SearchOutcome::Found, 32, 204},
      {*txt, D::Down, L::Files, 32, 204, SearchOutcome::Finished, kNo, kNo},  // no wrap to the top
      // Up is the exact reverse.
      {*txt, D::Up, L::Files, 32, 204, SearchOutcome::Found, 31, 203},
      {*txt, D::Up, L::Files, 31, 203, SearchOutcome::Found, 30, 202},
      {*txt, D::Up, L::Files, 30, 202, SearchOutcome::Found, 30, 201},
      {*txt, D::Up, L::Files, 30, 201, SearchOutcome::Found, kRoot, 200},
      {*txt, D::Up, L::Files, kRoot, 200, SearchOutcome::Finished, kNo, kNo},
      // From the top node itself, Up starts at the end of the tree.
      {*txt, D::Up, L::Files, kTop, none, SearchOutcome::Found, 32, 204},
      // A current folder without a selection: its files from the first (Down) or last (Up).
      {*txt, D::Down, L::Files, 32, none, SearchOutcome::Found, 32, 204},
      {*txt, D::Up, L::Files, 30, none, SearchOutcome::Found, 30, 202},
      // Folders: the current folder itself is not tested.
      {*folders_a, D::Down, L::Folders, kTop, none, SearchOutcome::Found, 30, kNo},
      {*folders_a, D::Down, L::Folders, 30, none, SearchOutcome::Found, 31, kNo},
      {*folders_a, D::Down, L::Folders, 31, none, SearchOutcome::Finished, kNo, kNo},
      {*folders_a, D::Up, L::Folders, kTop, none, SearchOutcome::Found, 31, kNo},
      {*folders_a, D::Up, L::Folders, 31, none, SearchOutcome::Found, 30, kNo},
      {*folders_a, D::Up, L::Folders, 30, none, SearchOutcome::Finished, kNo, kNo},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    RecordingProgress progress;
    const SearchResult r =
        search_file_tree(t, s.mask, {s.direction, s.look_at, s.folder, s.selected}, progress, StopToken());
    EXPECT_EQ(r.outcome, s.outcome) << "step " << i;
    if (s.outcome == SearchOutcome::Found) {
      EXPECT_EQ(r.folder_id, s.found_folder) << "step " << i;
      EXPECT_EQ(r.found_file, s.look_at == L::Files) << "step " << i;
      if (r.found_file) {
        EXPECT_EQ(r.file_id, s.found_file) << "step " << i;
      }
    }
    EXPECT_EQ(progress.starts, 1);
    EXPECT_EQ(progress.ends, 1);
    EXPECT_EQ(progress.text, kSearchingText);
    EXPECT_EQ(progress.steps, 300u);
    EXPECT_TRUE(std::is_sorted(progress.positions.begin(), progress.positions.end()));
    for (uint32_t p : progress.positions) EXPECT_LE(p, 300u);
  }
  EXPECT_EQ(kSearchFinishedText, "Search among files was finished");
}

TEST(FileMaskTest, FindSeesOnlyWhatTheFileMaskShowsAndStopsOnRequest) {
  FileTree t;
  search_tree(t);
  ASSERT_TRUE(apply_file_mask(t, pattern_mask(u"*.bin; r.txt"), kNow).ok());  // hides folder A
  RecordingProgress progress;
  const auto txt = compile(pattern_mask(u"*.txt"));
  SearchResult r =
      search_file_tree(t, *txt, {SearchDirection::Down, SearchLookAt::Files, kRoot, 200}, progress, StopToken());
  EXPECT_EQ(r.outcome, SearchOutcome::Finished);  // a1.txt, x.txt and b.txt are hidden

  StopToken stop;
  stop.request_stop();
  r = search_file_tree(t, *txt, {SearchDirection::Down, SearchLookAt::Files, tree_id::kTop, std::nullopt}, progress,
                       stop);
  EXPECT_EQ(r.outcome, SearchOutcome::Stopped);
}

}  // namespace
}  // namespace quorvan::testing
