// The file tree of an opened file system: one node per file or folder the reader reported (live and
// deleted), keyed by entry id, each folder holding the ids of its children in two orders (as added, and
// as displayed). The recovery driver walks it, the file mask filters it, the views show it.
//
// Shape. The `FileTree` embeds the top node (id tree_id::kTop); under it sit the root folder (" Root"),
// the virtual " Metafiles" folder (tree_id::kMetafiles) and every lost folder (a folder whose parent is
// unknown, or a "$$$Folder%05lu" placeholder made for a parent that has not arrived yet). Entries arrive
// in any order: a child may come before its parent, and a later real entry fills a placeholder in place,
// keeping its children. Folders reported as sharing their data (cross-linked) form groups; one member of
// a group, the holder, shows the shared children.
//
// Nodes are identified by (id, is_folder): files and folders live in two maps, so a file and a folder
// may share an id (a damaged disk can make a placeholder folder out of a file's id). Front ends keep
// these pairs, never node pointers: a rescan or a new enumeration drops nodes.
//
// Thread rules.
// - Every FileTree (there may be several) is guarded by one process-wide recursive lock,
//   `file_tree_mutex()`. Each public operation takes it itself, so single calls are safe from any
//   thread. A caller that reads a node (`find`, `top`, the children lists) must hold a `FileTreeLock`
//   for as long as it uses the pointer or reference it got, and must not keep it past a modifying call
//   (add_entry, reset, attach, prepare_rescan, select_cross_link_holder, sort; mark and unmark change
//   only flags and counts, never addresses).
// - The lock is recursive so that an operation may call others. The tree never calls out (no progress,
//   no prompts, no log records) while it holds the lock.
//
// Lifetime rules. Nodes are owned by the tree. A node's address stays fixed until the node is dropped
// (reset, attach, prepare_rescan of an ancestor). `NodeSnapshot` is a plain copy for handing to other
// threads.
//
// Performance. Built for hundreds of thousands of entries: the maps are sized once from the expected
// counts (prime bucket counts) and keep their nodes in chunks, so adding a node allocates only its name
// (beyond the string's inline buffer) and a folder's lists; a late parent leaving the top node costs
// O(1); every walk (marking, rescan removal, paths, propagation) is iterative and bounded, so deep or
// looping trees cannot exhaust the stack or hang.
//
// Marking. A folder's state follows from its counts of marked and partly marked children (those of its
// display lists): none, some, all. A change walks up the parents to, not including, the top node, which
// never takes part in the counting. A marked or partly marked node is counted once in the marked
// totals. Counters saturate at zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/file_entry.h"

namespace quorvan {

class FileSystem;
class CompiledFileMask;  // defined by the file mask (recovery/file_mask.h); the tree only keeps it

// ---- ids, flags, keys ----

namespace tree_id {
inline constexpr uint32_t kMetafiles = 0xFFFFFFFC;  // the virtual folder " Metafiles"
inline constexpr uint32_t kTop = 0xFFFFFFFD;        // the top node (the FileTree itself)
inline constexpr uint32_t kNone = 0xFFFFFFFF;       // no id (an entry the file system could not number)
// Ids from kTop up are never counted as folders in the totals.
inline constexpr uint32_t kFirstUncounted = kTop;
}  // namespace tree_id

// Bits of `FileTreeNode::display_flags`.
namespace display_flag {
inline constexpr uint32_t kLost = 0x1;        // lost folder, placed directly under the top node
inline constexpr uint32_t kEmpty = 0x2;       // created by a look-up and never filled; every new node starts so
inline constexpr uint32_t kRoot = 0x18;       // the root folder (both bits)
inline constexpr uint32_t kTop = 0x20;        // the top node
inline constexpr uint32_t kMetafiles = 0x40;  // the Metafiles folder
// Free for the file mask's pass marks (recovery/file_mask.h); the tree itself never sets them.
inline constexpr uint32_t kMaskPass = 0x100;
inline constexpr uint32_t kMaskFail = 0x200;
inline constexpr uint32_t kMaskBits = 0x300;
inline constexpr uint32_t kRefilled = 0x800;
// The file's data lies, in whole or in part, on bytes an image copy could not read (recovery/unread_data.h).
inline constexpr uint32_t kUnreadData = 0x1000;  // cleared whenever an entry is stored into an existing node
inline constexpr uint32_t kPartlyMarked = 0x10000;
inline constexpr uint32_t kMarked = 0x20000;
inline constexpr uint32_t kMarkBits = 0x30000;
inline constexpr uint32_t kSortKeyMask = 0xF00000;  // current SortKey of the display lists (0 = unsorted)
inline constexpr uint32_t kSortKeyShift = 20;
inline constexpr uint32_t kDescending = 0x1000000;
inline constexpr uint32_t kFoldersByName = 0x2000000;  // child folders sorted by name (cleared on a new child folder)
inline constexpr uint32_t kFolderIndexKnown = 0x4000000;  // every child folder knows its display index here
}  // namespace display_flag

enum class MarkState : uint8_t { Unmarked, PartlyMarked, Marked };

// The keys a folder's display lists are sorted by; the values are the stored ones. The file list's
// columns map to them: Name 3, Size 4, Created 5, Modified 6, File Id 1, Parent Id 2.
enum class SortKey : uint8_t {
  None = 0,
  Id = 1,        // entry id, unsigned
  ParentId = 2,  // parent id, unsigned
  Name = 3,      // display name, case-insensitive
  Size = 4,
  Created = 5,
  Modified = 6,
  Accessed = 7,
};

// Names are cut to this many UTF-16 units.
inline constexpr size_t kMaxTreeNameLength = 256;
// Expected counts are clamped to this before sizing the maps.
inline constexpr uint32_t kMaxExpectedCount = 1000000;
// Bucket count of a map sized for nothing.
inline constexpr size_t kMinBucketCount = 17;

// Files, folders and bytes. Counters never go below zero.
struct TreeTotals {
  uint32_t files = 0;
  uint32_t folders = 0;
  uint64_t size = 0;
  friend bool operator==(const TreeTotals&, const TreeTotals&) = default;
};

// ---- nodes ----

class FileTree;

// What a folder node owns. The top node's lists are the exception to the add order: when a lost folder
// or placeholder leaves the top node (its real entry arrived), the last child takes its place, so that
// tens of thousands of late parents cost no more than a few of them.
struct FolderChildren {
  std::vector<uint32_t> files_added;      // file ids in the order added (never reordered)
  std::vector<uint32_t> files_display;    // file ids in display order
  std::vector<uint32_t> folders_added;    // folder ids in the order added (never reordered)
  std::vector<uint32_t> folders_display;  // folder ids in display order
  FileTree* tree = nullptr;               // the owning tree
  uint32_t index_in_parent = 0;           // this folder's index in its parent's folders_display
  uint32_t added_index_in_parent = 0;     // and in its parent's folders_added
  uint32_t marked = 0;                    // fully marked children (0..child_count())
  uint32_t partly_marked = 0;             // partly marked children (0..child_count() - marked)

  // The children that take part in marking: those of the display lists. Without a file mask they are
  // all the children; with one, the ones it keeps (marking a folder marks what is shown).
  size_t child_count() const { return files_display.size() + folders_display.size(); }
  size_t added_count() const { return files_added.size() + folders_added.size(); }
};

// A node's content without its children: what AddEntry hands back and what crosses threads.
struct NodeSnapshot {
  std::u16string name;  // at most kMaxTreeNameLength units; one NUL for an entry without a name
  DataId data_id;       // the reader's handle on the entry's data
  FileEntry entry;      // with the adjustments of add_entry (parent moved, flags)
  uint32_t display_flags = display_flag::kEmpty;

  uint32_t id() const { return entry.id; }
  uint32_t parent_id() const { return entry.parent_id; }
  bool is_folder() const { return entry.is_folder(); }
  bool is_top() const { return (display_flags & display_flag::kTop) != 0; }
  bool is_root() const { return (display_flags & display_flag::kRoot) == display_flag::kRoot; }
  bool is_metafiles_folder() const { return (display_flags & display_flag::kMetafiles) != 0; }
  bool is_lost() const { return (display_flags & display_flag::kLost) != 0; }
  bool is_placeholder_or_empty() const { return (display_flags & display_flag::kEmpty) != 0; }
  MarkState mark_state() const {
    if ((display_flags & display_flag::kMarked) != 0) return MarkState::Marked;
    if ((display_flags & display_flag::kPartlyMarked) != 0) return MarkState::PartlyMarked;
    return MarkState::Unmarked;
  }
  SortKey sort_key() const {
    return static_cast<SortKey>((display_flags & display_flag::kSortKeyMask) >> display_flag::kSortKeyShift);
  }
  bool sorted_descending() const { return (display_flags & display_flag::kDescending) != 0; }
  // The name as shown: NUL characters of a name with the first-character-lost flag become '$'.
  std::u16string display_name() const;
  // One unit of the display name (no allocation).
  char16_t display_char(size_t i) const {
    char16_t c = name[i];
    return (c == 0 && (entry.flags & entry_flag::kFirstCharLost) != 0) ? u'$' : c;
  }
};

// One file or folder of the tree. `children` exists exactly for nodes whose entry has the folder flag.
struct FileTreeNode : NodeSnapshot {
  std::unique_ptr<FolderChildren> children;

  NodeSnapshot snapshot() const { return static_cast<const NodeSnapshot&>(*this); }
  // Copies into `out`, reusing its name buffer.
  void snapshot_into(NodeSnapshot& out) const { out = static_cast<const NodeSnapshot&>(*this); }
};

// Folders sharing one set of children. The key is the id of the folder whose data the others share.
struct CrossLinkGroup {
  std::vector<uint32_t> members;  // the key first, then the others in the order they arrived
  uint32_t holder = 0;            // the member that holds the children now
};

// ---- the lock ----

// The process-wide lock serialising all FileTree operations.
std::recursive_mutex& file_tree_mutex();

class FileTreeLock {
 public:
  FileTreeLock() : lock_(file_tree_mutex()) {}
  FileTreeLock(const FileTreeLock&) = delete;
  FileTreeLock& operator=(const FileTreeLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

// ---- the tree ----

// A hash table of nodes by id with chained buckets; the bucket count is fixed by `reset` (a prime) and
// grows only when the table holds more than twice as many nodes as buckets (an expected count that was
// too low). Nodes live in chunks of 1024, so adding a node allocates nothing but its name (and a
// folder's lists); a node keeps its address until it is erased or the table is reset.
class NodeTable {
 public:
  NodeTable();
  ~NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // Drops every node and sizes the table with `buckets` buckets.
  void reset(size_t buckets);
  FileTreeNode* find(uint32_t id) const;
  // The node for `id`, made (display flags kEmpty) when missing; `created` tells which.
  FileTreeNode* find_or_create(uint32_t id, bool& created);
  bool erase(uint32_t id);
  size_t size() const { return size_; }
  size_t bucket_count() const { return buckets_.size(); }
  // Calls f(FileTreeNode&) for every node, in no particular order. f must not add or erase.
  template <typename F>
  void for_each(F&& f) const {
    for (Slot* head : buckets_)
      for (Slot* s = head; s != nullptr; s = s->next) f(s->node);
  }

 private:
  struct Slot {
    FileTreeNode node;
    Slot* next = nullptr;
    uint32_t key = 0;
  };
  static constexpr size_t kChunkSize = 1024;
  Slot* allocate();
  void rehash(size_t buckets);

  std::vector<Slot*> buckets_;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  size_t used_in_chunk_ = kChunkSize;
  Slot* free_ = nullptr;
  size_t size_ = 0;
};

class FileTree {
 public:
  FileTree();
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  // The next prime at or above n + n/5 for n (clamped to kMaxExpectedCount); kMinBucketCount for 0.
  static size_t bucket_count_for(uint32_t n);

  // Takes the root folder id from the file system's info and empties the tree like reset() (without
  // sizing it).
  void attach(const FileSystem& file_system);
  void attach(uint32_t root_id);
  uint32_t root_id() const;

  // Empties the tree (keeping the root id) and sizes its tables: files for `expected_entries`, folders
  // for expected_entries / 100, the cross-link group map for `expected_groups` and the member map for
  // `expected_members`. Also zeroes the totals, marked totals and unnamed counters and drops the file
  // mask.
  void reset(uint32_t expected_entries, uint32_t expected_groups, uint32_t expected_members);

  // Stores one enumerated entry. `link_value` is the reader's status word: for a cross-linked folder
  // (entry flag 0x10) the id of the folder whose data it shares. When `out_node` is given it receives a
  // copy of the stored node (its name buffer reused); when a missing parent had to be created as a
  // placeholder, `out_created_parent` (if given) receives a copy of it and the result is true. Never
  // fails. In order:
  // - the entry is counted in the totals (a file with flag 0x0010, a further name of a file counted
  //   before, adds no bytes); a metafile (0x80) in the root, or without an id, moves into
  //   " Metafiles"; an empty name becomes one NUL with flag 0x4, a long one is cut to 256 units (255
  //   when unit 256 would split a surrogate pair); flag 0x4 counts the entry as unnamed;
  // - a folder without flag 0x100 (and the root, whose 0x100 is cleared) goes under the top node: the
  //   root as " Root", others as lost folders. A folder whose parent chain would lead back to itself
  //   (looping links on a damaged disk) is made a lost folder too;
  // - an existing node is filled in place: it leaves the totals once, a folder keeps its children and
  //   its mark, a file loses its mark (unmarked with propagation, so the counts stay right);
  // - the node moves to its (new) parent's lists; a parent that does not exist yet is made as a
  //   placeholder under the top node (" Metafiles", " Root" or "$$$Folder%05lu"), counted like an entry.
  // An entry with the top node's id is stored as one without an id (0xFFFFFFFF).
  bool add_entry(const FileEntry& entry, std::u16string_view name, std::span<const std::byte> data_id,
                 uint32_t link_value, NodeSnapshot* out_node = nullptr, NodeSnapshot* out_created_parent = nullptr);

  // Look-ups (hold a FileTreeLock while using the result). `find` tries the folders first, then the
  // files; tree_id::kTop gives the top node.
  const FileTreeNode* find(uint32_t id) const;
  const FileTreeNode* find(uint32_t id, bool is_folder) const;
  const FileTreeNode* find_folder(uint32_t id) const;
  const FileTreeNode* find_file(uint32_t id) const;
  const FileTreeNode& top() const { return top_; }
  // The node a child's parent id names (the top node for kTop), or null.
  const FileTreeNode* parent_of(const NodeSnapshot& node) const { return find_folder(node.parent_id()); }

  // Mutable access for the file mask, which rebuilds display lists and pass marks in place. The caller
  // holds a FileTreeLock and keeps the invariants: display lists hold only ids of the add-order lists,
  // the mark counts stay within the child counts.
  FileTreeNode* mutable_folder(uint32_t id);
  FileTreeNode* mutable_file(uint32_t id);
  FileTreeNode& mutable_top() { return top_; }

  // The path of a folder: its display name, preceded by "/" and each parent's display name while the
  // node just prefixed has a valid parent (entry flag 0x100); the walk stops at the root unless
  // `include_root`, and never takes in the top node. So " Root/a/b" (or "a/b"), "$$$Folder00042/x" below
  // a placeholder, just the name for the root, a lost folder or " Metafiles". Empty for an unknown id.
  std::u16string folder_path(uint32_t folder_id, bool include_root) const;

  // Orders a folder's display lists. Without `force`, the same key and direction do nothing, and the
  // same key in the other direction reverses both lists in place (no re-sort). False for an unknown
  // folder or SortKey::None.
  bool sort(uint32_t folder_id, SortKey key, bool descending, bool force = false);
  // The folder tree's sort of a folder's child folders by name, ascending, done once until a new child
  // folder arrives. Posts the debug traces "Sorting child folders" and "Stop sorting" (outside the lock,
  // so call it without holding a FileTreeLock when debug logging may be on).
  bool sort_child_folders_by_name(uint32_t folder_id);

  // Marking with partial states (see the header comment). Marking a folder marks everything below it;
  // unmarking unmarks everything below it. Marking the top node marks every node (also children added
  // since it was last marked); unmarking it clears every mark and zeroes the marked totals. False for an
  // unknown node.
  bool mark(uint32_t id, bool is_folder);
  bool unmark(uint32_t id, bool is_folder);
  MarkState mark_state(uint32_t id, bool is_folder) const;
  // Recomputes a folder's state from its counts (without propagating; no totals change). For the file
  // mask, after it has rebuilt the counts.
  MarkState recompute_mark_state(FileTreeNode& folder);

  TreeTotals totals() const;
  TreeTotals marked_totals() const;
  uint32_t unnamed_files() const;
  uint32_t unnamed_folders() const;
  // Entries the enumeration expects (set by reset, then the count found by the last enumeration).
  uint32_t expected_entries() const;
  void set_expected_entries(uint32_t n);
  // Nodes in the maps (placeholders included).
  size_t folder_node_count() const;
  size_t file_node_count() const;
  // Bucket counts, for tests of the sizing.
  size_t file_bucket_count() const;
  size_t folder_bucket_count() const;
  size_t cross_link_group_bucket_count() const;
  size_t cross_link_member_bucket_count() const;

  // The file mask's state kept with the tree: the compiled mask (null: none in force) and the totals of
  // the nodes that pass it.
  void set_mask(std::shared_ptr<const CompiledFileMask> mask, TreeTotals filtered);
  std::shared_ptr<const CompiledFileMask> mask() const;
  // The filtered totals while a mask is in force, else the totals.
  TreeTotals filtered_totals() const;

  // ---- rescan of one folder ----
  // Asks the file system to continue its enumeration inside the folder (`seek_data` with the folder's
  // DataId and entry); then makes the folder its cross-link group's holder (the shared children move to
  // it first), drops the folder's descendants (the folder stays; they leave the totals and marked
  // totals) and clears flag 0x20 of the folder and every member of its group. False when the folder is
  // unknown or the file system cannot rescan it; the tree is then unchanged.
  bool prepare_rescan(FileSystem& file_system, uint32_t folder_id);
  // After the rescan's entries were added: a folder that was marked or partly marked before the rescan
  // ends marked with all its new children marked, counted once in the marked totals.
  void finish_rescan(uint32_t folder_id);

  // ---- cross-linked folders ----
  // The group the folder belongs to, or null.
  const CrossLinkGroup* cross_link_group(uint32_t folder_id) const;
  // Makes `folder_id` the member of its group that shows the shared children. Fails when the folder is
  // in no group, the current holder has no children record, or the folder lies inside the current
  // holder's subtree; succeeds at once when it already holds them.
  bool select_cross_link_holder(uint32_t folder_id);

 private:
  FileTreeNode* folder_node(uint32_t id);
  FileTreeNode* file_node(uint32_t id);
  FileTreeNode* node(uint32_t id, bool is_folder) { return is_folder ? folder_node(id) : file_node(id); }
  void clear_all();
  void count_in(TreeTotals& t, const FileEntry& e);
  void count_out(TreeTotals& t, const FileEntry& e);
  void append_child(FileTreeNode& parent, FileTreeNode& child);
  void remove_child(FileTreeNode& parent, uint32_t id, bool is_folder);
  void renumber_folder_indexes(FileTreeNode& parent, size_t from);
  void renumber_added_indexes(FileTreeNode& parent, size_t from);
  bool would_cycle(const FileTreeNode& folder, uint32_t new_parent_id) const;
  void register_cross_link(FileTreeNode& folder, uint32_t key);
  MarkState compute_state(FileTreeNode& folder);
  void set_state(FileTreeNode& node, MarkState state);
  void propagate(FileTreeNode& node, MarkState from, MarkState to);
  void mark_subtree(FileTreeNode& node);
  void unmark_subtree(FileTreeNode& node);
  void drop_descendants(FileTreeNode& folder);
  void do_sort(FileTreeNode& folder, SortKey key, bool descending);

  uint32_t root_id_ = 0;
  FileTreeNode top_;
  NodeTable folders_;
  NodeTable files_;
  std::unordered_map<uint32_t, uint32_t> cross_link_members_;  // member folder id -> group key
  std::unordered_map<uint32_t, CrossLinkGroup> cross_link_groups_;

  TreeTotals totals_;
  TreeTotals marked_;
  uint32_t unnamed_files_ = 0;
  uint32_t unnamed_folders_ = 0;
  uint32_t expected_entries_ = 0;

  std::shared_ptr<const CompiledFileMask> mask_;
  TreeTotals filtered_;

  // Mark state of the folder being rescanned, taken by prepare_rescan for finish_rescan.
  uint32_t rescan_folder_ = tree_id::kNone;
  MarkState rescan_state_ = MarkState::Unmarked;
};

// The status-bar texts: "Total %s in %u files in %u folders" and "Marked %s in %u files in %u folders"
// (UTF-8; the size formatted, "0 B" when it cannot be).
std::string format_totals(const TreeTotals& totals);
std::string format_marked_totals(const TreeTotals& totals);

}  // namespace quorvan
