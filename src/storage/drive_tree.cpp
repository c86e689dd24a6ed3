/*
 * Keeps drives in a tree of numbered slots. Each slot holds a DriveNode, which copies a given
 * drive's descriptors and items and stores its links to other slots as index arrays in its 'DRVA'
 * parent, child and equal items. Each tree registers under a process-wide handle that is stamped
 * on its nodes, so a drive can find its tree again. set places a drive under the tree's object
 * lock, opens its first reader outside that lock, then merges it with mergeable equal drives.
 * Removing a drive also removes dependent children that are left with no parents.
 */
#include "storage/drive_tree.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>

#include "core/log_view.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "storage/drive_names.h"

namespace quorvan {

namespace {

// ---- the process-wide table of live trees, keyed by handle ----

struct TreeRegistry {
  // Both from_handle and the tree destructor hold this lock, so a lookup can never run while a
  // tree unregisters itself.
  std::mutex mutex;
  std::unordered_map<uint64_t, DriveTree*> trees;
  // Handles start at 1 and only count upward, so a stale handle stamped on a drive finds nothing
  // rather than a newer tree.
  std::atomic<uint64_t> next{1};
};

TreeRegistry& registry() {
  static TreeRegistry* r = new TreeRegistry;  // never destroyed: trees may outlive static destruction
  return *r;
}

// These items hold one tree's handle and indices. take_over_items never copies them, and
// drives_equal ignores them.
bool is_relation(uint32_t item, uint32_t kind) {
  return kind == kind::kDrva &&
         (item == drva_item::kTreeHandle || item == drva_item::kReserved || item == drva_item::kParents ||
          item == drva_item::kChildren || item == drva_item::kEquals);
}

// Items that drives carry without always publishing a descriptor for them. The node has no way to list
// every item of the drive it wraps, so these are copied by name when the wrapped drive holds them.
struct ItemKey {
  uint32_t item;
  uint32_t kind;
};
constexpr ItemKey kUndescribedItems[] = {
    {base_item::kBusType, kind::kBase},
    {base_item::kDriveControl, kind::kBase},
    {base_item::kPath, kind::kBase},
    {base_item::kDriver, kind::kBase},
    {size_item::kSectorSize, kind::kSize},
    {size_item::kGeometry, kind::kSize},
    {1, kind::kTemp},
    {1, kind::kIdnt},
    {1, kind::kScsi},
    {1, kind::kIde},
    {1, kind::kPart},
    {2, kind::kPart},
    {3, kind::kPart},
    {257, kind::kPart},
    {258, kind::kPart},
    {513, kind::kPart},
    {514, kind::kPart},
    {1, kind::kCtrl},
    {2, kind::kCtrl},
    {0, kind::kRaid},
    {1, kind::kRaid},
    {1, kind::kBldm},
    {2, kind::kBldm},
    {3, kind::kCust},
    {1, kind::kRcfs},
    {2, kind::kRcfs},
    {3, kind::kRcfs},
    {16, kind::kRcfs},
    {32, kind::kRcfs},
    {1, kind::kFatx},
    {2, kind::kFatx},
    {1, kind::kNtfs},
    {2, kind::kNtfs},
    {1, kind::kExt2},
    {2, kind::kExt2},
};

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The text of a zero-padded ANSI field, clamped to the bytes there are.
std::u16string ansi_field(std::span<const std::byte> bytes, size_t offset, size_t width) {
  // An offset past the data gives empty text, and a field reaching past the end is cut short: with
  // 100 bytes, the field at 96 gets only 4 bytes.
  if (offset >= bytes.size()) return {};
  width = std::min(width, bytes.size() - offset);
  auto field = bytes.subspan(offset, width);
  // The text ends at the first zero byte, or at the end of the field when it has none.
  const auto end = std::find(field.begin(), field.end(), std::byte{0});
  return decode_ansi(field.first(static_cast<size_t>(end - field.begin())));
}

}  // namespace

// ---- index arrays, equality, identification ----

std::vector<uint32_t> decode_indices(std::span<const std::byte> bytes) {
  std::vector<uint32_t> out;
  out.reserve(bytes.size() / 4);
  // Only whole 4-byte groups are read, so 10 bytes give two indices and the last two bytes are
  // ignored. The condition subtracts instead of adding, so it cannot overflow.
  for (size_t off = 0; bytes.size() - off >= 4; off += 4) out.push_back(load_u32(bytes.data() + off));
  return out;
}

std::vector<std::byte> encode_indices(std::span<const uint32_t> indices) {
  std::vector<std::byte> out(indices.size() * 4);
  for (size_t i = 0; i < indices.size(); ++i) store_u32(out.data() + 4 * i, indices[i]);
  return out;
}

// An absent item gives nullopt, but a present item shorter than 4 bytes gives an empty list.
// remove_locked relies on that difference.
std::optional<std::vector<uint32_t>> get_indices(const ItemSource& drive, uint32_t item) {
  auto bytes = drive.get_bytes(item, kind::kDrva);
  if (!bytes) return std::nullopt;
  return decode_indices(*bytes);
}

// Only b's descriptors are checked, so items that only a holds never make the drives differ.
// Flags, size and relations are skipped because they change while a drive is in a tree.
bool drives_equal(const ItemSource& a, const Drive& b) {
  for (const auto& d : b.descriptors()) {
    if (d.kind == kind::kBase && d.item == base_item::kFlags) continue;
    if (d.kind == kind::kSize && d.item == size_item::kSize) continue;
    if (is_relation(d.item, d.kind)) continue;
    auto theirs = b.get_bytes(d.item, d.kind);
    if (!theirs) continue;  // described but not held: nothing to compare
    auto ours = a.get_bytes(d.item, d.kind);
    if (!ours || *ours != *theirs) return false;
  }
  return true;
}

// Joins the three fields at offsets 0, 32 and 96 and collapses each run of spaces and tabs into
// one space.
std::u16string identification_name(std::span<const std::byte> identification) {
  const std::u16string joined = ansi_field(identification, 0, 32) + u" " + ansi_field(identification, 32, 64) + u" " +
                                ansi_field(identification, 96, 16);
  std::u16string out;
  bool blank = false;
  for (char16_t c : joined) {
    if (c == u' ' || c == u'\t') {
      blank = true;
      continue;
    }
    // A space is written only when a later character follows, so leading and trailing blanks
    // vanish: fields "AB ", "CD" and "" join to "AB  CD " and come out as "AB CD".
    if (blank && !out.empty()) out.push_back(u' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// ---- DriveNode ----

DriveNode::DriveNode(const Ref<Drive>& given, uint64_t tree_handle)
    : Drive(given->flags(), given->reader_factory(), given->type_code(),
            std::u16string_view(given->get_text16(base_item::kName, kind::kBase).value_or(std::u16string()))),
      wrapped_(given),
      tree_handle_(tree_handle) {
  // Same descriptors in the same order as the wrapped drive, then its items.
  set_descriptors(given->descriptors());
  // set_item refuses flags, the factory item and the size, so those come through the Drive
  // constructor and store_size instead.
  take_over_items(*given);
  const int64_t size = given->size();
  // An unknown size (-1) is not written, so the node keeps the -1 a new drive starts with.
  if (size >= 0) store_size(size);
  // Stamped after take_over_items, which skips relation items, so the wrapped drive's own tree
  // handle is never copied here.
  set_u64(drva_item::kTreeHandle, kind::kDrva, tree_handle_);
}

DriveNode::~DriveNode() = default;

// The slot index, or -1 once the node has left its tree. It is read under the object lock because
// the tree sets it from set, merge and removal.
int32_t DriveNode::index() const {
  std::lock_guard lock(object_mutex());
  return index_;
}

void DriveNode::set_index(int32_t index) {
  std::lock_guard lock(object_mutex());
  index_ = index;
}

void DriveNode::set_rank(NameRank rank) {
  std::lock_guard lock(object_mutex());
  rank_ = rank;
}

NameRank DriveNode::name_rank() const {
  std::lock_guard lock(object_mutex());
  return rank_;
}

// Copies every item that `from` describes and holds, then the fixed list of undescribed items.
// Returns how many set_item accepted.
size_t DriveNode::take_over_items(const Drive& from) {
  // Copying a node onto itself would only rewrite each item, so this returns 0 at once.
  if (&from == this) return 0;
  size_t copied = 0;
  auto copy = [&](uint32_t item, uint32_t kind, uint32_t attributes) {
    if (is_relation(item, kind)) return false;
    auto value = from.get_bytes(item, kind);
    if (!value) return false;
    // Items set_item refuses, such as (1,'BASE') or (1,'SIZE'), count as not copied and get no
    // descriptor.
    if (!set_item(item, kind, value->data(), value->size(), attributes)) return false;
    ++copied;
    return true;
  };
  const auto described = from.descriptors();
  for (const auto& d : described)
    if (copy(d.item, d.kind, d.attributes)) add_descriptor(d);
  for (const auto& k : kUndescribedItems) {
    const bool is_described = std::any_of(described.begin(), described.end(), [&](const ItemDescriptor& d) {
      return d.item == k.item && d.kind == k.kind;
    });
    // Described entries were already copied with their own attribute flags. The rest are copied
    // with no flags.
    if (!is_described) copy(k.item, k.kind, 0);
  }
  // Before the node has an index the names wait for the tree (DriveTree::place).
  if (index() >= 0) apply_names(from.has_item(base_item::kName, kind::kBase));
  return copied;
}

// Sets the display name and its rank. A name held by the source drive ranks as Given,
// identification data overrides any rank, and a generated name is used only while the rank is
// still None.
void DriveNode::apply_names(bool source_named) {
  std::lock_guard lock(object_mutex());
  // Given applies only when the node really holds a name, since a refused copy leaves none.
  if (rank_ < NameRank::Given && source_named && has_item(base_item::kName, kind::kBase)) rank_ = NameRank::Given;

  if (auto id = get_bytes(1, kind::kIdnt)) {
    const std::u16string name = identification_name(*id);
    // An identification block that yields only blanks gives an empty name and leaves the current
    // name and rank alone.
    if (!name.empty()) {
      if (rank_ > NameRank::Generated) remove_item(base_item::kName, kind::kBase);
      set_text16(base_item::kName, kind::kBase, name);
      rank_ = NameRank::Identification;
    }
  }

  // A generated name uses index_, so it needs the index that place sets before it calls this.
  if (rank_ == NameRank::None) {
    std::string name;
    if (has_item(16, kind::kRcfs)) {
      name = format_message(msg::m45569, static_cast<int>(index_));
    } else {
      const uint32_t type = type_code();
      const auto cls = static_cast<uint16_t>(type & 0xFFFF);
      const auto knd = static_cast<uint16_t>(type >> 16);
      // Physical drives with a named device kind use the kind name, so a physical CD-ROM at index
      // 3 gets that name followed by 3. Every other drive uses its class name, including "Unknown"
      // for unlisted classes.
      const std::string_view what = cls == drive_class::kPhysicalDrive && is_known_device_kind(knd)
                                        ? device_kind_name(knd)
                                        : drive_class_name(cls);
      name = sformat("%.*s%d", static_cast<int>(what.size()), what.data(), static_cast<int>(index_));
    }
    set_text(base_item::kName, kind::kBase, name);
    rank_ = NameRank::Generated;
  }
}

// ---- DriveTree ----

Ref<DriveTree> DriveTree::create() { return Ref<DriveTree>::adopt(new DriveTree()); }

// The tree registers itself at once, so from_handle can find it before any drive is stamped with
// the handle.
DriveTree::DriveTree() : handle_(registry().next.fetch_add(1)) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.trees[handle_] = this;
}

DriveTree::~DriveTree() {
  // First thing: nobody may find the tree any more. from_handle holds the registry lock while it takes
  // its reference, so it cannot be half-way through with us.
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.trees.erase(handle_);
  }
  // Nodes that others still hold are no longer in any tree.
  for (auto& n : slots_)
    if (n) n->set_index(-1);
}

// Returns false when the count has already reached zero, so a tree that is being destroyed is
// never revived.
bool DriveTree::try_share() {
  std::lock_guard lock(object_mutex());
  if (ref_count() == 0) return false;  // a release is about to destroy the tree
  add_ref();
  return true;
}

// The registry lock keeps the destructor from erasing the entry while the reference is taken.
// adopt takes over the reference that try_share added instead of adding another.
Ref<DriveTree> DriveTree::from_handle(uint64_t handle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.trees.find(handle);
  if (it == r.trees.end() || !it->second->try_share()) return nullptr;
  return Ref<DriveTree>::adopt(it->second);
}

namespace {
// The hook is a plain function pointer held atomically, so it can be swapped while other threads
// run set or open_reader.
std::atomic<DriveTree::FirstReaderHook> g_first_reader_hook{nullptr};

void first_reader_attached(DriveNode& node, const Ref<Reader>& reader) {
  if (!reader) return;
  // The acquire load pairs with the exchange in set_first_reader_hook, so a newly set hook is seen
  // complete.
  if (auto hook = g_first_reader_hook.load(std::memory_order_acquire)) hook(node, *reader);
}
}  // namespace

// Returns the previous hook so that it can be put back.
DriveTree::FirstReaderHook DriveTree::set_first_reader_hook(FirstReaderHook hook) {
  return g_first_reader_hook.exchange(hook, std::memory_order_acq_rel);
}

// Returns null when the drive carries no handle, or when the tree is gone or being destroyed.
Ref<DriveTree> DriveTree::of(const ItemSource& drive) {
  auto h = drive.get_u64(drva_item::kTreeHandle, kind::kDrva);
  if (!h) return nullptr;
  return from_handle(*h);
}

bool DriveTree::stamp(Drive& drive) const { return drive.set_u64(drva_item::kTreeHandle, kind::kDrva, handle_); }

uint32_t DriveTree::count() const {
  std::lock_guard lock(object_mutex());
  return static_cast<uint32_t>(slots_.size());
}

// Takes no lock, because callers already hold the object lock. Negative, past-the-end and emptied
// slots all count as not occupied.
bool DriveTree::occupied(int64_t index) const {
  return index >= 0 && static_cast<uint64_t>(index) < slots_.size() && slots_[static_cast<size_t>(index)];
}

Ref<DriveNode> DriveTree::node(int32_t index) const {
  std::lock_guard lock(object_mutex());
  if (!occupied(index)) return nullptr;
  return slots_[static_cast<size_t>(index)];
}

Ref<Drive> DriveTree::get(int32_t index) const { return node(index); }

int32_t DriveTree::index_of(const Drive& drive) const {
  std::lock_guard lock(object_mutex());
  for (size_t i = 0; i < slots_.size(); ++i) {
    const auto& n = slots_[i];
    // A drive is found both as a node and as the drive a node wraps.
    if (n && (n.get() == &drive || n->wrapped().get() == &drive)) return static_cast<int32_t>(i);
  }
  return -1;
}

// A drive without kUnique is always accepted. A unique drive is refused when some node holds every
// item the drive describes and holds, apart from those drives_equal skips.
bool DriveTree::accepts(const Drive& drive) const {
  if ((drive.flags() & drive_flag::kUnique) == 0) return true;
  std::lock_guard lock(object_mutex());
  for (const auto& n : slots_)
    if (n && drives_equal(*n, drive)) return false;
  return true;
}

// `from` must be occupied and the object lock held. Duplicates are never added, so the link calls
// in place and merge_into can repeat safely.
void DriveTree::link(uint32_t from, uint32_t item, uint32_t to) {
  auto& n = slots_[from];
  auto list = get_indices(*n, item).value_or(std::vector<uint32_t>());
  if (contains(list, to)) return;
  list.push_back(to);
  n->set_bytes(item, kind::kDrva, encode_indices(list));
}

void DriveTree::unlink(uint32_t from, uint32_t item, uint32_t to) {
  if (!occupied(from)) return;
  auto& n = slots_[from];
  auto list = get_indices(*n, item);
  if (!list || !contains(*list, to)) return;
  std::erase(*list, to);
  // The parents list is kept even when empty because remove_locked cascades to a dependent drive
  // only when that list is present and empty.
  if (list->empty() && item != drva_item::kParents)
    n->remove_item(item, kind::kDrva);  // 16 stays, even empty: the drive is still placed
  else
    n->set_bytes(item, kind::kDrva, encode_indices(*list));
}

// Only trailing empty slots go, so indices below them do not change.
void DriveTree::trim() {
  while (!slots_.empty() && !slots_.back()) slots_.pop_back();
}

// Runs under the object lock. An index inside the slots replaces that slot without a uniqueness
// check. Any other index, including a negative one, appends only when accepts allows it, and
// returns -1 otherwise.
int32_t DriveTree::place(const Ref<Drive>& drive, int32_t index, Ref<DriveNode>& placed) {
  if (index >= 0 && static_cast<size_t>(index) < slots_.size()) {
    // Also removes the old occupant's dependents, but does not trim, so `index` stays inside the
    // slots.
    remove_locked(index, false);
  } else {
    if (!accepts(*drive)) return -1;
    index = static_cast<int32_t>(slots_.size());
    slots_.emplace_back();
  }
  const auto at = static_cast<uint32_t>(index);
  auto node = Ref<DriveNode>::adopt(new DriveNode(drive, handle_));
  node->set_index(index);
  slots_[at] = node;

  // Relations, recorded in both directions. Indices that name no drive are dropped.
  node->set_bytes(drva_item::kParents, kind::kDrva, {});
  // The given drive's own 'DRVA' lists are read as indices into this tree. Self-links and indices
  // with no drive are dropped.
  auto usable = [&](uint32_t i) { return i != at && occupied(i); };
  for (uint32_t p : get_indices(*drive, drva_item::kParents).value_or(std::vector<uint32_t>())) {
    if (!usable(p)) continue;
    link(at, drva_item::kParents, p);
    link(p, drva_item::kChildren, at);
  }
  for (uint32_t c : get_indices(*drive, drva_item::kChildren).value_or(std::vector<uint32_t>())) {
    if (!usable(c)) continue;
    link(at, drva_item::kChildren, c);
    link(c, drva_item::kParents, at);
  }
  for (uint32_t e : get_indices(*drive, drva_item::kEquals).value_or(std::vector<uint32_t>())) {
    if (!usable(e)) continue;
    link(at, drva_item::kEquals, e);
    link(e, drva_item::kEquals, at);
  }

  // Runs after set_index, because a generated name needs the index.
  node->apply_names(drive->has_item(base_item::kName, kind::kBase));
  trim();  // a replacement may have removed dependents at the end
  placed = std::move(node);
  return index;
}

// A null drive removes the slot and returns -1. Otherwise the result is the drive's final index
// after any merge, or -1.
int32_t DriveTree::set(const Ref<Drive>& drive, int32_t index) {
  if (!drive) {
    remove(index);
    return -1;
  }
  Ref<DriveNode> node;
  {
    std::lock_guard lock(object_mutex());
    index = place(drive, index, node);
    if (index < 0) return -1;
  }

  // Open the drive without the tree's lock: its factory may call back into the tree.
  const uint32_t flags = node->flags();
  // Removable media and safe mode skip the first open.
  if ((flags & drive_flag::kNoAutoOpen) == 0 && !safe_mode()) {
    // A dependent drive whose creator already opened it (a byte-range drive checks that its reader can
    // be made) is reopened, so that the node's reader is made afresh for the node.
    const bool reopen =
        (flags & drive_flag::kDependent) != 0 && (drive->cached_reader(false) || drive->cached_reader(true));
    // For a dependent drive the creator already opened, Reopen is used. When a reader existed but
    // none can be made, this marks the size -1.
    Ref<Reader> first = node->reader(reopen ? ReaderKind::Reopen : ReaderKind::ReadOnly);
    // No reader could be made, so the node's size becomes -1.
    if (!first) node->attach_reader(nullptr);
    first_reader_attached(*node, first);
  }

  std::lock_guard lock(object_mutex());
  // Another thread may have replaced or removed the slot while the lock was released.
  if (!occupied(index) || slots_[static_cast<size_t>(index)] != node) {
    // Replaced or removed by another thread meanwhile: wherever it went, it is not here.
    const int32_t now = index_of(*node);
    return now >= 0 ? resolve_equals(now) : -1;
  }
  return resolve_equals(index);
}

// The hook runs only when this call made the node's first reader.
Ref<Reader> DriveTree::open_reader(int32_t index, bool writable) {
  Ref<DriveNode> n = node(index);
  if (!n) return nullptr;
  const bool had_reader = n->cached_reader(false) || n->cached_reader(true);
  Ref<Reader> r = n->reader(writable ? ReaderKind::Writable : ReaderKind::ReadOnly);
  if (!had_reader) first_reader_attached(*n, r);
  return r;
}

// Needs the object lock, with both slots occupied and different. Moves the merged node's parent,
// child and equal links to the survivor, then removes the merged node without trimming.
void DriveTree::merge_into(uint32_t merged, uint32_t survivor) {
  Ref<DriveNode> m = slots_[merged];
  Ref<DriveNode> s = slots_[survivor];
  // Carries over only the flag bits that kMergeTakenOver selects.
  s->set_flags(s->flags() | (m->flags() & drive_flag::kMergeTakenOver));

  const auto parents = get_indices(*m, drva_item::kParents).value_or(std::vector<uint32_t>());
  const auto children = get_indices(*m, drva_item::kChildren).value_or(std::vector<uint32_t>());
  const auto equals = get_indices(*m, drva_item::kEquals).value_or(std::vector<uint32_t>());
  // Each link to the merged node is cut first. A link pointing at the survivor itself or at an
  // empty slot is dropped instead of moved.
  for (uint32_t p : parents) {
    unlink(p, drva_item::kChildren, merged);
    if (p == survivor || !occupied(p)) continue;
    link(survivor, drva_item::kParents, p);
    link(p, drva_item::kChildren, survivor);
  }
  for (uint32_t c : children) {
    unlink(c, drva_item::kParents, merged);
    if (c == survivor || !occupied(c)) continue;
    link(survivor, drva_item::kChildren, c);
    link(c, drva_item::kParents, survivor);
  }
  for (uint32_t e : equals) {
    unlink(e, drva_item::kEquals, merged);
    if (e == survivor || !occupied(e)) continue;
    link(survivor, drva_item::kEquals, e);
    link(e, drva_item::kEquals, survivor);
  }
  // The merged drive keeps no relations, so removing it takes nothing else with it.
  m->set_bytes(drva_item::kParents, kind::kDrva, {});
  m->remove_item(drva_item::kChildren, kind::kDrva);
  m->remove_item(drva_item::kEquals, kind::kDrva);

  const NameRank ms = m->name_rank();
  // The survivor takes the merged node's name only when the merged name ranks higher.
  if (s->name_rank() < ms) {
    s->remove_item(base_item::kName, kind::kBase);
    if (auto name = m->get_text16(base_item::kName, kind::kBase)) s->set_text16(base_item::kName, kind::kBase, *name);
    s->set_rank(ms);
  }
  remove_locked(static_cast<int32_t>(merged), false);
}

// Repeats until no merge happens. If the current node is mergeable it goes into its first usable
// equal and the walk continues there. Otherwise a mergeable equal goes into it. Each merge removes
// one node, so the loop ends. Example: mergeable node 5 with equals {2} returns 2.
int32_t DriveTree::resolve_equals(int32_t index) {
  std::lock_guard lock(object_mutex());
  int32_t current = index;
  for (;;) {
    if (!occupied(current)) return -1;
    const auto at = static_cast<uint32_t>(current);
    bool merged = false;
    for (uint32_t e : get_indices(*slots_[at], drva_item::kEquals).value_or(std::vector<uint32_t>())) {
      if (e == at || !occupied(e)) continue;
      if (slots_[at]->flags() & drive_flag::kMergeable) {
        merge_into(at, e);
        current = static_cast<int32_t>(e);
        merged = true;
        break;
      }
      if (slots_[e]->flags() & drive_flag::kMergeable) {
        merge_into(e, at);
        merged = true;
        break;
      }
    }
    if (!merged) break;
  }
  // Merges remove slots without trimming, so trailing empty slots are trimmed here.
  trim();
  return current;
}

// Works through a list instead of recursing. A slot queued twice, or already emptied, is skipped
// by the occupied check.
void DriveTree::remove_locked(int32_t index, bool trim_after) {
  std::vector<uint32_t> work{static_cast<uint32_t>(index)};
  while (!work.empty()) {
    const uint32_t at = work.back();
    work.pop_back();
    if (!occupied(at)) continue;
    Ref<DriveNode> n = std::move(slots_[at]);
    const auto parents = get_indices(*n, drva_item::kParents).value_or(std::vector<uint32_t>());
    const auto children = get_indices(*n, drva_item::kChildren).value_or(std::vector<uint32_t>());
    const auto equals = get_indices(*n, drva_item::kEquals).value_or(std::vector<uint32_t>());
    for (uint32_t p : parents) unlink(p, drva_item::kChildren, at);
    for (uint32_t e : equals) unlink(e, drva_item::kEquals, at);
    for (uint32_t c : children) unlink(c, drva_item::kParents, at);
    // A node that left the tree keeps no indices: they may name other drives later, and a reader
    // factory that reopens it must not find a stranger as its parent.
    n->remove_item(drva_item::kParents, kind::kDrva);
    n->remove_item(drva_item::kChildren, kind::kDrva);
    n->remove_item(drva_item::kEquals, kind::kDrva);
    n->set_index(-1);
    // Children were unlinked above, so a dependent child whose only parent was `at` now holds an
    // empty list. For example, removing 1 also removes dependent partition 4 whose only parent was
    // 1.
    for (uint32_t c : children) {
      if (!occupied(c)) continue;
      const auto& child = slots_[c];
      if ((child->flags() & drive_flag::kDependent) == 0) continue;
      const auto left = get_indices(*child, drva_item::kParents);
      if (left && left->empty()) work.push_back(c);
    }
    // `n` is released here; holders outside the tree keep the node alive.
  }
  if (trim_after) trim();
}

// Returns false when the slot is empty. Otherwise removes the drive with its dependents and trims
// trailing empty slots.
bool DriveTree::remove(int32_t index) {
  std::lock_guard lock(object_mutex());
  if (!occupied(index)) return false;
  remove_locked(index, true);
  return true;
}

}  // namespace quorvan
