/*
 * Keeps the tree of entries a file system scan reports, so they can be shown, sorted, marked and
 * rescanned. Folders and files live in two NodeTables (chained hash tables keyed by id) below one
 * fixed top node. add_entry places each entry under its parent, creating placeholder parents and
 * breaking parent loops, and keeps the totals. Each folder's FolderChildren lists child ids twice,
 * in the order they were added and in display order, and sort reorders only the display order.
 * Marks are three-state: each folder counts its marked and partly marked children, and set_state
 * and propagate keep those counts, the node flags and the marked totals in step up to the top.
 * Public methods hold a FileTreeLock, which nests, since find holds one while find_folder takes
 * another.
 */
#include "recovery/file_tree.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/event_log.h"
#include "core/log_view.h"
#include "core/messages.h"
#include "core/size.h"
#include "core/text.h"
#include "fs/file_system.h"

namespace quorvan {

namespace {

using namespace display_flag;

// The top node's id. No table stores it: folder_node answers it with top_, and add_entry turns an
// incoming entry with this id into tree_id::kNone.
constexpr uint32_t kTopId = tree_id::kTop;

// Trial division by odd numbers up to the square root. 0 and 1 are not prime, and 2 is the only
// even prime.
bool is_prime(size_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (size_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

// The smallest prime at or above n, used for bucket counts. For example, next_prime(120) steps
// past 121 (11²) and 123 (3·41) and gives 127.
size_t next_prime(size_t n) {
  while (!is_prime(n)) ++n;
  return n;
}

// Saturating counters: decrementing 0 stays 0 and incrementing UINT32_MAX stays there. The 64-bit
// pair clamps to 0 and UINT64_MAX the same way, so a count_out of an entry never counted in cannot
// wrap the totals.
uint32_t sat_dec(uint32_t v) { return v == 0 ? 0 : v - 1; }
uint32_t sat_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// Case-insensitive comparison of two display names: <0, 0, >0.
int compare_names(const NodeSnapshot& a, const NodeSnapshot& b) {
  // Folded display characters are compared over the shorter length, then the shorter name sorts
  // first. For example, "ab" against "ABC" matches on two characters and gives -1.
  const size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    const char32_t x = fold_case(a.display_char(i));
    const char32_t y = fold_case(b.display_char(i));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.name.size() == b.name.size()) return 0;
  return a.name.size() < b.name.size() ? -1 : 1;
}

// Three-way comparison that needs only operator<.
template <typename T>
int cmp(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// SortKey::None compares every pair equal, so a stable sort keeps the present order. sort rejects
// None before it gets here anyway.
int compare_by(SortKey key, const NodeSnapshot& a, const NodeSnapshot& b) {
  switch (key) {
    case SortKey::Id:
      return cmp(a.entry.id, b.entry.id);
    case SortKey::ParentId:
      return cmp(a.entry.parent_id, b.entry.parent_id);
    case SortKey::Name:
      return compare_names(a, b);
    case SortKey::Size:
      return cmp(a.entry.size, b.entry.size);
    case SortKey::Created:
      return cmp(a.entry.creation_time, b.entry.creation_time);
    case SortKey::Modified:
      return cmp(a.entry.modification_time, b.entry.modification_time);
    case SortKey::Accessed:
      return cmp(a.entry.access_time, b.entry.access_time);
    case SortKey::None:
      break;
  }
  return 0;
}

// Every children list carries a pointer back to the tree that owns it.
std::unique_ptr<FolderChildren> new_children(FileTree* tree) {
  auto c = std::make_unique<FolderChildren>();
  c->tree = tree;
  return c;
}

}  // namespace

// A single function-local static shared by every caller. It is recursive, so a method holding it
// may call another method that locks it again.
std::recursive_mutex& file_tree_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The NUL becomes '$' only for entries flagged kFirstCharLost. add_entry stores an empty name as
// one NUL with that flag, so such a name shows as "$".
std::u16string NodeSnapshot::display_name() const {
  std::u16string s = name;
  if ((entry.flags & entry_flag::kFirstCharLost) != 0) std::replace(s.begin(), s.end(), u'\0', u'$');
  return s;
}

// ---- NodeTable ----

NodeTable::NodeTable() { reset(kMinBucketCount); }
NodeTable::~NodeTable() = default;

// The chunks own every slot, so clearing them frees all nodes at once. Setting used_in_chunk_ to
// kChunkSize makes the next allocate start a fresh chunk. At least one bucket is kept, so the
// modulo in find never divides by zero.
void NodeTable::reset(size_t buckets) {
  chunks_.clear();
  used_in_chunk_ = kChunkSize;
  free_ = nullptr;
  size_ = 0;
  buckets_.assign(std::max<size_t>(buckets, 1), nullptr);
}

// Walks the chain of bucket id % bucket count. Returns null when the id is absent.
FileTreeNode* NodeTable::find(uint32_t id) const {
  for (Slot* s = buckets_[id % buckets_.size()]; s != nullptr; s = s->next)
    if (s->key == id) return &s->node;
  return nullptr;
}

// A slot freed by erase is reused first; otherwise the next unused slot of the last chunk is
// taken, adding a chunk of kChunkSize slots when it is full. Slots never move, so node pointers
// survive later inserts and rehashes until that node is erased or the table reset.
NodeTable::Slot* NodeTable::allocate() {
  if (free_ != nullptr) {
    Slot* s = free_;
    free_ = s->next;
    s->next = nullptr;
    return s;
  }
  if (used_in_chunk_ == kChunkSize) {
    chunks_.push_back(std::make_unique<Slot[]>(kChunkSize));
    used_in_chunk_ = 0;
  }
  return &chunks_.back()[used_in_chunk_++];
}

// Only relinks the existing slots into the new buckets, newest first in each chain. No node is
// copied or moved.
void NodeTable::rehash(size_t buckets) {
  std::vector<Slot*> fresh(buckets, nullptr);
  for (Slot* head : buckets_) {
    for (Slot* s = head; s != nullptr;) {
      Slot* next = s->next;
      Slot*& b = fresh[s->key % buckets];
      s->next = b;
      b = s;
      s = next;
    }
  }
  buckets_.swap(fresh);
}

FileTreeNode* NodeTable::find_or_create(uint32_t id, bool& created) {
  if (FileTreeNode* n = find(id)) {
    created = false;
    return n;
  }
  // The table grows when it holds two nodes per bucket. With 127 buckets, the insert made while
  // 254 nodes are stored rehashes to next_prime(509) = 509 buckets.
  if (size_ >= 2 * buckets_.size()) rehash(next_prime(4 * buckets_.size() + 1));
  Slot* s = allocate();
  s->key = id;
  s->node.entry.id = id;
  // kEmpty marks a node not yet filled by add_entry. add_entry clears it, and uses it to tell a
  // first add from a repeated one.
  s->node.display_flags = kEmpty;
  Slot*& b = buckets_[id % buckets_.size()];
  s->next = b;
  b = s;
  ++size_;
  created = true;
  return &s->node;
}

// Unlinks through a pointer to the previous link, so a chain head and an inner slot are handled
// alike. The node is reset to its default, releasing its name and children, and its slot goes onto
// the free list. Returns false when the id is absent.
bool NodeTable::erase(uint32_t id) {
  Slot** link = &buckets_[id % buckets_.size()];
  for (Slot* s = *link; s != nullptr; link = &s->next, s = s->next) {
    if (s->key != id) continue;
    *link = s->next;
    s->node = FileTreeNode{};
    s->next = free_;
    free_ = s;
    --size_;
    return true;
  }
  return false;
}

// ---- FileTree: set-up ----

size_t FileTree::bucket_count_for(uint32_t n) {
  // The expected count plus a fifth, rounded up to a prime, with the count first clamped to
  // kMaxExpectedCount. For example, 1000 gives next_prime(1200) = 1201, and 0 gives
  // kMinBucketCount.
  n = std::min(n, kMaxExpectedCount);
  if (n == 0) return kMinBucketCount;
  return next_prime(static_cast<size_t>(n) + n / 5);
}

FileTree::FileTree() { clear_all(); }
FileTree::~FileTree() = default;

// The top node is its own parent, flagged as an existing folder, with a fresh children list.
// root_id_ and expected_entries_ are left untouched; attach and reset set them.
void FileTree::clear_all() {
  folders_.reset(kMinBucketCount);
  files_.reset(kMinBucketCount);
  cross_link_members_.clear();
  cross_link_groups_.clear();
  top_.name.clear();
  top_.data_id = DataId();
  top_.entry = FileEntry{};
  top_.entry.flags = entry_flag::kExists | entry_flag::kFolder;
  top_.entry.id = kTopId;
  top_.entry.parent_id = kTopId;
  top_.display_flags = kTop | kFolderIndexKnown;
  top_.children = new_children(this);
  totals_ = {};
  marked_ = {};
  unnamed_files_ = 0;
  unnamed_folders_ = 0;
  mask_.reset();
  filtered_ = {};
  rescan_folder_ = tree_id::kNone;
  rescan_state_ = MarkState::Unmarked;
}

void FileTree::attach(const FileSystem& file_system) { attach(file_system.info().root_id); }

// add_entry compares ids against root_id_ to find the root and the metafiles, so attach must run
// before entries are added.
void FileTree::attach(uint32_t root_id) {
  FileTreeLock lock;
  clear_all();
  root_id_ = root_id;
}

uint32_t FileTree::root_id() const {
  FileTreeLock lock;
  return root_id_;
}

// Files get buckets for every expected entry, folders for one per hundred. For example, 50000
// entries give next_prime(60000) file buckets and next_prime(600) = 601 folder buckets. The root
// id survives, because clear_all leaves it.
void FileTree::reset(uint32_t expected_entries, uint32_t expected_groups, uint32_t expected_members) {
  FileTreeLock lock;
  clear_all();
  expected_entries = std::min(expected_entries, kMaxExpectedCount);
  expected_groups = std::min(expected_groups, kMaxExpectedCount);
  expected_members = std::min(expected_members, kMaxExpectedCount);
  files_.reset(bucket_count_for(expected_entries));
  folders_.reset(bucket_count_for(expected_entries / 100));
  cross_link_groups_.rehash(bucket_count_for(expected_groups));
  cross_link_members_.rehash(bucket_count_for(expected_members));
  expected_entries_ = expected_entries;
}

// ---- look-ups ----

FileTreeNode* FileTree::folder_node(uint32_t id) { return id == kTopId ? &top_ : folders_.find(id); }
FileTreeNode* FileTree::file_node(uint32_t id) { return files_.find(id); }

const FileTreeNode* FileTree::find_folder(uint32_t id) const {
  FileTreeLock lock;
  return id == kTopId ? &top_ : folders_.find(id);
}

const FileTreeNode* FileTree::find_file(uint32_t id) const {
  FileTreeLock lock;
  return files_.find(id);
}

// Folders are looked up first, so an id present in both tables resolves to the folder, and kTopId
// gives the top node.
const FileTreeNode* FileTree::find(uint32_t id) const {
  FileTreeLock lock;
  if (const FileTreeNode* n = find_folder(id)) return n;
  return files_.find(id);
}

// Takes no lock itself; the callee does.
const FileTreeNode* FileTree::find(uint32_t id, bool is_folder) const {
  return is_folder ? find_folder(id) : find_file(id);
}

FileTreeNode* FileTree::mutable_folder(uint32_t id) {
  FileTreeLock lock;
  return folder_node(id);
}

FileTreeNode* FileTree::mutable_file(uint32_t id) {
  FileTreeLock lock;
  return file_node(id);
}

// ---- totals ----

namespace {

// The bytes an entry adds to the totals: a further name of a file (flag 0x0010 on a file: a hard link)
// shares the data its first name counts.
uint64_t counted_size(const FileEntry& e) {
  // A folder's own size is always counted.
  return !e.is_folder() && (e.flags & entry_flag::kDataListed) != 0 ? 0 : e.size;
}

}  // namespace

// Every file is counted. Folders with ids from tree_id::kFirstUncounted up add their size but not
// to the folder count.
void FileTree::count_in(TreeTotals& t, const FileEntry& e) {
  if (!e.is_folder())
    t.files = sat_inc(t.files);
  else if (e.id < tree_id::kFirstUncounted)
    t.folders = sat_inc(t.folders);
  t.size = sat_add(t.size, counted_size(e));
}

// The exact mirror of count_in. Saturation keeps a count_out that has no matching count_in from
// wrapping.
void FileTree::count_out(TreeTotals& t, const FileEntry& e) {
  if (!e.is_folder())
    t.files = sat_dec(t.files);
  else if (e.id < tree_id::kFirstUncounted)
    t.folders = sat_dec(t.folders);
  t.size = sat_sub(t.size, counted_size(e));
}

// Each accessor reads under the lock and returns a copy.
TreeTotals FileTree::totals() const {
  FileTreeLock lock;
  return totals_;
}
TreeTotals FileTree::marked_totals() const {
  FileTreeLock lock;
  return marked_;
}
uint32_t FileTree::unnamed_files() const {
  FileTreeLock lock;
  return unnamed_files_;
}
uint32_t FileTree::unnamed_folders() const {
  FileTreeLock lock;
  return unnamed_folders_;
}
uint32_t FileTree::expected_entries() const {
  FileTreeLock lock;
  return expected_entries_;
}
void FileTree::set_expected_entries(uint32_t n) {
  FileTreeLock lock;
  expected_entries_ = n;
}
size_t FileTree::folder_node_count() const {
  FileTreeLock lock;
  return folders_.size();
}
size_t FileTree::file_node_count() const {
  FileTreeLock lock;
  return files_.size();
}
size_t FileTree::file_bucket_count() const {
  FileTreeLock lock;
  return files_.bucket_count();
}
size_t FileTree::folder_bucket_count() const {
  FileTreeLock lock;
  return folders_.bucket_count();
}
size_t FileTree::cross_link_group_bucket_count() const {
  FileTreeLock lock;
  return cross_link_groups_.bucket_count();
}
size_t FileTree::cross_link_member_bucket_count() const {
  FileTreeLock lock;
  return cross_link_members_.bucket_count();
}

// The caller supplies the filtered totals along with the mask; the tree does not compute them.
void FileTree::set_mask(std::shared_ptr<const CompiledFileMask> mask, TreeTotals filtered) {
  FileTreeLock lock;
  mask_ = std::move(mask);
  filtered_ = filtered;
}
std::shared_ptr<const CompiledFileMask> FileTree::mask() const {
  FileTreeLock lock;
  return mask_;
}
TreeTotals FileTree::filtered_totals() const {
  FileTreeLock lock;
  // With no mask set, the filtered totals are the plain totals.
  return mask_ ? filtered_ : totals_;
}

// ---- children lists ----

void FileTree::renumber_folder_indexes(FileTreeNode& parent, size_t from) {
  auto& list = parent.children->folders_display;
  for (size_t i = from; i < list.size(); ++i) {
    FileTreeNode* f = folder_node(list[i]);
    if (f != nullptr && f->children) f->children->index_in_parent = static_cast<uint32_t>(i);
  }
}

// Same as above for added_index_in_parent over the added-order list.
void FileTree::renumber_added_indexes(FileTreeNode& parent, size_t from) {
  auto& list = parent.children->folders_added;
  for (size_t i = from; i < list.size(); ++i) {
    FileTreeNode* f = folder_node(list[i]);
    if (f != nullptr && f->children) f->children->added_index_in_parent = static_cast<uint32_t>(i);
  }
}

// Needs parent.children to exist. The id is appended to both the added list and the display list,
// and a folder child records its position in each, which remove_child uses as a hint.
void FileTree::append_child(FileTreeNode& parent, FileTreeNode& child) {
  FolderChildren& pc = *parent.children;
  if (child.is_folder()) {
    pc.folders_added.push_back(child.id());
    pc.folders_display.push_back(child.id());
    // The folders are no longer in name order once one is appended at the end.
    parent.display_flags &= ~kFoldersByName;
    if (child.children) {
      child.children->index_in_parent = static_cast<uint32_t>(pc.folders_display.size() - 1);
      child.children->added_index_in_parent = static_cast<uint32_t>(pc.folders_added.size() - 1);
    }
  } else {
    pc.files_added.push_back(child.id());
    pc.files_display.push_back(child.id());
  }
  // A new child at the end of a sorted list leaves it unsorted: the next Sort must sort again.
  parent.display_flags &= ~(kSortKeyMask | kDescending);
  if (parent.is_top()) return;  // the top node takes no part in the counting

  const MarkState cs = child.mark_state();
  if (cs == MarkState::Marked) pc.marked = sat_inc(pc.marked);
  if (cs == MarkState::PartlyMarked) pc.partly_marked = sat_inc(pc.partly_marked);
  // Recomputed whatever the two states: a marked folder that gets a partly marked child (one moved in
  // with its kept mark) becomes partly marked too.
  const MarkState ps = parent.mark_state();
  const MarkState now = compute_state(parent);
  if (now != ps) {
    set_state(parent, now);
    // The parent's state changed, so its ancestors' counts and states must follow.
    propagate(parent, ps, now);
  }
}

// The child's node may already be gone. Then no index hints exist, and its mark counts as
// Unmarked.
void FileTree::remove_child(FileTreeNode& parent, uint32_t id, bool is_folder) {
  if (!parent.children) return;
  FolderChildren& pc = *parent.children;
  FileTreeNode* child = node(id, is_folder);
  // Where the id sits: the child's own note of its index when it is right, else a search.
  auto position = [id](const std::vector<uint32_t>& v, size_t hint) {
    // The hint is trusted only when the id really sits there; otherwise the list is searched. A
    // missing id yields the list size, which the callers treat as "nothing to remove".
    if (hint < v.size() && v[hint] == id) return hint;
    auto it = std::find(v.begin(), v.end(), id);
    return static_cast<size_t>(it - v.begin());
  };
  if (is_folder) {
    FolderChildren* cc = child != nullptr ? child->children.get() : nullptr;
    const size_t a = position(pc.folders_added, cc != nullptr ? cc->added_index_in_parent : SIZE_MAX);
    const size_t d = position(pc.folders_display, cc != nullptr ? cc->index_in_parent : SIZE_MAX);
    if (parent.is_top()) {
      // The last child moves into the gap (see FolderChildren).
      auto take_last = [&](std::vector<uint32_t>& v, size_t at, bool display) {
        // For example, removing position 1 from [a,b,c] leaves [a,c], with c's index now 1.
        // Removing the last element just pops it, with no index to fix.
        if (at >= v.size()) return;
        v[at] = v.back();
        v.pop_back();
        if (at == v.size()) return;
        FileTreeNode* moved = folder_node(v[at]);
        if (moved == nullptr || !moved->children) return;
        (display ? moved->children->index_in_parent : moved->children->added_index_in_parent) =
            static_cast<uint32_t>(at);
      };
      take_last(pc.folders_added, a, false);
      take_last(pc.folders_display, d, true);
    } else {
      // Below the top node, order is kept: the element is erased, and every later folder's index
      // is renumbered.
      if (a < pc.folders_added.size()) {
        pc.folders_added.erase(pc.folders_added.begin() + static_cast<ptrdiff_t>(a));
        renumber_added_indexes(parent, a);
      }
      if (d < pc.folders_display.size()) {
        pc.folders_display.erase(pc.folders_display.begin() + static_cast<ptrdiff_t>(d));
        renumber_folder_indexes(parent, d);
      }
    }
  } else {
    // Files keep no index, so both lists are searched.
    auto drop = [&](std::vector<uint32_t>& v) {
      const size_t at = position(v, SIZE_MAX);
      if (at < v.size()) v.erase(v.begin() + static_cast<ptrdiff_t>(at));
    };
    drop(pc.files_added);
    drop(pc.files_display);
  }
  if (parent.is_top()) return;
  // The parent forgets the child's mark as if the child had become unmarked.
  const MarkState cs = child != nullptr ? child->mark_state() : MarkState::Unmarked;
  if (cs == MarkState::Marked) pc.marked = sat_dec(pc.marked);
  if (cs == MarkState::PartlyMarked) pc.partly_marked = sat_dec(pc.partly_marked);
  const MarkState ps = parent.mark_state();
  // A folder left without children keeps a full mark (as a marked empty folder does) but no partial one.
  const MarkState now = pc.child_count() != 0     ? compute_state(parent)
                        : ps == MarkState::Marked ? MarkState::Marked
                                                  : MarkState::Unmarked;
  if (now != ps) {
    set_state(parent, now);
    propagate(parent, ps, now);
  }
}

// The walk goes up from the new parent through the stored parent links. Reaching this folder means
// the move would place it below itself. At most one step per stored folder plus one is taken, so a
// loop already in the table cannot hang it.
bool FileTree::would_cycle(const FileTreeNode& folder, uint32_t new_parent_id) const {
  if (new_parent_id == folder.id()) return true;
  // Without child folders nothing below this folder can be an ancestor of the new parent.
  if (!folder.children || folder.children->folders_added.empty()) return false;
  const FileTreeNode* p = folders_.find(new_parent_id);
  for (size_t steps = 0; p != nullptr && !p->is_top() && steps <= folders_.size(); ++steps) {
    if (p->id() == folder.id()) return true;
    // A folder that is its own parent ends the chain.
    if (p->parent_id() == p->id()) break;
    p = p->parent_id() == kTopId ? nullptr : folders_.find(p->parent_id());
  }
  return false;
}

// ---- adding ----

bool FileTree::add_entry(const FileEntry& in, std::u16string_view name, std::span<const std::byte> data_id,
                         uint32_t link_value, NodeSnapshot* out_node, NodeSnapshot* out_created_parent) {
  FileTreeLock lock;
  // A copy, so that the flags, id and parent can be adjusted without touching the caller's entry.
  FileEntry e = in;
  // The top node's id cannot be stored: such an entry counts as one the file system could not number.
  if (e.id == kTopId) e.id = tree_id::kNone;
  const bool is_folder = e.is_folder();

  // 1. Totals.
  count_in(totals_, e);

  // 2. Metafiles of the root (and unnumbered ones) move into " Metafiles".
  if ((e.flags & entry_flag::kMetafile) != 0 && e.id != root_id_ && (e.parent_id == root_id_ || e.id == tree_id::kNone))
    e.parent_id = tree_id::kMetafiles;

  // 3. Name.
  std::u16string_view stored = name;
  // An empty name is stored as a single NUL and flagged kFirstCharLost, so display_name shows it
  // as "$".
  if (stored.empty()) {
    e.flags |= entry_flag::kFirstCharLost;
    stored = std::u16string_view(u"\0", 1);
  } else if (stored.size() > kMaxTreeNameLength) {
    size_t cut = kMaxTreeNameLength;
    // Never keep half of a surrogate pair.
    if (stored[cut - 1] >= 0xD800 && stored[cut - 1] <= 0xDBFF) --cut;
    stored = stored.substr(0, cut);
  }
  // The unnamed counters grow each time an entry carrying the flag is added. Only drop_descendants
  // lowers them.
  if ((e.flags & entry_flag::kFirstCharLost) != 0) {
    if (is_folder)
      unnamed_folders_ = sat_inc(unnamed_folders_);
    else
      unnamed_files_ = sat_inc(unnamed_files_);
  }

  FileTreeNode* n = nullptr;
  bool filled_before = false;
  uint32_t previous_parent = tree_id::kNone;
  uint32_t display = 0;

  if (is_folder) {
    // 4. Folder.
    if (e.id == root_id_) e.flags &= ~entry_flag::kNameValid;
    if ((e.flags & entry_flag::kNameValid) == 0) {
      e.parent_id = kTopId;
      if (e.id == root_id_) {
        display = kRoot;
        stored = u" Root";
      } else {
        // Any other folder without a valid name hangs under the top node as a lost folder.
        display = kLost;
      }
    }
    bool created = false;
    n = folders_.find_or_create(e.id, created);
    uint32_t kept_marks = 0;
    // A node already filled by an earlier add_entry has its old values counted out. Its mark is
    // kept, unlike a file's, and is counted out and back in, so a changed size reaches the marked
    // totals.
    if ((n->display_flags & kEmpty) == 0) {
      filled_before = true;
      previous_parent = n->entry.parent_id;
      count_out(totals_, n->entry);
      kept_marks = n->display_flags & kMarkBits;
      if (kept_marks != 0) count_out(marked_, n->entry);
    }
    // An existing children list is kept, so children that arrived before this folder stay
    // attached.
    if (!n->children) n->children = new_children(this);
    // A folder that would become its own ancestor (parent links that loop on a damaged disk) is placed
    // under the top node as a lost folder instead.
    if ((e.flags & entry_flag::kNameValid) != 0 && would_cycle(*n, e.parent_id)) {
      e.flags &= ~entry_flag::kNameValid;
      e.parent_id = kTopId;
      display = kLost;
    }
    n->name.assign(stored);
    n->data_id.assign(data_id);
    n->entry = e;
    // Replacing the flags clears kEmpty, which is what marks the node as filled.
    n->display_flags = display | kept_marks | kFolderIndexKnown;
    if (kept_marks != 0) count_in(marked_, n->entry);
    // On a folder, kDataListed means it shares its content with the folder numbered link_value.
    if ((e.flags & entry_flag::kDataListed) != 0) register_cross_link(*n, link_value);
  } else {
    // 5. File.
    bool created = false;
    n = files_.find_or_create(e.id, created);
    if ((n->display_flags & kEmpty) == 0) {
      filled_before = true;
      previous_parent = n->entry.parent_id;
      count_out(totals_, n->entry);
      // A file's mark is not kept: unmark it first so that its parent and the marked totals agree.
      if (n->mark_state() != MarkState::Unmarked) {
        const MarkState was = n->mark_state();
        set_state(*n, MarkState::Unmarked);
        propagate(*n, was, MarkState::Unmarked);
      }
    }
    n->name.assign(stored);
    n->data_id.assign(data_id);
    n->entry = e;
    // Files carry no display bits, so this just clears kEmpty.
    n->display_flags = display;
  }

  // 6. Attach to the parent.
  FileTreeNode* parent = folder_node(e.parent_id);
  // New nodes, and nodes whose parent changed, are appended. A repeated add under the same parent
  // keeps its place in both lists.
  const bool parent_changed = !filled_before || previous_parent != e.parent_id;
  if (filled_before && previous_parent != e.parent_id) {
    if (FileTreeNode* old = folder_node(previous_parent)) remove_child(*old, n->id(), is_folder);
  }
  if (parent != nullptr && parent_changed) append_child(*parent, *n);

  // 7. A missing parent becomes a placeholder folder under the top node.
  bool made_parent = false;
  // Only reached when the parent is missing. The placeholder is a new node, because find just
  // failed for its id.
  if (parent == nullptr && (!is_folder || (e.flags & entry_flag::kNameValid) != 0)) {
    const uint32_t pid = e.parent_id;
    bool created = false;
    FileTreeNode* p = folders_.find_or_create(pid, created);
    p->entry = FileEntry{};
    p->entry.id = pid;
    p->entry.parent_id = kTopId;
    p->data_id = DataId();
    if (pid == tree_id::kMetafiles) {
      p->name = u" Metafiles";
      p->entry.flags = entry_flag::kMetafile | entry_flag::kExists | entry_flag::kFolder;
      p->display_flags = kMetafiles | kLost;
    } else if (pid == root_id_) {
      p->name = u" Root";
      p->entry.flags = entry_flag::kExists | entry_flag::kFolder;
      p->display_flags = kRoot;
    } else {
      // Other ids get a numbered name padded to five digits. For example, id 42 gives
      // "$$$Folder00042", and 123456 keeps all six digits.
      char text[32];
      std::snprintf(text, sizeof text, "$$$Folder%05lu", static_cast<unsigned long>(pid));
      p->name.assign(text, text + std::char_traits<char>::length(text));
      p->entry.flags = entry_flag::kExists | entry_flag::kFolder;
      p->display_flags = kLost;
    }
    p->display_flags |= kFolderIndexKnown;
    p->children = new_children(this);
    // None of the three placeholder kinds sets kNameValid, so the child always goes into the
    // placeholder and the placeholder under the top node.
    if ((p->entry.flags & entry_flag::kNameValid) == 0) {
      append_child(*p, *n);
      append_child(top_, *p);
    }
    // When the real folder is added later, add_entry finds this node filled. It counts the
    // placeholder out and moves the node from the top node to its real parent, keeping the
    // children.
    count_in(totals_, p->entry);
    if (out_created_parent != nullptr) p->snapshot_into(*out_created_parent);
    made_parent = true;
  }

  if (out_node != nullptr) n->snapshot_into(*out_node);
  // Returns true only when a placeholder parent was made, which is also when out_created_parent is
  // filled.
  return made_parent;
}

// ---- cross-linked folders ----

void FileTree::register_cross_link(FileTreeNode& folder, uint32_t key) {
  // A link to itself or to a special id names no shared folder.
  if (key == folder.id() || key >= tree_id::kMetafiles) return;
  // Groups are keyed by the shared folder's id. The first link makes a group whose holder is that
  // shared folder, records both folders as members and flags the shared folder kDataListed. Later
  // links only add the new member once.
  auto it = cross_link_groups_.find(key);
  if (it == cross_link_groups_.end()) {
    CrossLinkGroup g;
    g.members = {key, folder.id()};
    g.holder = key;
    cross_link_groups_.emplace(key, std::move(g));
    cross_link_members_[key] = key;
    cross_link_members_[folder.id()] = key;
    if (FileTreeNode* shared = folder_node(key)) shared->entry.flags |= entry_flag::kDataListed;
  } else {
    auto& members = it->second.members;
    if (std::find(members.begin(), members.end(), folder.id()) == members.end()) members.push_back(folder.id());
    cross_link_members_[folder.id()] = key;
  }
  // A member of a group whose shared folder has not been parsed inherits kNotParsed.
  if (const FileTreeNode* shared = folder_node(key);
      shared != nullptr && (shared->entry.flags & entry_flag::kNotParsed) != 0)
    folder.entry.flags |= entry_flag::kNotParsed;
}

// Two look-ups: from the member to the group key, then from the key to the group. Returns null
// when the folder is in no group.
const CrossLinkGroup* FileTree::cross_link_group(uint32_t folder_id) const {
  FileTreeLock lock;
  auto m = cross_link_members_.find(folder_id);
  if (m == cross_link_members_.end()) return nullptr;
  auto g = cross_link_groups_.find(m->second);
  return g == cross_link_groups_.end() ? nullptr : &g->second;
}

// Moves the group's shared children from the current holder to `folder_id`, rewriting each child's
// parent id. Returns true when the folder already holds them, and false when it is in no group or
// the move is refused.
bool FileTree::select_cross_link_holder(uint32_t folder_id) {
  FileTreeLock lock;
  auto m = cross_link_members_.find(folder_id);
  if (m == cross_link_members_.end()) return false;
  auto g = cross_link_groups_.find(m->second);
  if (g == cross_link_groups_.end()) return false;
  CrossLinkGroup& group = g->second;
  if (group.holder == folder_id) return true;
  FileTreeNode* old_holder = folder_node(group.holder);
  FileTreeNode* new_holder = folder_node(folder_id);
  if (old_holder == nullptr || !old_holder->children || new_holder == nullptr || new_holder->is_top()) return false;
  // Refuse a holder inside the current holder's subtree: the children would contain their own parent.
  {
    // Climbs from the new holder while names are valid, bounded by the folder count. Meeting the
    // old holder on the way refuses the move.
    const FileTreeNode* p = new_holder;
    for (size_t steps = 0; p != nullptr && (p->entry.flags & entry_flag::kNameValid) != 0 && steps <= folders_.size();
         ++steps) {
      p = folder_node(p->parent_id());
      if (p == old_holder) return false;
    }
  }
  if (!new_holder->children) new_holder->children = new_children(this);
  FolderChildren& from = *old_holder->children;
  FolderChildren& to = *new_holder->children;
  for (uint32_t id : from.files_added)
    if (FileTreeNode* f = file_node(id)) f->entry.parent_id = folder_id;
  for (uint32_t id : from.folders_added)
    if (FileTreeNode* f = folder_node(id)) f->entry.parent_id = folder_id;
  to.files_added.insert(to.files_added.end(), from.files_added.begin(), from.files_added.end());
  to.files_display.insert(to.files_display.end(), from.files_display.begin(), from.files_display.end());
  to.folders_added.insert(to.folders_added.end(), from.folders_added.begin(), from.folders_added.end());
  // Only the display positions of the moved folders change. The added-order indexes are all
  // rewritten from 0.
  const size_t first_new = to.folders_display.size();
  to.folders_display.insert(to.folders_display.end(), from.folders_display.begin(), from.folders_display.end());
  from.files_added.clear();
  from.files_display.clear();
  from.folders_added.clear();
  from.folders_display.clear();
  renumber_folder_indexes(*new_holder, first_new);
  renumber_added_indexes(*new_holder, 0);
  // The appended lists are unsorted, so the next sort must sort again.
  new_holder->display_flags &= ~(kSortKeyMask | kDescending | kFoldersByName);
  to.marked += from.marked;
  to.partly_marked += from.partly_marked;
  from.marked = 0;
  from.partly_marked = 0;
  group.holder = folder_id;

  // With its counts now zero, compute_state turns a marked old holder Unmarked. The new holder's
  // state follows from the counts it took over. Either change is propagated upward.
  for (FileTreeNode* h : {old_holder, new_holder}) {
    if (h->is_top()) continue;
    const MarkState was = h->mark_state();
    const MarkState now = compute_state(*h);
    if (now != was) {
      set_state(*h, now);
      propagate(*h, was, now);
    }
  }
  return true;
}

// ---- path ----

std::u16string FileTree::folder_path(uint32_t folder_id, bool include_root) const {
  FileTreeLock lock;
  // An unknown folder gives an empty path.
  const FileTreeNode* n = find_folder(folder_id);
  if (n == nullptr) return {};
  // The folders from this one up, then joined from the far end (no repeated inserts at the front).
  std::vector<const FileTreeNode*> chain{n};
  // The root and the top node give just their own name.
  if (!n->is_root() && !n->is_top()) {
    const FileTreeNode* cur = n;
    for (size_t steps = 0; steps <= folders_.size(); ++steps) {
      const FileTreeNode* parent = find_folder(cur->parent_id());
      // The climb stops at the top node, at a missing parent or at a folder that is its own
      // parent, bounded by the folder count.
      if (parent == nullptr || parent->is_top() || parent == cur) break;
      if (parent->is_root() && !include_root) break;
      chain.push_back(parent);
      cur = parent;
      // A folder without a valid name has no parent to trust, so the path starts at it.
      if ((cur->entry.flags & entry_flag::kNameValid) == 0) break;
    }
  }
  std::u16string path;
  // The chain is joined with '/' from its far end. For example, folder "c" under "b" under the
  // root gives "b/c", or " Root/b/c" with include_root.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) path += u'/';
    const FileTreeNode& f = **it;
    for (size_t i = 0; i < f.name.size(); ++i) path += f.display_char(i);
  }
  return path;
}

// ---- sorting ----

void FileTree::do_sort(FileTreeNode& folder, SortKey key, bool descending) {
  FolderChildren& c = *folder.children;
  std::vector<std::pair<const FileTreeNode*, uint32_t>> items;
  auto sort_list = [&](std::vector<uint32_t>& list, bool folders) {
    items.clear();
    items.reserve(list.size());
    // Each id is paired with its node. Ids that have no node sort after all the others.
    for (uint32_t id : list) items.emplace_back(folders ? folder_node(id) : file_node(id), id);
    // A stable sort, so entries that compare equal keep their present order.
    std::stable_sort(items.begin(), items.end(), [key, descending](const auto& a, const auto& b) {
      if (a.first == nullptr || b.first == nullptr) return a.first != nullptr && b.first == nullptr;
      const int r = compare_by(key, *a.first, *b.first);
      return descending ? r > 0 : r < 0;
    });
    for (size_t i = 0; i < items.size(); ++i) list[i] = items[i].second;
  };
  sort_list(c.files_display, false);
  sort_list(c.folders_display, true);
  // Only folders record a display index; files need no renumbering.
  renumber_folder_indexes(folder, 0);
}

bool FileTree::sort(uint32_t folder_id, SortKey key, bool descending, bool force) {
  FileTreeLock lock;
  FileTreeNode* folder = folder_node(folder_id);
  // Keys above 7 are refused, along with None and folders without a children list.
  if (folder == nullptr || !folder->children || key == SortKey::None || static_cast<uint8_t>(key) > 7) return false;
  // Re-requesting the key already in effect only flips the direction: both lists are reversed
  // instead of sorted again.
  if (!force && folder->sort_key() == key) {
    if (folder->sorted_descending() == descending) return true;
    FolderChildren& c = *folder->children;
    std::reverse(c.files_display.begin(), c.files_display.end());
    std::reverse(c.folders_display.begin(), c.folders_display.end());
    renumber_folder_indexes(*folder, 0);
    folder->display_flags ^= kDescending;
    // A reversed list is no longer in ascending name order.
    folder->display_flags &= ~kFoldersByName;
    return true;
  }
  do_sort(*folder, key, descending);
  folder->display_flags &= ~(kSortKeyMask | kDescending | kFoldersByName);
  // The key is kept in the display flags, so a later call can tell the lists are already in that
  // order. Only an ascending Name sort also counts as folders-by-name.
  folder->display_flags |= static_cast<uint32_t>(key) << kSortKeyShift;
  if (descending) folder->display_flags |= kDescending;
  if (key == SortKey::Name && !descending) folder->display_flags |= kFoldersByName;
  return true;
}

bool FileTree::sort_child_folders_by_name(uint32_t folder_id) {
  {
    FileTreeLock lock;
    const FileTreeNode* folder = find_folder(folder_id);
    if (folder == nullptr || !folder->children) return false;
    if ((folder->display_flags & kFoldersByName) != 0) return true;
  }
  debug_trace(logflag::kInformation, "Sorting child folders");
  {
    // The folder is looked up again, since it can change while no lock is held. Only the folder
    // display list is sorted; the files and the sort-key bits are left as they are.
    FileTreeLock lock;
    FileTreeNode* folder = folder_node(folder_id);
    if (folder == nullptr || !folder->children) return false;
    auto& list = folder->children->folders_display;
    std::stable_sort(list.begin(), list.end(), [this](uint32_t a, uint32_t b) {
      const FileTreeNode* x = folder_node(a);
      const FileTreeNode* y = folder_node(b);
      if (x == nullptr || y == nullptr) return x != nullptr && y == nullptr;
      return compare_names(*x, *y) < 0;
    });
    renumber_folder_indexes(*folder, 0);
    folder->display_flags |= kFoldersByName;
  }
  debug_trace(logflag::kInformation, "Stop sorting");
  return true;
}

// ---- marking ----

MarkState FileTree::compute_state(FileTreeNode& folder) {
  // The state follows from the counts alone. No marked or partly marked child means Unmarked.
  // Fewer marked children than children means PartlyMarked, with the partly marked count clamped
  // to the rest. Otherwise the counts are clamped to all children Marked. For example, 3 children
  // with 1 marked and 5 partly marked become 1 and 2, PartlyMarked.
  FolderChildren& c = *folder.children;
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.child_count(), UINT32_MAX));
  if (c.marked == 0 && c.partly_marked == 0) return MarkState::Unmarked;
  if (c.marked < n) {
    if (c.partly_marked > n - c.marked) c.partly_marked = n - c.marked;
    return MarkState::PartlyMarked;
  }
  c.marked = n;
  c.partly_marked = 0;
  return MarkState::Marked;
}

// Rewrites only the folder's flag bits from its counts. Unlike set_state, it leaves the marked
// totals and the ancestors untouched. A node without children returns its flag as it is.
MarkState FileTree::recompute_mark_state(FileTreeNode& folder) {
  FileTreeLock lock;
  if (!folder.children) return folder.mark_state();
  const MarkState s = compute_state(folder);
  folder.display_flags = (folder.display_flags & ~kMarkBits) | (s == MarkState::Marked         ? kMarked
                                                                : s == MarkState::PartlyMarked ? kPartlyMarked
                                                                                               : 0);
  return s;
}

// The marked totals change only when a node enters or leaves Unmarked. A move between PartlyMarked
// and Marked leaves them alone. The top node is never counted.
void FileTree::set_state(FileTreeNode& node, MarkState state) {
  const MarkState was = node.mark_state();
  if (was == state) return;
  node.display_flags &= ~kMarkBits;
  if (state == MarkState::Marked) node.display_flags |= kMarked;
  if (state == MarkState::PartlyMarked) node.display_flags |= kPartlyMarked;
  if (node.is_top()) return;
  if (was == MarkState::Unmarked) count_in(marked_, node.entry);
  if (state == MarkState::Unmarked) count_out(marked_, node.entry);
}

// Each step adjusts the parent's counts for the child's change, recomputes the parent and carries
// the parent's own change upward. It stops when nothing changes, at the top, at a missing or
// self-parented parent, or after one step per folder plus one. For example, a parent with 2
// children, 1 marked, that gets its second child marked reaches 2 of 2 and passes
// PartlyMarked→Marked on.
void FileTree::propagate(FileTreeNode& start, MarkState from, MarkState to) {
  FileTreeNode* cur = &start;
  for (size_t steps = 0; from != to && steps <= folders_.size() + 1; ++steps) {
    if (cur->is_top()) break;
    FileTreeNode* parent = folder_node(cur->parent_id());
    if (parent == nullptr || parent->is_top() || parent == cur || !parent->children) break;
    FolderChildren& c = *parent->children;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.child_count(), UINT32_MAX));
    switch (to) {
      case MarkState::Marked:
        if (from == MarkState::PartlyMarked) c.partly_marked = sat_dec(c.partly_marked);
        // The marked count never exceeds the child count.
        c.marked = std::min(sat_inc(c.marked), n);
        break;
      case MarkState::PartlyMarked:
        if (from == MarkState::Marked) c.marked = sat_dec(c.marked);
        c.partly_marked = sat_inc(c.partly_marked);
        break;
      case MarkState::Unmarked:
        if (from == MarkState::Marked) c.marked = sat_dec(c.marked);
        if (from == MarkState::PartlyMarked) c.partly_marked = sat_dec(c.partly_marked);
        break;
    }
    const MarkState pf = parent->mark_state();
    const MarkState pt = compute_state(*parent);
    set_state(*parent, pt);
    cur = parent;
    from = pf;
    to = pt;
  }
}

void FileTree::mark_subtree(FileTreeNode& root) {
  // An iterative depth-first walk over the display lists. Each node is flagged Marked, and its
  // counts are set to all of its children.
  std::vector<FileTreeNode*> stack{&root};
  while (!stack.empty()) {
    FileTreeNode* f = stack.back();
    stack.pop_back();
    set_state(*f, MarkState::Marked);
    if (!f->children) continue;
    FolderChildren& c = *f->children;
    for (uint32_t id : c.files_display)
      if (FileTreeNode* file = file_node(id)) set_state(*file, MarkState::Marked);
    for (uint32_t id : c.folders_display) {
      FileTreeNode* sub = folder_node(id);
      if (sub == nullptr || sub == f || sub->is_top()) continue;
      if (sub->mark_state() == MarkState::Marked) continue;  // already marked with everything below it
      stack.push_back(sub);
    }
    c.marked = static_cast<uint32_t>(std::min<size_t>(c.child_count(), UINT32_MAX));
    c.partly_marked = 0;
  }
}

// An iterative walk over the added-order lists. A subfolder is skipped only when it is unmarked
// and its counts show nothing marked below it.
void FileTree::unmark_subtree(FileTreeNode& root) {
  std::vector<FileTreeNode*> stack{&root};
  while (!stack.empty()) {
    FileTreeNode* f = stack.back();
    stack.pop_back();
    set_state(*f, MarkState::Unmarked);
    if (!f->children) continue;
    FolderChildren& c = *f->children;
    // Every child is visited, not only those the counts admit: the counts may hide a mark (a child
    // hidden by a mask).
    for (uint32_t id : c.files_added)
      if (FileTreeNode* file = file_node(id)) set_state(*file, MarkState::Unmarked);
    for (uint32_t id : c.folders_added) {
      FileTreeNode* sub = folder_node(id);
      if (sub == nullptr || sub == f || sub->is_top()) continue;
      if (sub->mark_state() == MarkState::Unmarked && sub->children && sub->children->marked == 0 &&
          sub->children->partly_marked == 0)
        continue;
      stack.push_back(sub);
    }
    // The counts are cleared after the children are unmarked.
    c.marked = 0;
    c.partly_marked = 0;
  }
}

bool FileTree::mark(uint32_t id, bool is_folder) {
  FileTreeLock lock;
  FileTreeNode* n = node(id, is_folder);
  if (n == nullptr) return false;
  const MarkState was = n->mark_state();
  // A file or childless node just changes its own flag.
  if (!n->children) {
    if (was == MarkState::Marked) return true;
    set_state(*n, MarkState::Marked);
  } else {
    // The top node is marked again whatever its state: it is never recomputed from its children.
    if (was == MarkState::Marked && !n->is_top()) return true;
    mark_subtree(*n);
  }
  // propagate stops at once for the top node, so marking the top changes no ancestor.
  propagate(*n, was, MarkState::Marked);
  return true;
}

bool FileTree::unmark(uint32_t id, bool is_folder) {
  FileTreeLock lock;
  FileTreeNode* n = node(id, is_folder);
  if (n == nullptr) return false;
  const MarkState was = n->mark_state();
  // Unmarking the top clears everything below it, and the marked totals are zeroed outright rather
  // than counted down.
  if (n->is_top()) {
    unmark_subtree(*n);
    marked_ = {};
    return true;
  }
  // An unmarked node needs no change.
  if (was == MarkState::Unmarked) return true;
  if (!n->children)
    set_state(*n, MarkState::Unmarked);
  else
    unmark_subtree(*n);
  propagate(*n, was, MarkState::Unmarked);
  return true;
}

// An id that is not stored reads as Unmarked.
MarkState FileTree::mark_state(uint32_t id, bool is_folder) const {
  FileTreeLock lock;
  const FileTreeNode* n = find(id, is_folder);
  return n == nullptr ? MarkState::Unmarked : n->mark_state();
}

// ---- rescan ----

void FileTree::drop_descendants(FileTreeNode& folder) {
  // Removes every file and folder below `folder`, but not the folder itself. Each one is counted
  // out of the totals, the marked totals and the unnamed counters. Folders also leave their
  // cross-link group.
  std::vector<uint32_t> stack;
  auto take = [&](FolderChildren& c) {
    for (uint32_t id : c.files_added) {
      FileTreeNode* f = file_node(id);
      if (f == nullptr) continue;
      if (f->mark_state() != MarkState::Unmarked) count_out(marked_, f->entry);
      count_out(totals_, f->entry);
      if ((f->entry.flags & entry_flag::kFirstCharLost) != 0) unnamed_files_ = sat_dec(unnamed_files_);
      files_.erase(id);
    }
    for (uint32_t id : c.folders_added) stack.push_back(id);
    c.files_added.clear();
    c.files_display.clear();
    c.folders_added.clear();
    c.folders_display.clear();
    c.marked = 0;
    c.partly_marked = 0;
  };
  take(*folder.children);
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    FileTreeNode* f = folders_.find(id);
    // A child list that names the folder itself is skipped, so the folder is never erased.
    if (f == nullptr || f == &folder) continue;
    // A subfolder's children are taken before its node is erased, since erasing resets the node
    // and frees that list.
    if (f->children) take(*f->children);
    if (f->mark_state() != MarkState::Unmarked) count_out(marked_, f->entry);
    count_out(totals_, f->entry);
    if ((f->entry.flags & entry_flag::kFirstCharLost) != 0) unnamed_folders_ = sat_dec(unnamed_folders_);
    if (auto m = cross_link_members_.find(id); m != cross_link_members_.end()) {
      if (auto g = cross_link_groups_.find(m->second); g != cross_link_groups_.end()) {
        auto& members = g->second.members;
        members.erase(std::remove(members.begin(), members.end(), id), members.end());
      }
      cross_link_members_.erase(m);
    }
    folders_.erase(id);
  }
}

bool FileTree::prepare_rescan(FileSystem& file_system, uint32_t folder_id) {
  FileTreeLock lock;
  FileTreeNode* folder = folder_node(folder_id);
  // The top node, files and nodes without a children list cannot be rescanned.
  if (folder == nullptr || folder->is_top() || !folder->is_folder() || !folder->children) return false;
  // Ask the file system first, so that a reader that cannot rescan leaves the tree as it was.
  if (!file_system.seek_data(folder->data_id.bytes(), folder->entry)) return false;

  // The folder takes over its group's children (if another member shows them) before they are dropped,
  // so that the shared children are not listed twice.
  const CrossLinkGroup* group = nullptr;
  if (auto m = cross_link_members_.find(folder_id); m != cross_link_members_.end()) {
    if (auto g = cross_link_groups_.find(m->second); g != cross_link_groups_.end()) {
      // If the children cannot be moved, the folder is still recorded as holder.
      if (g->second.holder != folder_id && !select_cross_link_holder(folder_id)) g->second.holder = folder_id;
      group = &g->second;
    }
  }
  // Remembers the folder and its mark, so finish_rescan can mark the re-read children again.
  rescan_folder_ = folder_id;
  rescan_state_ = folder->mark_state();
  drop_descendants(*folder);
  // Every member of the group shares the content about to be re-read, so none of them stays
  // flagged as not parsed.
  if (group != nullptr) {
    for (uint32_t member : group->members)
      if (FileTreeNode* f = folders_.find(member)) f->entry.flags &= ~entry_flag::kNotParsed;
  }
  folder->entry.flags &= ~entry_flag::kNotParsed;
  return true;
}

void FileTree::finish_rescan(uint32_t folder_id) {
  FileTreeLock lock;
  const bool known = rescan_folder_ == folder_id;
  // Only the folder named to prepare_rescan restores a mark. Any other id counts as unmarked, and
  // nothing happens.
  const MarkState was = known ? rescan_state_ : MarkState::Unmarked;
  rescan_folder_ = tree_id::kNone;
  rescan_state_ = MarkState::Unmarked;
  if (was != MarkState::Unmarked) {
    // Mark() does nothing for a folder still marked; force the children in through an unmarked state
    // only when some child is not marked.
    FileTreeNode* folder = folder_node(folder_id);
    if (folder == nullptr) return;
    // A folder still Marked after some children were added unmarked is marked through mark_subtree
    // directly. No propagation is needed, since its state did not change.
    if (folder->mark_state() == MarkState::Marked && folder->children &&
        folder->children->marked < folder->children->child_count()) {
      mark_subtree(*folder);
      return;
    }
    // For example, a marked folder that gets 3 new files drops to Unmarked as append_child
    // recomputes it. mark then marks the files and propagates upward.
    mark(folder_id, true);
  }
}

// ---- status-bar texts ----

namespace {
// The size is clamped to the int64 range for format_size, shown as "0 B" when that gives nothing,
// and cut to 255 characters. It goes into "<head> <size> in <n> files in <m> folders".
std::string totals_text(const char* head, const TreeTotals& t) {
  std::string size = format_size(static_cast<int64_t>(std::min<uint64_t>(t.size, INT64_MAX)));
  if (size.empty()) size = "0 B";
  if (size.size() > 255) size.resize(255);
  return sformat("%s %s in %u files in %u folders", head, size.c_str(), t.files, t.folders);
}
}  // namespace

// The two texts differ only in their first word.
std::string format_totals(const TreeTotals& totals) { return totals_text("Total", totals); }
std::string format_marked_totals(const TreeTotals& totals) { return totals_text("Marked", totals); }

}  // namespace quorvan
