#include "storage/disk_partitions.h"

#include <cctype>
#include <filesystem>

#include "core/event_log.h"
#include "core/messages.h"
#include "storage/os/sysfs.h"
#include "storage/range_drive.h"

namespace quorvan {

std::string partition_drive_name(std::string_view disk_name, uint32_t number) {
  std::string name(disk_name);
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name += 'p';
  return name + std::to_string(number);
}

std::optional<PartitionTable> read_drive_partition_table(DriveTree& tree, int32_t index,
                                                         std::vector<std::string>* problems) {
  const Ref<Drive> disk = tree.get(index);
  if (!disk) return std::nullopt;
  Ref<Reader> reader = tree.open_reader(index, false);
  if (!reader) return std::nullopt;
  const int64_t size = reader->size() >= 0 ? reader->size() : disk->size();
  const uint32_t sector_size = disk->get_u32(size_item::kSectorSize, kind::kSize).value_or(0);
  const DiskBytes read = [&](uint64_t offset, std::span<std::byte> out) {
    size_t done = 0;
    while (done < out.size()) {
      const auto chunk = static_cast<uint32_t>(std::min<size_t>(out.size() - done, 1u << 20));
      const uint32_t got = reader->read(out.data() + done, static_cast<int64_t>(offset + done), chunk);
      if (got == 0) return false;
      done += got;
    }
    return true;
  };
  return read_partition_table(read, size > 0 ? static_cast<uint64_t>(size) : 0, sector_size, problems);
}

namespace {

std::string canonical(const std::string& path) {
  std::error_code ec;
  const auto c = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : c.string();
}

// The file a drive reads: its own path, or the file behind a loop device.
std::string backing_of(const Drive& d) {
  const std::string path = d.path();
  if (path.empty()) return {};
  if (auto file = sysfs::loop_backing_file(path)) return canonical(*file);
  return canonical(path);
}

// The partitions the system gives for the same bytes: partitions of another disk of the tree that reads the
// same file as the disk at `index` (an image file attached as a loop device with partition scanning).
std::vector<int32_t> system_partitions_of_same_disk(const DriveTree& tree, int32_t index) {
  std::vector<int32_t> out;
  const Ref<Drive> disk = tree.get(index);
  const std::string ours = disk ? backing_of(*disk) : std::string();
  if (ours.empty()) return out;
  for (uint32_t i = 0; i < tree.count(); ++i) {
    const Ref<Drive> other = tree.get(static_cast<int32_t>(i));
    if (!other || static_cast<int32_t>(i) == index || other->drive_class() == drive_class::kPartition) continue;
    if (backing_of(*other) != ours) continue;
    for (uint32_t c : get_indices(*other, drva_item::kChildren).value_or(std::vector<uint32_t>())) {
      const Ref<Drive> child = tree.get(static_cast<int32_t>(c));
      if (child && child->drive_class() == drive_class::kPartition) out.push_back(static_cast<int32_t>(c));
    }
  }
  return out;
}

}  // namespace

DiskPartitions add_table_partitions(DriveTree& tree, int32_t index) {
  DiskPartitions result;
  const Ref<Drive> disk = tree.get(index);
  if (!disk || disk->drive_class() == drive_class::kPartition) return result;
  if (const auto children = get_indices(*disk, drva_item::kChildren); children && !children->empty()) return result;

  std::vector<std::string> problems;
  result.table = read_drive_partition_table(tree, index, &problems);
  const std::string disk_name = disk->path().empty() ? disk->display_name() : disk->path();
  for (const auto& p : problems)
    log_event(logflag::kWarning | logflag::kPartition, "%s", format_message(msg::m49317, disk_name.c_str(), p.c_str()).c_str());
  if (!result.table) return result;

  const PartitionTable& table = *result.table;
  const auto system_partitions = system_partitions_of_same_disk(tree, index);
  // The partitions are found the way the system's own are, and flagged so: their file systems are detected
  // as soon as they are placed.
  for (const TablePartition& p : table.partitions) {
    if (p.size == 0) continue;
    Ref<Drive> part = create_range_drive(tree, index, static_cast<int64_t>(p.offset), static_cast<int64_t>(p.size),
                                         partition_drive_name(disk_name, p.number), drive_flag::kEnumerated);
    if (!part) continue;
    part->set_u32(base_item::kTypeCode, kind::kBase, make_type_code(drive_class::kPartition, disk->device_kind()));
    part->set_u64(part_item::kNumber, kind::kPart, p.number);
    part->add_descriptor({part_item::kNumber, kind::kPart, 0});
    part->set_u32(part_item::kScheme, kind::kPart, p.bsd_type ? kBsdScheme : static_cast<uint32_t>(table.scheme));
    part->add_descriptor({part_item::kScheme, kind::kPart, 0});
    if (p.bsd_type) {
      part->set_u32(part_item::kBsdType, kind::kPart, *p.bsd_type);
      part->add_descriptor({part_item::kBsdType, kind::kPart, 0});
    } else if (table.scheme == PartitionScheme::Mbr) {
      part->set_u32(part_item::kMbrType, kind::kPart, p.mbr_type);
      part->add_descriptor({part_item::kMbrType, kind::kPart, 0});
    } else {
      part->set_bytes(part_item::kGptType, kind::kPart, std::as_bytes(std::span(p.type_guid)));
      part->add_descriptor({part_item::kGptType, kind::kPart, 0});
      if (!p.name.empty()) {
        part->set_text16(part_item::kGptName, kind::kPart, p.name);
        part->add_descriptor({part_item::kGptName, kind::kPart, 0});
      }
    }
    // The system's partition device of the same bytes is the same drive reached by another route.
    std::vector<uint32_t> equals;
    for (int32_t k : system_partitions) {
      const Ref<Drive> other = tree.get(k);
      if (other && other->get_u64(part_item::kNumber, kind::kPart) == p.number &&
          other->get_i64(part_item::kOffset, kind::kPart) == static_cast<int64_t>(p.offset) &&
          other->get_i64(part_item::kSize, kind::kPart) == static_cast<int64_t>(p.size))
        equals.push_back(static_cast<uint32_t>(k));
    }
    if (!equals.empty()) part->set_bytes(drva_item::kEquals, kind::kDrva, encode_indices(equals));
    const int32_t placed = tree.set(part, -1);
    if (placed >= 0) result.indices.push_back(placed);
  }
  return result;
}

}  // namespace quorvan
