// Byte-range drives and empty-space drives.
//
// A byte-range drive is a drive whose bytes are a stretch of another drive of a `DriveTree` (the
// partitions rebuilt from scan results are such drives). It carries:
//   (1,'BASE')   the caller's flags | 0x102: dependent (removed with its parent) and "items taken"
//   (2,'BASE')   class 32 (Partition), kind 0xFFFF
//   (32,'BASE')  the caller's display name
//   (1,'DRVA')   the tree handle (DriveTree::stamp), so that its reader can open before it is placed
//   (16,'DRVA')  its one parent index (only when the caller gives one; without it no reader is made)
//   (2,'PART')   the signed 64-bit offset of the range inside the parent
//   (1,'PART')   the signed 64-bit size of the range; also the drive's size (1,'SIZE')
// and publishes descriptors for all of them but the flags and the tree handle, so a tree node that
// copies the drive carries the range with it.
//
// Its reader (`range_reader_factory`) is an extent-mapped reader (storage/extent_reader.h) over the
// parent's reader with one plain extent [offset, offset + size). When the range drive holds (2,'CTRL'),
// the offset is shifted by the parent drive's (1,'BLDM') "Offset of Logical Disk" (0 when absent). The
// RAID items (0,'RAID') block size (0x10000 when absent) and (1,'RAID') block order (0 when absent) are
// read but not applied: a range has one parent. A range of size 0 is a zero-length extent and reads
// nothing; it is not stretched to the end of its parent.
//
// An empty-space drive has a size and reads as zeros. Its reader refuses to be writable (there is
// nothing underneath to write to).
//
// Thread rules: the factories may be called from any thread (the drive serialises reader creation); the
// range factory calls back into the tree through `open_reader`, which the tree allows without its lock
// held. The readers are safe to share like every reader.
//
// Lifetime rules: a range reader holds the parent's reader, and through it the parent drive, for as long
// as it lives; the tree removes a range drive with its parent (flag 0x100).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/drive.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan {

class DriveTree;

// The items of kind 'PART' and 'BLDM' this file reads and writes.
namespace part_item {
inline constexpr uint32_t kSize = 1;    // signed 64-bit size of the range
inline constexpr uint32_t kOffset = 2;  // signed 64-bit offset of the range inside its parent
}  // namespace part_item
namespace bldm_item {
inline constexpr uint32_t kLogicalDiskOffset = 1;  // signed 64-bit "Offset of Logical Disk"
}  // namespace bldm_item
namespace ctrl_item {
inline constexpr uint32_t kCreatedByUser = 2;  // present on drives the user made or may change
}  // namespace ctrl_item
namespace raid_item {
inline constexpr uint32_t kBlockSize = 0;   // 64-bit (32-bit accepted) block size
inline constexpr uint32_t kBlockOrder = 1;  // 32-bit: 0 standard, 1 continuous
}  // namespace raid_item

inline constexpr uint32_t kRangeDriveTypeCode = make_type_code(drive_class::kPartition, device_kind::kUnknown);
inline constexpr uint32_t kRangeDriveFlags = drive_flag::kDependent | drive_flag::kItemsTaken;  // 0x102
inline constexpr uint32_t kEmptySpaceFlags = drive_flag::kItemsTaken;                           // 0x2
inline constexpr uint32_t kDefaultRaidBlockSize = 0x10000;

// What the range factory reads from a range drive's items (steps before it opens the parent).
struct RangeLayout {
  uint64_t tree_handle = 0;
  int32_t parent = -1;
  int64_t offset = 0;  // as stored; the 'BLDM' shift is applied when the parent is opened
  int64_t size = 0;
  bool has_ctrl = false;
  uint64_t raid_block_size = kDefaultRaidBlockSize;
  uint32_t raid_block_order = 0;
};

// nullopt when the tree handle or the parent list is missing, the parent list does not hold exactly one
// index, either 'PART' item is missing (or not 8 bytes), or the offset or size is negative or the range
// end overflows.
std::optional<RangeLayout> read_range_layout(const Drive& drive);

// The reader factory of byte-range drives: null when the layout cannot be read, the tree is gone, the
// parent's reader cannot be opened, or the 'BLDM' shift leaves a negative offset.
Ref<Reader> range_reader_factory(Drive& drive, bool writable);

// Creates a byte-range drive over `parent_index` of `tree` (see the header comment). The drive is
// returned only when its read-only reader can be made; the caller then places it with
// `tree.set(drive, -1)` and may attach further items. Null otherwise.
Ref<Drive> create_range_drive(const DriveTree& tree, int32_t parent_index, int64_t offset, int64_t size,
                              std::string_view name, uint32_t flags);

// The reader factory of empty-space drives: size from (1,'PART'); a read-only reader of zeros.
Ref<Reader> empty_space_reader_factory(Drive& drive, bool writable);

// Creates an empty-space drive: class 32, kind 0xFFFF, flags | 0x2, the name, the size as (1,'PART') and
// as the drive's size. A size <= 0 gives a drive whose reader is empty. Null when no reader can be made.
Ref<Drive> create_empty_space(int64_t size, uint32_t flags, std::string_view name);

// The reader of an empty-space drive: size() is max(size, 0); every read is zero-filled after the
// common cut.
class EmptySpaceReader : public Reader {
 public:
  EmptySpaceReader(Drive* drive, int64_t size);
  int64_t size() const override { return size_; }

 protected:
  ~EmptySpaceReader() override;
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t raw_write(const void* buffer, int64_t position, uint32_t size) override;

 private:
  const int64_t size_;
};

}  // namespace quorvan
