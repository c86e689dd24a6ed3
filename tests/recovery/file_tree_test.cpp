// The file tree: where entries land (late parents, placeholders, lost folders, " Root", " Metafiles"),
// names, marking and totals, sorting, rescans, cross-linked folders, and the enumeration worker over a
// fake file system and over the FAT fixture volumes.
#include "recovery/file_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "fs/fat/fat_file_system.h"
#include "fs/file_system.h"
#include "recovery/enumeration_worker.h"
#include "recovery/progress.h"
#include "storage/memory_drive.h"
#include "support/fake_file_system.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tree_entries.h"

namespace quorvan::testing {
namespace {

using namespace entry_flag;

constexpr uint32_t kRoot = 2;

// A tree with the root and the given entries: {folder?, id, parent, name, size}.
struct Row {
  bool folder;
  uint32_t id;
  uint32_t parent;
  const char* name;
  uint64_t size = 0;
};

void fill(FileTree& t, std::initializer_list<Row> rows) {
  t.attach(kRoot);
  add(t, folder_entry(kRoot, kRoot), u"ROOT");
  for (const Row& r : rows) {
    if (r.folder)
      add(t, folder_entry(r.id, r.parent), to_utf16(r.name));
    else
      add(t, file_entry(r.id, r.parent, r.size), to_utf16(r.name));
  }
}

std::vector<uint32_t> display_files(const FileTree& t, uint32_t folder) {
  FileTreeLock lock;
  return t.find_folder(folder)->children->files_display;
}
std::vector<uint32_t> display_folders(const FileTree& t, uint32_t folder) {
  FileTreeLock lock;
  return t.find_folder(folder)->children->folders_display;
}
std::vector<uint32_t> top_folders(const FileTree& t) { return display_folders(t, tree_id::kTop); }

NodeSnapshot snap(const FileTree& t, uint32_t id, bool is_folder) {
  FileTreeLock lock;
  const FileTreeNode* n = t.find(id, is_folder);
  return n != nullptr ? n->snapshot() : NodeSnapshot{};
}

TreeTotals totals(uint32_t files, uint32_t folders, uint64_t size) { return {files, folders, size}; }

// Every folder reachable from the top knows where it sits in its parent's lists, and every child's
// parent id names the folder that lists it.
void expect_consistent(const FileTree& t) {
  FileTreeLock lock;
  std::vector<uint32_t> stack{tree_id::kTop};
  size_t seen = 0;
  while (!stack.empty()) {
    const FileTreeNode* f = t.find_folder(stack.back());
    stack.pop_back();
    ASSERT_NE(f, nullptr);
    const FolderChildren& c = *f->children;
    for (uint32_t id : c.files_added) EXPECT_EQ(t.find_file(id)->parent_id(), f->id()) << id;
    for (size_t i = 0; i < c.folders_added.size(); ++i) {
      const FileTreeNode* sub = t.find_folder(c.folders_added[i]);
      ASSERT_NE(sub, nullptr);
      EXPECT_EQ(sub->parent_id(), f->id()) << sub->id();
      EXPECT_EQ(sub->children->added_index_in_parent, i) << sub->id();
      EXPECT_EQ(c.folders_display.at(sub->children->index_in_parent), sub->id());
      stack.push_back(sub->id());
      ++seen;
    }
  }
  EXPECT_EQ(seen, t.folder_node_count());  // nothing unreachable
}

// ---- sizing ----

TEST(FileTreeTest, MapsAreSizedToPrimesFromTheExpectedCounts) {
  const struct {
    uint32_t n;
    size_t buckets;
  } cases[] = {{0, 17}, {1, 2}, {10, 13}, {100, 127}, {3400, 4091}, {1000000, 1200007}, {4000000000u, 1200007}};
  for (const auto& c : cases) EXPECT_EQ(FileTree::bucket_count_for(c.n), c.buckets) << c.n;

  FileTree t;
  t.reset(100000, 0, 60);
  EXPECT_EQ(t.file_bucket_count(), 120011u);  // next prime at or above 120000
  EXPECT_EQ(t.folder_bucket_count(), 1201u);  // 1000 folders expected
  EXPECT_GE(t.cross_link_group_bucket_count(), 17u);
  EXPECT_GE(t.cross_link_member_bucket_count(), 73u);
  t.reset(99, 0, 0);
  EXPECT_EQ(t.folder_bucket_count(), 17u);  // 99 / 100 is 0

  // An estimate that was too low does not make the table a list: it grows.
  t.reset(1, 0, 0);
  t.attach(kRoot);
  for (uint32_t i = 10; i < 5010; ++i) add(t, file_entry(i, kRoot), u"f");
  EXPECT_GE(t.file_bucket_count(), 2500u);
  EXPECT_EQ(t.file_node_count(), 5000u);
}

// Further names of one file (hard links, flag 0x0010 on a file) are counted as files, their data once.
TEST(FileTreeTest, FurtherNamesOfAFileCountTheirDataOnce) {
  FileTree t;
  t.attach(kRoot);
  add(t, folder_entry(kRoot, kRoot), u"");
  add(t, file_entry(50, kRoot, 100), u"first");
  add(t, file_entry(51, kRoot, 100, kLive | entry_flag::kDataListed), u"second");
  add(t, file_entry(52, kRoot, 7), u"other");
  EXPECT_EQ(t.totals(), totals(3, 1, 107));
  t.mark(51, false);
  EXPECT_EQ(t.marked_totals().files, 1u);
  t.unmark(51, false);
  EXPECT_EQ(t.marked_totals(), totals(0, 0, 0));
}

// ---- where entries land ----

TEST(FileTreeTest, AChildBeforeItsParentGoesIntoAPlaceholderThatTheParentFillsInPlace) {
  FileTree t;
  t.attach(kRoot);
  NodeSnapshot node, parent;
  ASSERT_TRUE(add(t, file_entry(50, 42, 100), u"early.txt", 0, &node, &parent));
  EXPECT_EQ(parent.name, u"$$$Folder00042");
  EXPECT_EQ(parent.id(), 42u);
  EXPECT_EQ(parent.parent_id(), tree_id::kTop);
  EXPECT_EQ(parent.entry.flags, kExists | kFolder);
  EXPECT_EQ(parent.display_flags & 0xFF, display_flag::kLost);
  EXPECT_EQ(top_folders(t), std::vector<uint32_t>{42});
  EXPECT_EQ(t.totals(), totals(1, 1, 100));
  EXPECT_EQ(t.folder_path(42, true), u"$$$Folder00042");
  EXPECT_FALSE(add(t, folder_entry(60, 42), u"sub"));  // a folder below the placeholder: no new parent
  EXPECT_EQ(t.folder_path(60, false), u"$$$Folder00042/sub");

  t.mark(50, false);  // the placeholder becomes partly marked; its marks survive the fill
  ASSERT_EQ(t.mark_state(42, true), MarkState::PartlyMarked);

  // The real folder arrives (its parent is the root, not there yet: " Root" is made for it).
  ASSERT_TRUE(add(t, folder_entry(42, kRoot, kLive), u"docs", 0, &node, &parent));
  EXPECT_EQ(node.name, u"docs");
  EXPECT_EQ(node.display_flags & display_flag::kMarkBits, display_flag::kPartlyMarked);
  EXPECT_EQ(parent.name, u" Root");
  EXPECT_EQ(parent.display_flags & 0xFF, display_flag::kRoot);
  EXPECT_EQ(display_files(t, 42), std::vector<uint32_t>{50});
  EXPECT_EQ(display_folders(t, 42), std::vector<uint32_t>{60});
  EXPECT_EQ(top_folders(t), std::vector<uint32_t>{kRoot});  // moved out from under the top node
  EXPECT_EQ(display_folders(t, kRoot), std::vector<uint32_t>{42});
  EXPECT_EQ(t.folder_path(60, false), u"docs/sub");
  EXPECT_EQ(t.folder_path(60, true), u" Root/docs/sub");

  // Then the root itself, under whatever name: " Root", and the placeholder node keeps its children.
  EXPECT_FALSE(add(t, folder_entry(kRoot, kRoot), u"whatever", 0, &node));
  EXPECT_EQ(node.name, u" Root");
  EXPECT_EQ(node.parent_id(), tree_id::kTop);
  EXPECT_EQ(node.entry.flags & kNameValid, 0u);
  EXPECT_EQ(display_folders(t, kRoot), std::vector<uint32_t>{42});
  EXPECT_EQ(top_folders(t), std::vector<uint32_t>{kRoot});
  // Each node counted once: file 50, folders 42, 60 and the root.
  EXPECT_EQ(t.totals(), totals(1, 3, 100));
  EXPECT_EQ(t.marked_totals(), totals(1, 2, 100));  // the file, its folder (partly) and the root (partly)
  expect_consistent(t);
}

TEST(FileTreeTest, ThousandsOfLateParentsInAnyOrder) {
  // 3000 files, each in its own folder, the folders arriving afterwards in a scrambled order.
  FileTree t;
  t.attach(kRoot);
  t.reset(7000, 0, 0);
  constexpr uint32_t kCount = 3000;
  for (uint32_t i = 0; i < kCount; ++i) add(t, file_entry(100000 + i, 10 + i, 1), u"f");
  EXPECT_EQ(top_folders(t).size(), kCount);
  for (uint32_t k = 0; k < kCount; ++k) {
    const uint32_t i = (k * 1777) % kCount;  // 1777 is prime to 3000: every folder once
    add(t, folder_entry(10 + i, i % 2 == 0 ? kRoot : 10 + i - 1), u"d" + to_utf16(std::to_string(i)));
  }
  add(t, folder_entry(kRoot, kRoot), u"");
  EXPECT_EQ(top_folders(t), std::vector<uint32_t>{kRoot});
  EXPECT_EQ(t.totals(), totals(kCount, kCount + 1, kCount));
  EXPECT_EQ(t.folder_path(10 + 7, true), u" Root/d6/d7");
  expect_consistent(t);
}

TEST(FileTreeTest, FoldersWithoutAKnownParentAreLostFoldersUnderTheTop) {
  FileTree t;
  fill(t, {});
  NodeSnapshot node;
  add(t, folder_entry(7, 3, kExists), u"orphan", 0, &node);  // no 0x100: the parent id means nothing
  EXPECT_EQ(node.parent_id(), tree_id::kTop);
  EXPECT_EQ(node.display_flags & 0xFF, display_flag::kLost);
  add(t, file_entry(8, 7), u"inside");
  EXPECT_EQ(top_folders(t), (std::vector<uint32_t>{kRoot, 7}));
  EXPECT_EQ(t.folder_path(7, true), u"orphan");

  // Parent links that loop on a damaged disk: the folder closing the loop becomes lost as well.
  add(t, folder_entry(20, 21), u"A");  // 21 is a placeholder under the top
  add(t, folder_entry(21, 20), u"B");  // would put B below its own child
  NodeSnapshot b = snap(t, 21, true);
  EXPECT_EQ(b.parent_id(), tree_id::kTop);
  EXPECT_TRUE(b.is_lost());
  EXPECT_EQ(t.folder_path(20, true), u"B/A");
  add(t, folder_entry(30, 30), u"self");
  EXPECT_EQ(snap(t, 30, true).parent_id(), tree_id::kTop);
  t.mark(20, true);  // propagation ends at the top
  EXPECT_EQ(t.mark_state(21, true), MarkState::Marked);
  expect_consistent(t);
}

TEST(FileTreeTest, MetafilesOfTheRootMoveIntoTheMetafilesFolder) {
  FileTree t;
  t.attach(kRoot);
  NodeSnapshot node, parent;
  // Metafiles come before the root, as FAT lists them.
  ASSERT_TRUE(add(t, file_entry(0, kRoot, 512, kLive | kMetafile), u"$BOOT", 0, &node, &parent));
  EXPECT_EQ(node.parent_id(), tree_id::kMetafiles);
  EXPECT_EQ(parent.name, u" Metafiles");
  EXPECT_EQ(parent.entry.flags, 0x83u);
  EXPECT_EQ(parent.display_flags & 0xFF, 0x41u);
  EXPECT_FALSE(add(t, file_entry(tree_id::kNone, 9, 0, kLive | kMetafile), u"unnumbered", 0, &node));
  EXPECT_EQ(node.parent_id(), tree_id::kMetafiles);
  add(t, folder_entry(kRoot, kRoot, kLive | kMetafile), u"");  // the root is never moved
  add(t, folder_entry(5, kRoot), u"sub");
  add(t, file_entry(6, 5, 0, kLive | kMetafile), u"deeper");  // not in the root: stays
  EXPECT_EQ(snap(t, 6, false).parent_id(), 5u);
  EXPECT_EQ(top_folders(t), (std::vector<uint32_t>{tree_id::kMetafiles, kRoot}));
  EXPECT_EQ(display_files(t, tree_id::kMetafiles), (std::vector<uint32_t>{0, tree_id::kNone}));
  EXPECT_EQ(snap(t, kRoot, true).name, u" Root");
  // 0xFFFFFFFC counts as a folder; only ids from 0xFFFFFFFD up do not.
  EXPECT_EQ(t.totals().folders, 3u);
}

TEST(FileTreeTest, NamesAreCutAt256UnitsAndEmptyNamesShowAsDollar) {
  const std::u16string long300(300, u'x');
  std::u16string pair_at_cut(255, u'y');
  pair_at_cut += u"\U0001F600tail";  // a surrogate pair in units 255 and 256
  const struct {
    std::u16string in;
    uint32_t flags;
    std::u16string stored;
    std::u16string shown;
    bool unnamed;
  } cases[] = {
      {u"", kLive, std::u16string(1, u'\0'), u"$", true},
      {long300, kLive, long300.substr(0, 256), long300.substr(0, 256), false},
      {std::u16string(256, u'z'), kLive, std::u16string(256, u'z'), std::u16string(256, u'z'), false},
      {pair_at_cut, kLive, pair_at_cut.substr(0, 255), pair_at_cut.substr(0, 255), false},
      {std::u16string(u"\0ELETED.TXT", 11), kExists | kNameValid | kFirstCharLost, std::u16string(u"\0ELETED.TXT", 11),
       u"$ELETED.TXT", true},
  };
  for (const auto& c : cases) {
    FileTree t;
    fill(t, {});
    NodeSnapshot node;
    add(t, file_entry(9, kRoot, 0, c.flags), c.in, 0, &node);
    EXPECT_EQ(node.name, c.stored);
    EXPECT_EQ(node.display_name(), c.shown);
    EXPECT_EQ(t.unnamed_files(), c.unnamed ? 1u : 0u);
  }
  FileTree t;
  fill(t, {});
  add(t, folder_entry(9, kRoot), u"");
  EXPECT_EQ(t.folder_path(9, true), u" Root/$");
  EXPECT_EQ(t.unnamed_folders(), 1u);
}

// ---- marking ----

TEST(FileTreeTest, MarksPropagateUpAsPartialAndFullStates) {
  // root { a { f1, f2 }, b { c { f3 } } }
  FileTree t;
  fill(t, {{true, 10, kRoot, "a"},
           {false, 11, 10, "f1", 100},
           {false, 12, 10, "f2", 200},
           {true, 20, kRoot, "b"},
           {true, 30, 20, "c"},
           {false, 31, 30, "f3", 400}});
  using M = MarkState;
  struct Step {
    bool mark;
    uint32_t id;
    bool folder;
    M a, b, c, root;
    TreeTotals marked;
  };
  const Step steps[] = {
      {true, 11, false, M::PartlyMarked, M::Unmarked, M::Unmarked, M::PartlyMarked, totals(1, 2, 100)},
      {true, 12, false, M::Marked, M::Unmarked, M::Unmarked, M::PartlyMarked, totals(2, 2, 300)},
      {true, 31, false, M::Marked, M::Marked, M::Marked, M::Marked, totals(3, 4, 700)},
      {false, 20, true, M::Marked, M::Unmarked, M::Unmarked, M::PartlyMarked, totals(2, 2, 300)},
      {false, 11, false, M::PartlyMarked, M::Unmarked, M::Unmarked, M::PartlyMarked, totals(1, 2, 200)},
      {false, 12, false, M::Unmarked, M::Unmarked, M::Unmarked, M::Unmarked, totals(0, 0, 0)},
      {false, 12, false, M::Unmarked, M::Unmarked, M::Unmarked, M::Unmarked, totals(0, 0, 0)},  // again: no change
      {true, kRoot, true, M::Marked, M::Marked, M::Marked, M::Marked, totals(3, 4, 700)},
      {true, 20, true, M::Marked, M::Marked, M::Marked, M::Marked, totals(3, 4, 700)},             // already marked
      {false, 30, true, M::Marked, M::Unmarked, M::Unmarked, M::PartlyMarked, totals(2, 2, 300)},  // b's only child
      {false, tree_id::kTop, true, M::Unmarked, M::Unmarked, M::Unmarked, M::Unmarked, totals(0, 0, 0)},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    ASSERT_TRUE(s.mark ? t.mark(s.id, s.folder) : t.unmark(s.id, s.folder));
    EXPECT_EQ(t.mark_state(10, true), s.a);
    EXPECT_EQ(t.mark_state(20, true), s.b);
    EXPECT_EQ(t.mark_state(30, true), s.c);
    EXPECT_EQ(t.mark_state(kRoot, true), s.root);
    EXPECT_EQ(t.marked_totals(), s.marked);
  }
  EXPECT_FALSE(t.mark(999, false));
}

TEST(FileTreeTest, MarkedTotalsNeverGoBelowZero) {
  FileTree t;
  fill(t, {{true, 10, kRoot, "a"}, {false, 11, 10, "f1", 100}, {false, 12, 10, "f2", 50}});
  t.mark(11, false);
  // The same file stored again (a rescan, a reader listing it twice) loses its mark, and with it its
  // place in the marked totals and in its folder's counts.
  add(t, file_entry(11, 10, 100), u"f1");
  EXPECT_EQ(t.mark_state(11, false), MarkState::Unmarked);
  EXPECT_EQ(t.mark_state(10, true), MarkState::Unmarked);
  EXPECT_EQ(t.marked_totals(), totals(0, 0, 0));
  t.unmark(11, false);
  t.unmark(10, true);
  t.unmark(tree_id::kTop, true);
  EXPECT_EQ(t.marked_totals(), totals(0, 0, 0));
  EXPECT_EQ(t.totals(), totals(2, 2, 150));

  // A folder moved from one parent to another takes its mark along; the old parent forgets it.
  fill(t, {{true, 10, kRoot, "a"}, {true, 20, kRoot, "b"}, {true, 30, 10, "c"}, {false, 31, 30, "f", 5}});
  t.mark(30, true);
  ASSERT_EQ(t.mark_state(10, true), MarkState::Marked);
  add(t, folder_entry(30, 20), u"c");
  EXPECT_EQ(t.mark_state(30, true), MarkState::Marked);
  EXPECT_EQ(t.mark_state(10, true), MarkState::Marked);  // empty now: a full mark stays
  EXPECT_EQ(t.mark_state(20, true), MarkState::Marked);
  t.unmark(tree_id::kTop, true);
  EXPECT_EQ(t.marked_totals(), totals(0, 0, 0));
}

TEST(FileTreeTest, AChildArrivingInAMarkedFolderUpdatesItsState) {
  FileTree t;
  fill(t, {{true, 10, kRoot, "a"}, {false, 11, 10, "f1"}});
  t.mark(10, true);
  add(t, file_entry(12, 10), u"f2");
  EXPECT_EQ(t.mark_state(10, true), MarkState::PartlyMarked);
  EXPECT_EQ(t.mark_state(kRoot, true), MarkState::PartlyMarked);
  t.mark(12, false);
  EXPECT_EQ(t.mark_state(kRoot, true), MarkState::Marked);
  EXPECT_EQ(t.marked_totals(), totals(2, 2, 0));

  // A partly marked folder moving (with its kept mark) into a marked empty folder.
  fill(t, {{true, 10, kRoot, "empty"}, {true, 20, kRoot, "x"}, {false, 21, 20, "f1"}, {false, 22, 20, "f2"}});
  t.mark(10, true);
  t.mark(21, false);
  add(t, folder_entry(20, 10), u"x");
  EXPECT_EQ(t.mark_state(20, true), MarkState::PartlyMarked);
  EXPECT_EQ(t.mark_state(10, true), MarkState::PartlyMarked);
  EXPECT_EQ(t.mark_state(kRoot, true), MarkState::PartlyMarked);
  expect_consistent(t);
}

// ---- sorting ----

TEST(FileTreeTest, SortOrdersByEachKeyAndReversesWithoutResorting) {
  FileTree t;
  fill(t, {});
  // Five files; each key orders them differently.
  struct F {
    uint32_t id;
    uint32_t parent;
    const char16_t* name;
    uint64_t size, created, modified, accessed;
  };
  const F files[] = {{14, kRoot, u"delta", 30, 5, 1, 9},
                     {11, kRoot, u"Alpha", 10, 4, 2, 8},
                     {13, kRoot, u"charlie", 15, 3, 3, 7},
                     {15, kRoot, u"bravo", 20, 2, 5, 6},
                     {12, kRoot, u"Echo", 40, 1, 4, 5}};
  for (const F& f : files) {
    FileEntry e = file_entry(f.id, f.parent, f.size);
    e.creation_time = f.created;
    e.modification_time = f.modified;
    e.access_time = f.accessed;
    add(t, e, f.name);
  }
  const std::vector<uint32_t> added{14, 11, 13, 15, 12};
  const struct {
    SortKey key;
    std::vector<uint32_t> ascending;
  } cases[] = {
      {SortKey::Id, {11, 12, 13, 14, 15}},       {SortKey::ParentId, {14, 11, 13, 15, 12}},
      {SortKey::Name, {11, 15, 13, 14, 12}},     {SortKey::Size, {11, 13, 15, 14, 12}},
      {SortKey::Created, {12, 15, 13, 11, 14}},  {SortKey::Modified, {14, 11, 13, 12, 15}},
      {SortKey::Accessed, {12, 15, 13, 11, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.key));
    ASSERT_TRUE(t.sort(kRoot, c.key, false));
    const std::vector<uint32_t> asc = display_files(t, kRoot);
    if (c.key != SortKey::ParentId) {  // all parents equal: any order
      EXPECT_EQ(asc, c.ascending);
    }
    // The same key the other way: the list reversed in place, ties included.
    ASSERT_TRUE(t.sort(kRoot, c.key, true));
    EXPECT_EQ(display_files(t, kRoot), std::vector<uint32_t>(asc.rbegin(), asc.rend()));
    EXPECT_EQ(snap(t, kRoot, true).sort_key(), c.key);
    EXPECT_TRUE(snap(t, kRoot, true).sorted_descending());
  }
  {
    FileTreeLock lock;
    EXPECT_EQ(t.find_folder(kRoot)->children->files_added, added);  // the add order is never touched
  }

  // Ties: reversing swaps them, a real sort keeps their current order.
  FileTree u;
  fill(u, {{false, 1, kRoot, "A", 10}, {false, 2, kRoot, "B", 10}, {false, 3, kRoot, "C", 5}});
  const struct {
    bool descending, force;
    std::vector<uint32_t> order;
  } clicks[] = {
      {false, false, {3, 1, 2}},  // sorted
      {true, false, {2, 1, 3}},   // the same column again: reversed
      {true, false, {2, 1, 3}},   // same key and direction: nothing happens
      {false, false, {3, 1, 2}},  // reversed back
      {true, true, {1, 2, 3}},    // forced: sorted descending, ties in their current order
  };
  for (const auto& c : clicks) {
    ASSERT_TRUE(u.sort(kRoot, SortKey::Size, c.descending, c.force));
    EXPECT_EQ(display_files(u, kRoot), c.order);
  }
  // A new child leaves the list unsorted: the next click sorts rather than keeping or reversing.
  add(u, file_entry(4, kRoot, 7), u"D");
  u.sort(kRoot, SortKey::Size, true);
  EXPECT_EQ(display_files(u, kRoot), (std::vector<uint32_t>{1, 2, 4, 3}));
  EXPECT_FALSE(t.sort(kRoot, SortKey::None, false));
  EXPECT_FALSE(t.sort(999, SortKey::Id, false));
}

TEST(FileTreeTest, ChildFoldersAreSortedByNameAndKnowTheirIndex) {
  FileTree t;
  fill(t, {{true, 10, kRoot, "zeta"}, {true, 11, kRoot, "Alpha"}, {true, 12, kRoot, "mu"}});
  ASSERT_TRUE(t.sort_child_folders_by_name(kRoot));
  EXPECT_EQ(display_folders(t, kRoot), (std::vector<uint32_t>{11, 12, 10}));
  FileTreeLock lock;
  for (uint32_t id : {11u, 12u, 10u}) {
    const FileTreeNode* f = t.find_folder(id);
    EXPECT_EQ(display_folders(t, kRoot)[f->children->index_in_parent], id);
  }
  EXPECT_NE(t.find_folder(kRoot)->display_flags & display_flag::kFoldersByName, 0u);
}

// ---- cross-linked folders ----

TEST(FileTreeTest, CrossLinkedFoldersShareOneHolder) {
  FileTree t;
  // x (10) holds the children; y (20) and z (30, inside x) share its data.
  fill(t, {{true, 10, kRoot, "x"}, {false, 11, 10, "f1"}, {false, 12, 10, "f2"}, {true, 13, 10, "inner"}});
  add(t, folder_entry(20, kRoot, kLive | kDataListed), u"y", 10);
  add(t, folder_entry(30, 13, kLive | kDataListed), u"z", 10);
  const CrossLinkGroup* g = t.cross_link_group(20);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->members, (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(g->holder, 10u);
  EXPECT_NE(snap(t, 10, true).entry.flags & kDataListed, 0u);
  EXPECT_EQ(t.cross_link_group(11), nullptr);

  EXPECT_FALSE(t.select_cross_link_holder(kRoot));  // in no group
  EXPECT_FALSE(t.select_cross_link_holder(30));     // inside the holder's subtree
  EXPECT_TRUE(t.select_cross_link_holder(10));      // holds them already

  t.mark(11, false);
  ASSERT_TRUE(t.select_cross_link_holder(20));
  EXPECT_EQ(t.cross_link_group(10)->holder, 20u);
  EXPECT_EQ(display_files(t, 20), (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(display_folders(t, 20), std::vector<uint32_t>{13});
  EXPECT_TRUE(display_files(t, 10).empty());
  EXPECT_EQ(snap(t, 11, false).parent_id(), 20u);
  EXPECT_EQ(t.folder_path(30, false), u"y/inner/z");
  EXPECT_EQ(t.mark_state(10, true), MarkState::Unmarked);
  EXPECT_EQ(t.mark_state(20, true), MarkState::PartlyMarked);
  EXPECT_EQ(t.mark_state(kRoot, true), MarkState::PartlyMarked);
  EXPECT_EQ(t.marked_totals(), totals(1, 2, 0));
  expect_consistent(t);

  // A member of a folder that was not parsed is not parsed either.
  FileTree u;
  fill(u, {});
  add(u, folder_entry(10, kRoot, kLive | kNotParsed), u"bad");
  add(u, folder_entry(20, kRoot, kLive | kDataListed), u"alias", 10);
  EXPECT_NE(snap(u, 20, true).entry.flags & kNotParsed, 0u);
}

// ---- the enumeration worker ----

// A fake that can rescan: seek_data switches to the second list.
class RescanFs : public FakeFileSystem {
 public:
  RescanFs(FileSystemInfo info, std::vector<FakeEntry> all, std::vector<FakeEntry> rescan, bool can_rescan)
      : FakeFileSystem(make_memory_drive(std::vector<std::byte>(512)), info, std::move(all)),
        rescan_(make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), info, std::move(rescan))),
        can_rescan_(can_rescan) {}
  bool seek_data(std::span<const std::byte>, const FileEntry&) override {
    if (!can_rescan_) return false;
    in_rescan_ = true;
    rescan_->rewind();
    return true;
  }
  void rewind() override {
    in_rescan_ = false;
    FakeFileSystem::rewind();
  }
  bool next() override {
    if (!in_rescan_) return FakeFileSystem::next();
    if (!rescan_->next()) return false;
    current_entry() = rescan_->entry();
    set_name(rescan_->name());
    set_data_id(rescan_->data_id());
    set_status(rescan_->status());
    return true;
  }

 private:
  Ref<FakeFileSystem> rescan_;
  bool in_rescan_ = false;
  bool can_rescan_;
};

struct RecordingProgress : Progress {
  using Progress::position;
  using Progress::start;
  void start(uint32_t steps, std::string_view text) override {
    events.push_back("start " + std::to_string(steps) + " " + std::string(text));
  }
  void position(uint32_t pos) override { positions.push_back(pos); }
  void position(uint32_t pos, std::string_view text) override {
    positions.push_back(pos);
    texts.emplace_back(text);
  }
  void end() override { events.push_back("end"); }
  std::vector<std::string> events, texts;
  std::vector<uint32_t> positions;
};

struct RecordingSink : EnumerationSink {
  void node_added(const NodeSnapshot* folder, const NodeSnapshot* parent) override {
    if (folder != nullptr) folders.push_back(folder->id());
    if (parent != nullptr) parents.push_back(parent->id());
    if (stop_after_folders != 0 && folders.size() == stop_after_folders) stop.request_stop();
  }
  void expand_top() override { ++expands; }
  void finished(uint32_t id) override { finished_with.push_back(id); }
  std::vector<uint32_t> folders, parents, finished_with;
  int expands = 0;
  size_t stop_after_folders = 0;
  StopToken stop;
};

FakeEntry fake(const FileEntry& e, std::u16string name, uint32_t status = 0) {
  return {e, std::move(name), std::vector<std::byte>(8), status};
}

FileSystemInfo fake_info(uint32_t expected) {
  FileSystemInfo info;
  info.data_id_size = 8;
  info.root_id = kRoot;
  info.expected_entries = expected;
  return info;
}

TEST(EnumerationWorkerTest, FillsTheTreeReportsProgressAndLogs) {
  std::vector<FakeEntry> entries{fake(folder_entry(kRoot, kRoot), u"")};
  for (uint32_t i = 0; i < 600; ++i) entries.push_back(fake(file_entry(10 + i, kRoot, 1), u"f"));
  auto fs = make_ref<RescanFs>(fake_info(200), entries, std::vector<FakeEntry>{}, false);
  FileTree tree;
  RecordingProgress progress;
  RecordingSink sink;
  LogCapture log;
  EnumerationWorker worker(tree, fs, "disk0", progress, &sink);
  ASSERT_TRUE(worker.start());
  worker.wait();
  EXPECT_FALSE(worker.running());
  EXPECT_EQ(worker.entries_added(), 601u);
  EXPECT_EQ(tree.totals(), totals(600, 1, 600));
  EXPECT_EQ(tree.expected_entries(), 601u);  // the count found becomes the expectation
  EXPECT_EQ(progress.events, (std::vector<std::string>{"start 300 0 Files Found", "end"}));
  // Expected 200, found 601: the position climbs to 300 and stays there, each step shown once.
  ASSERT_FALSE(progress.positions.empty());
  EXPECT_EQ(progress.positions.back(), 300u);
  EXPECT_EQ(progress.positions.size(), 200u);
  EXPECT_EQ(progress.texts.front(), "1 entries found");
  EXPECT_EQ(log.count("Enumeration of files started for disk0"), 1u);
  EXPECT_EQ(log.count("Enumeration of files finished for disk0"), 1u);
  EXPECT_EQ(sink.finished_with, std::vector<uint32_t>{tree_id::kNone});
  EXPECT_EQ(sink.folders, std::vector<uint32_t>{kRoot});
  EXPECT_EQ(format_totals(tree.totals()), "Total 600 B in 600 files in 1 folders");
}

TEST(EnumerationWorkerTest, AStopEndsTheLoopAfterTheCurrentEntry) {
  std::vector<FakeEntry> entries{fake(folder_entry(kRoot, kRoot), u"")};
  for (uint32_t i = 0; i < 10; ++i) entries.push_back(fake(folder_entry(10 + i, kRoot), u"d"));
  auto fs = make_ref<RescanFs>(fake_info(11), entries, std::vector<FakeEntry>{}, false);
  FileTree tree;
  NullProgress progress;
  RecordingSink sink;
  sink.stop_after_folders = 4;
  LogCapture log;
  EnumerationWorker worker(tree, fs, "disk0", progress, &sink, sink.stop);
  ASSERT_TRUE(worker.run());
  EXPECT_EQ(worker.entries_added(), 4u);
  EXPECT_EQ(tree.totals().folders, 4u);  // what was added stays
  EXPECT_EQ(log.count("Enumeration of files finished for disk0"), 1u);
}

TEST(EnumerationWorkerTest, RescanOfAMarkedFolderLeavesItsNewChildrenMarked) {
  const std::vector<FakeEntry> entries{fake(folder_entry(kRoot, kRoot), u""),   fake(folder_entry(10, kRoot), u"d"),
                                       fake(file_entry(11, 10, 100), u"old1"),  fake(file_entry(12, 10, 200), u"old2"),
                                       fake(folder_entry(13, 10), u"sub"),      fake(file_entry(14, 13, 300), u"old3"),
                                       fake(file_entry(15, kRoot, 7), u"other")};
  const std::vector<FakeEntry> rescan{fake(file_entry(20, 10, 1000), u"new1"), fake(folder_entry(21, 10), u"newsub"),
                                      fake(file_entry(22, 21, 2000), u"new2")};
  for (const MarkState before : {MarkState::Marked, MarkState::PartlyMarked, MarkState::Unmarked}) {
    SCOPED_TRACE(static_cast<int>(before));
    auto fs = make_ref<RescanFs>(fake_info(7), entries, rescan, true);
    FileTree tree;
    NullProgress progress;
    LogCapture log;
    EnumerationWorker worker(tree, fs, "disk0", progress);
    ASSERT_TRUE(worker.run());
    if (before == MarkState::Marked) tree.mark(10, true);
    if (before == MarkState::PartlyMarked) tree.mark(14, false);
    ASSERT_EQ(tree.mark_state(10, true), before);

    ASSERT_TRUE(worker.run(10));
    EXPECT_TRUE(worker.enumerated());
    EXPECT_EQ(log.count("Rescan folder  Root/d started"), 1u);
    EXPECT_EQ(log.count("Rescan folder  Root/d finished"), 1u);
    EXPECT_EQ(tree.find_file(11), nullptr);  // the old children are gone
    EXPECT_EQ(tree.find_folder(13), nullptr);
    EXPECT_EQ(tree.find_file(14), nullptr);
    EXPECT_EQ(display_files(tree, 10), std::vector<uint32_t>{20});
    EXPECT_EQ(tree.totals(), totals(3, 3, 3007));
    if (before == MarkState::Unmarked) {
      EXPECT_EQ(tree.marked_totals(), totals(0, 0, 0));
      continue;
    }
    for (auto [id, folder] : {std::pair{10u, true}, {20u, false}, {21u, true}, {22u, false}})
      EXPECT_EQ(tree.mark_state(id, folder), MarkState::Marked) << id;
    EXPECT_EQ(tree.mark_state(kRoot, true), MarkState::PartlyMarked);
    // d, newsub and the root (partly) once each; new1 and new2.
    EXPECT_EQ(tree.marked_totals(), totals(2, 3, 3000));
    expect_consistent(tree);
  }

  // A reader that cannot rescan: the tree stays as it was.
  auto fs = make_ref<RescanFs>(fake_info(7), entries, rescan, false);
  FileTree tree;
  NullProgress progress;
  EnumerationWorker worker(tree, fs, "disk0", progress);
  ASSERT_TRUE(worker.run());
  tree.mark(10, true);
  ASSERT_TRUE(worker.run(10));
  EXPECT_FALSE(worker.enumerated());
  EXPECT_NE(tree.find_file(11), nullptr);
  EXPECT_EQ(tree.totals(), totals(4, 3, 607));
  EXPECT_EQ(tree.marked_totals(), totals(3, 3, 600));
}

// Every path of a FAT fixture's manifest appears in the tree with its deleted or live state.
TEST(EnumerationWorkerTest, FatFixturesListEveryManifestPath) {
  for (const auto& image : fixture_manifest()["images"]) {
    const std::string name = image["name"];
    if (image.value("fs", "").rfind("FAT", 0) != 0) continue;
    SCOPED_TRACE(name);
    const std::string bytes = read_file(fixture_image(name));
    std::vector<std::byte> data(bytes.size());
    std::memcpy(data.data(), bytes.data(), bytes.size());
    FileSystemRegistry registry;
    registry.register_type(fat::make_fat_type());
    Ref<FileSystem> fs = registry.open(make_memory_drive(std::move(data)), false);
    ASSERT_TRUE(fs);

    FileTree tree;
    RecordingProgress progress;
    EnumerationWorker worker(tree, fs, name, progress);
    ASSERT_TRUE(worker.start());
    worker.wait();

    // Path (as the manifest writes it, lost characters as "$") -> existing states seen.
    std::multimap<std::string, bool> listed;
    const uint32_t root = tree.root_id();
    auto record = [&](const FileTreeNode& n) {
      if (n.is_root() || n.is_top()) return;
      std::u16string path;
      if (n.parent_id() != root) path = u"/" + tree.folder_path(n.parent_id(), false);
      path += u"/" + n.display_name();
      listed.emplace(to_utf8(path), n.entry.exists());
    };
    {
      FileTreeLock lock;
      std::vector<uint32_t> stack{tree_id::kTop};
      while (!stack.empty()) {
        const FileTreeNode* f = tree.find_folder(stack.back());
        stack.pop_back();
        for (uint32_t id : f->children->files_added) record(*tree.find_file(id));
        for (uint32_t id : f->children->folders_added) {
          record(*tree.find_folder(id));
          stack.push_back(id);
        }
      }
    }
    for (const auto& file : image["files"]) {
      std::string path = file["shown_path"];
      std::replace(path.begin(), path.end(), '\0', '$');
      const bool exists = !file["deleted"].get<bool>();
      auto [from, to] = listed.equal_range(path);
      bool found = false;
      for (auto it = from; it != to; ++it) found |= it->second == exists;
      EXPECT_TRUE(found) << path << (exists ? " (live)" : " (deleted)");
    }
    expect_consistent(tree);
    EXPECT_EQ(progress.events.back(), "end");
    EXPECT_EQ(tree.totals().files + tree.totals().folders, tree.expected_entries());
  }
}

}  // namespace
}  // namespace quorvan::testing
