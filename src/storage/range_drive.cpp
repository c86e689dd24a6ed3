/*
 * Builds drives that stand for a stretch of a parent drive, and drives of empty space, together
 * with the reader factories those drives use. A range drive keeps its tree handle, single parent
 * index, offset and size as items. Each time a reader is made, read_range_layout reads these items
 * back. range_reader_factory then opens the parent's reader through the tree and maps the stretch
 * onto it with a one-extent map. Empty-space drives read as zeros and refuse writes. Both creators
 * publish their items and return null when no read-only reader can be attached.
 */
#include "storage/range_drive.h"

#include <cstring>
#include <limits>
#include <utility>

#include "storage/drive_tree.h"
#include "storage/extent_reader.h"

namespace quorvan {

// Gives nullopt unless the drive holds a tree handle, exactly one parent, and offset and size
// items. The RAID block size is read as a 64-bit item first and as a 32-bit item otherwise; with
// neither, it is not set here.
std::optional<RangeLayout> read_range_layout(const Drive& drive) {
  RangeLayout layout;
  const auto handle = drive.get_u64(drva_item::kTreeHandle, kind::kDrva);
  const auto parents = get_indices(drive, drva_item::kParents);
  if (!handle || !parents || parents->size() != 1) return std::nullopt;
  layout.tree_handle = *handle;
  layout.parent = static_cast<int32_t>((*parents)[0]);

  const auto offset = drive.get_i64(part_item::kOffset, kind::kPart);
  const auto size = drive.get_i64(part_item::kSize, kind::kPart);
  if (!offset || !size) return std::nullopt;
  // Negative values and a range whose end does not fit in 64 bits describe no stretch of a drive.
  if (*offset < 0 || *size < 0 || *size > std::numeric_limits<int64_t>::max() - *offset) return std::nullopt;
  layout.offset = *offset;
  layout.size = *size;

  layout.has_ctrl = drive.has_item(ctrl_item::kCreatedByUser, kind::kCtrl);
  if (auto v = drive.get_u64(raid_item::kBlockSize, kind::kRaid))
    layout.raid_block_size = *v;
  else if (auto v32 = drive.get_u32(raid_item::kBlockSize, kind::kRaid))
    layout.raid_block_size = *v32;
  layout.raid_block_order = drive.get_u32(raid_item::kBlockOrder, kind::kRaid).value_or(0);
  return layout;
}

// Returns null at the first step that fails: layout, tree, parent drive, parent reader or extent
// map.
Ref<Reader> range_reader_factory(Drive& drive, bool writable) {
  const auto layout = read_range_layout(drive);
  if (!layout) return nullptr;
  const Ref<DriveTree> tree = DriveTree::from_handle(layout->tree_handle);
  if (!tree) return nullptr;
  const Ref<Drive> parent = tree->get(layout->parent);
  if (!parent) return nullptr;
  Ref<Reader> base = tree->open_reader(layout->parent, writable);
  if (!base) return nullptr;

  int64_t offset = layout->offset;
  // With the CTRL item present, the parent's logical disk offset shifts the start. Both checks
  // keep offset plus shift and offset plus size inside int64. For example, offset 100 with shift
  // -200 is refused rather than giving a start of -100.
  if (layout->has_ctrl) {
    const int64_t shift = parent->get_i64(bldm_item::kLogicalDiskOffset, kind::kBldm).value_or(0);
    if ((shift > 0 && offset > std::numeric_limits<int64_t>::max() - shift) || (shift < 0 && offset < -shift))
      return nullptr;
    offset += shift;
    if (layout->size > std::numeric_limits<int64_t>::max() - offset) return nullptr;
  }

  ExtentMap map;
  if (!map.append_plain(offset, layout->size)) return nullptr;
  return ExtentReader::create(&drive, writable, std::move(base), std::move(map), layout->size);
}

Ref<Drive> create_range_drive(const DriveTree& tree, int32_t parent_index, int64_t offset, int64_t size,
                              std::string_view name, uint32_t flags) {
  auto drive =
      make_ref<Drive>(flags | kRangeDriveFlags, ReaderFactory(range_reader_factory), kRangeDriveTypeCode, name);
  tree.stamp(*drive);
  // Without a parents item, read_range_layout finds no single parent, so no range reader can be
  // made for the drive.
  if (parent_index != -1) {
    const uint32_t parent = static_cast<uint32_t>(parent_index);
    drive->set_bytes(drva_item::kParents, kind::kDrva, encode_indices({&parent, 1}));
  }
  drive->set_u64(part_item::kOffset, kind::kPart, static_cast<uint64_t>(offset));
  drive->set_u64(part_item::kSize, kind::kPart, static_cast<uint64_t>(size));
  // set_item refuses the size; a new drive's size is -1, so the raise path takes any positive size. A
  // size of 0 stays -1 here and becomes 0 when the reader below is attached.
  const auto size_bytes = encode_u64(static_cast<uint64_t>(size));
  drive->update_item(size_item::kSize, kind::kSize, size_bytes.data(), size_bytes.size());

  const ItemDescriptor published[] = {
      {base_item::kTypeCode, kind::kBase, 0}, {base_item::kName, kind::kBase, 0},   {size_item::kSize, kind::kSize, 4},
      {drva_item::kParents, kind::kDrva, 0},  {part_item::kOffset, kind::kPart, 0}, {part_item::kSize, kind::kPart, 0},
  };
  drive->set_descriptors(published);

  // Attaching the reader runs range_reader_factory on the items just set, so a layout it rejects
  // makes the creator return null.
  if (!drive->reader(ReaderKind::ReadOnly)) return nullptr;
  return drive;
}

// ---- empty space ----

EmptySpaceReader::EmptySpaceReader(Drive* drive, int64_t size) : Reader(drive, false), size_(size > 0 ? size : 0) {}

EmptySpaceReader::~EmptySpaceReader() = default;

// The offset is ignored: every read fills the whole buffer with zeros and reports the full count.
uint32_t EmptySpaceReader::raw_read(void* buffer, int64_t, uint32_t size) {
  std::memset(buffer, 0, size);
  set_last_error(error_code::kNone);
  return size;
}

uint32_t EmptySpaceReader::raw_write(const void*, int64_t, uint32_t) {
  set_last_error(error_code::kAccessDenied);
  return 0;
}

// Only read-only readers are made. The size comes from the part size item, 0 when absent; the
// constructor turns negative sizes into 0.
Ref<Reader> empty_space_reader_factory(Drive& drive, bool writable) {
  if (writable) return nullptr;
  const int64_t size = drive.get_i64(part_item::kSize, kind::kPart).value_or(0);
  return make_valid<EmptySpaceReader>(&drive, size);
}

// Unlike a range drive, it has no parent or offset items; the size is stored both as the part item
// and through update_item.
Ref<Drive> create_empty_space(int64_t size, uint32_t flags, std::string_view name) {
  auto drive =
      make_ref<Drive>(flags | kEmptySpaceFlags, ReaderFactory(empty_space_reader_factory), kRangeDriveTypeCode, name);
  drive->set_u64(part_item::kSize, kind::kPart, static_cast<uint64_t>(size));
  const auto size_bytes = encode_u64(static_cast<uint64_t>(size));
  drive->update_item(size_item::kSize, kind::kSize, size_bytes.data(), size_bytes.size());
  const ItemDescriptor published[] = {
      {base_item::kTypeCode, kind::kBase, 0},
      {base_item::kName, kind::kBase, 0},
      {size_item::kSize, kind::kSize, 4},
      {part_item::kSize, kind::kPart, 0},
  };
  drive->set_descriptors(published);
  if (!drive->reader(ReaderKind::ReadOnly)) return nullptr;
  return drive;
}

}  // namespace quorvan
