// The drive tree: every drive the system knows (the disks found by enumeration, image files, byte-range
// drives, partitions rebuilt from a scan) in one indexed list, with each drive's parents, children and
// equal drives (the same device reached by another route).
//
// Slots and indices. The tree is a growable array of slots; a slot holds one `DriveNode` or is empty. A
// drive's index is its slot number and never changes while the drive is in the tree: removal empties the
// slot, and only empty slots at the end are trimmed (so an index can be handed out again after the tail
// was trimmed). `count()` counts the slots, empty ones included.
//
// Nodes. `set` never stores the caller's drive itself: it wraps it in a `DriveNode`, which is a `Drive`
// of its own. The node copies the given drive's items and descriptors, keeps a reference to the given
// drive (`wrapped()`), keeps its reader factory and caches its own readers. The factory is therefore
// called with the NODE as its drive argument: a factory must work from the drive's items (and from what
// it captured), never downcast the drive it is given. A factory that needs the drive it was created for
// can reach it through `DriveNode::wrapped()` (dynamic_cast the Drive& to DriveNode first).
//
// Relation items (kind 'DRVA'), kept on every node:
//   1   the tree handle: a 64-bit process-unique number of the tree (8 bytes, little-endian). It is not a
//       pointer: `DriveTree::from_handle` / `DriveTree::of` turn it back into a counted reference to the
//       tree, or null once the tree is gone. Numbers are never reused in a process.
//   2   reserved for the tree; not written, never compared
//   16  parent indices: array of 32-bit little-endian indices; empty for a top-level drive. A node always
//       has it; a drive without it has not been placed.
//   17  child indices (present when there is at least one)
//   18  indices of equal drives (present when there is at least one)
// A drive given to `set` may carry 16, 17 and 18 (a partition names its disk as parent, a mount point its
// device as equal): the node records each relation in both directions. Indices of empty slots, of slots
// beyond the end and of the node itself are dropped.
//
// A byte-range drive must be able to open its reader BEFORE it is placed (its creator checks that a
// reader can be made): its creator writes the tree handle with `DriveTree::stamp(drive)` and the parent
// list itself, then calls `open_reader(parent, writable)` on `DriveTree::of(drive)` from its factory.
//
// Thread rules.
// - Every operation of `DriveTree` takes the tree's own (recursive) lock, so single operations are safe
//   from any thread. A sequence (look an index up, then use it) is atomic only under the data manager's
//   lock (storage/data_manager.h), which the workers that add or look up drives take.
// - The tree never opens a reader while holding its lock: `set` places the node under the lock, opens it
//   without the lock, then merges equal drives under the lock again; `open_reader` looks the node up
//   under the lock and asks it for the reader without. So a reader factory may call back into the tree
//   (the range reader opens its parent through `open_reader`) from any thread.
// - The relation items of a node are written only under the tree's lock; reading them from a node
//   outside that lock gives a consistent value of each single item.
//
// Lifetime rules.
// - `DriveTree` is reference-counted (storage/object.h); create it with `DriveTree::create()`. The tree
//   holds one reference to each node; the node does not hold its tree (only the handle), so releasing
//   the last reference to the tree releases its nodes.
// - Nodes live while referenced: views, file systems and readers may keep a node after it left the tree
//   (its `index()` is then -1 and `DriveTree::of` may answer null).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/drive.h"
#include "storage/fourcc.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan {

// The items of kind 'DRVA'.
namespace drva_item {
inline constexpr uint32_t kTreeHandle = 1;
inline constexpr uint32_t kReserved = 2;
inline constexpr uint32_t kParents = 16;
inline constexpr uint32_t kChildren = 17;
inline constexpr uint32_t kEquals = 18;
}  // namespace drva_item

// Drive flags with a meaning in the tree, beside those of storage/drive.h.
namespace drive_flag {
// The bits a drive that survives a merge takes over from the drive merged into it.
inline constexpr uint32_t kMergeTakenOver = 0x170002;
}  // namespace drive_flag

// How a node got its display name; a better-ranked name wins when equal drives are merged.
enum class NameRank : uint8_t {
  None = 0,            // no name
  Generated = 1,       // "Recognized%d", "%s%d"
  Given = 2,           // given by the drive's creator
  Identification = 3,  // built from the device identification (1,'IDNT')
};

// Arrays of 32-bit indices as stored in 'DRVA' 16, 17, 18 (a trailing partial entry is ignored).
std::vector<uint32_t> decode_indices(std::span<const std::byte> bytes);
std::vector<std::byte> encode_indices(std::span<const uint32_t> indices);
// The index list of a 'DRVA' item; nullopt when the item is absent.
std::optional<std::vector<uint32_t>> get_indices(const ItemSource& drive, uint32_t drva_item);

// Equality of drives: walks `b`'s descriptors, skipping (1,'BASE'), (1,'SIZE') and 'DRVA' 1, 2, 16, 17,
// 18; every other described item `b` holds must be in `a` with the same bytes.
bool drives_equal(const ItemSource& a, const Drive& b);

// The name made of a device identification (1,'IDNT', 144 bytes: vendor at 0 (32 bytes), product at 32
// (64), firmware at 96 (16), serial at 112 (32); ANSI texts, zero-padded): vendor, product and firmware
// joined by blanks, runs of blanks and tabs collapsed, leading and trailing blanks removed. A short item
// gives the fields it holds (each field is cut at the item's end). Empty when the three texts are empty.
std::u16string identification_name(std::span<const std::byte> identification);

class DriveTree;

// A drive as the tree keeps it (see the header comment).
class DriveNode : public Drive {
 public:
  // The slot of the node; -1 once it left the tree.
  int32_t index() const;
  NameRank name_rank() const;
  // The drive given to `set`.
  const Ref<Drive>& wrapped() const { return wrapped_; }
  // The handle of the tree the node was made for (0 never).
  uint64_t tree_handle() const { return tree_handle_; }

  // Copies `from`'s items into the node (replacing what it holds, relations and the tree handle
  // excepted) and applies the naming rules. Use it, not set_item, to attach a batch of items to a
  // placed drive whose name may change (an identification, a recognized file system). Returns the number
  // of items copied.
  size_t take_over_items(const Drive& from);

 protected:
  ~DriveNode() override;

 private:
  friend class DriveTree;
  DriveNode(const Ref<Drive>& given, uint64_t tree_handle);

  // The naming rules after items were taken over; `source_named`: what was taken over held a name.
  void apply_names(bool source_named);
  void set_index(int32_t index);
  void set_rank(NameRank rank);

  Ref<Drive> wrapped_;
  const uint64_t tree_handle_;
  int32_t index_ = -1;              // guarded by the object lock
  NameRank rank_ = NameRank::None;  // guarded by the object lock
};

class DriveTree : public Object {
 public:
  static Ref<DriveTree> create();

  // The number of slots, empty ones included.
  virtual uint32_t count() const;
  // The drive in the slot (a DriveNode), or null for an empty slot or an index out of range.
  virtual Ref<Drive> get(int32_t index) const;
  // Places a drive.
  // - `drive` null: removes the drive at `index` (see `remove`); returns -1.
  // - 0 <= index < count(): the drive there is removed (without trimming) and the new one takes the
  //   slot, whether or not `accepts` would take it.
  // - otherwise (-1 or beyond the end): when `accepts(drive)`, the drive is appended as a new last slot.
  // The drive is wrapped in a node that takes over its items and relations; unless the drive's flag 0x1
  // is set or safe mode is on, the node is opened at once (a dependent drive that already had a reader
  // when it was given is reopened, query 18; any other gets its read-only reader, query 16); a node that
  // cannot be opened stays with size -1. Returns `resolve_equals` of the slot: the index under which the
  // drive finally lives (a merge may move it into an equal drive), or -1 when nothing was placed.
  virtual int32_t set(const Ref<Drive>& drive, int32_t index);
  // The node's reader (writable: query 17, else 16), opened on first use; null for an empty slot or when
  // no reader can be made. The tree's lock is not held while the reader opens.
  virtual Ref<Reader> open_reader(int32_t index, bool writable);
  // False when the drive has flag 0x800 and is equal (drives_equal(node, drive)) to a drive in the tree.
  virtual bool accepts(const Drive& drive) const;
  // Merges the drive at `index` with its equal drives: when the drive has flag 0x400 it is merged into
  // an equal one (which takes over its bits 0x170002, its relations and, when its own name ranks lower,
  // its name) and removed; else an equal drive with 0x400 is merged into this one. Repeats until no merge
  // is possible. Returns the index of the surviving drive (-1 for an empty slot).
  virtual int32_t resolve_equals(int32_t index);
  // Empties the slot, unlinks the drive from its relations, removes each child with flag 0x100 whose
  // parent list became empty (recursively), then trims empty slots at the end. False for an empty slot.
  virtual bool remove(int32_t index);

  // The node in the slot, or null.
  Ref<DriveNode> node(int32_t index) const;
  // The index of a node of this tree (or of the drive it wraps); -1 when it is not in the tree.
  int32_t index_of(const Drive& drive) const;

  // The tree handle written as 'DRVA' item 1.
  uint64_t handle() const { return handle_; }
  // Writes this tree's handle into a drive that is not placed yet (a byte-range drive before its reader
  // opens). True when written.
  bool stamp(Drive& drive) const;
  // The live tree with that handle, or null.
  static Ref<DriveTree> from_handle(uint64_t handle);
  // The live tree named by a drive's 'DRVA' item 1, or null.
  static Ref<DriveTree> of(const ItemSource& drive);

  // Called when a node of any tree gets its first reader: by `set` when it opens the node, and by
  // `open_reader` when that call made the node's first reader. Layers above storage use it to look at
  // a drive as soon as it can be read (the file-system layer detects what the drive holds). Runs on
  // the thread that opened the reader, without the tree's lock. One hook per process, set at start-up;
  // returns the previous hook (null: none).
  using FirstReaderHook = void (*)(DriveNode& node, Reader& reader);
  static FirstReaderHook set_first_reader_hook(FirstReaderHook hook);

 protected:
  DriveTree();
  ~DriveTree() override;

 private:
  // All called with the tree's lock held.
  int32_t place(const Ref<Drive>& drive, int32_t index, Ref<DriveNode>& placed);
  void remove_locked(int32_t index, bool trim);
  void link(uint32_t from, uint32_t drva_item, uint32_t to);
  void unlink(uint32_t from, uint32_t drva_item, uint32_t to);
  void merge_into(uint32_t merged, uint32_t survivor);
  void trim();
  bool occupied(int64_t index) const;
  bool try_share();  // add_ref unless the count already fell to zero

  const uint64_t handle_;
  std::vector<Ref<DriveNode>> slots_;  // guarded by the object lock
};

}  // namespace quorvan
