// The partitions of a disk's own table as drives of the tree: each becomes a dependent byte-range child
// of its disk (storage/range_drive.h) carrying
//   (3,'PART')    64-bit partition number (1-4 primary, 5... logical; GPT: the entry's slot + 1)
//   (513,'PART')  32-bit MBR system indicator (MBR tables)
//   (514,'PART')  32-bit BSD file-system type (partitions of a BSD disk label inside an MBR slice)
//   (515,'PART')  16 bytes: the GPT type GUID as stored (GPT tables)
//   (516,'PART')  UTF-16 GPT partition name (GPT tables, when not empty)
//   (517,'PART')  32-bit scheme: 1 MBR, 2 GPT, 3 BSD disk label
// beside the range's offset (2,'PART') and size (1,'PART'). A partition is named as the kernel names a
// partition device of that disk: the disk's path (or name) followed by the number, with a "p" between
// when the disk's name ends in a digit ("/dev/loop0p1", "disk.img1"), so a partition read here and the
// kernel's partition device of the same disk carry the same name. When the system also gives partitions
// for the same bytes (an image file opened here and attached as a loop device with partition scanning),
// each partition is linked as equal ('DRVA' 18) to the system's partition of the same number, offset and
// size.
//
// Only drives without partitions of their own are read: a drive that already has children (the kernel's
// partitions of a disk, a stacked device) is left alone, and so is a partition.
//
// Problems of the table are posted to the event log as warnings of type Partition, the disk's name first.
//
// Thread rules: call under the data manager's lock (the tree is changed); the disk's reader is opened
// through the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/drive_tree.h"
#include "storage/partition_table.h"

namespace quorvan {

namespace part_item {
inline constexpr uint32_t kNumber = 3;
inline constexpr uint32_t kMbrType = 513;
inline constexpr uint32_t kBsdType = 514;
inline constexpr uint32_t kGptType = 515;
inline constexpr uint32_t kGptName = 516;
inline constexpr uint32_t kScheme = 517;
}  // namespace part_item
inline constexpr uint32_t kBsdScheme = 3;  // (517,'PART') of a BSD disk-label partition

// "disk1", "/dev/loop0p1".
std::string partition_drive_name(std::string_view disk_name, uint32_t number);

// The table of a readable drive (its reader through `tree`), problems collected.
std::optional<PartitionTable> read_drive_partition_table(DriveTree& tree, int32_t index,
                                                         std::vector<std::string>* problems = nullptr);

struct DiskPartitions {
  std::optional<PartitionTable> table;
  std::vector<int32_t> indices;  // tree indices of the partition drives, in table order
};

// Reads the table of the drive at `index` and places its partitions as children (see the header
// comment). Posts the problems found. Nothing is placed for a drive that has children or is a partition.
DiskPartitions add_table_partitions(DriveTree& tree, int32_t index);

}  // namespace quorvan
