// Reading the kernel's block-device folders in sysfs.
//
// Every function takes the sysfs root as a parameter ("/sys" on a running system), so tests build a
// small tree of folders, files and links in a temporary folder and point the functions at it. Nothing
// here needs privileges: sysfs attributes of block devices are world-readable. Missing or malformed
// attributes give nullopt (or an empty path); nothing throws.
//
// Layout relied on:
//   <root>/dev/block/<major>:<minor>   link to the device's folder (…/block/sda or …/block/sda/sda1)
//   <dir>/size                         size in 512-byte units, whatever the logical sector size
//   <dir>/partition, <dir>/start       partition number and start (512-byte units), partitions only
//   <dir>/removable, <dir>/ro          0/1, whole disks
//   <dir>/queue/max_sectors_kb         largest request the block layer sends, whole disks
//   <dir>/device                       link to the device; for SCSI disks a folder named H:C:T:L
//   <dir>/loop/backing_file            the file behind an attached loop device
//   <dir>/slaves/*                     the devices a dm or md device is built on
//
// Thread rules: pure functions over the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::sysfs {

inline constexpr uint64_t kUnitSize = 512;  // the unit of `size` and `start`

// The first line of a small attribute file without trailing blanks and line ends.
std::optional<std::string> read_text(const std::filesystem::path& file);
// A decimal attribute.
std::optional<uint64_t> read_u64(const std::filesystem::path& file);

// The device's folder, links resolved; empty when sysfs does not know the device number.
std::filesystem::path block_device_dir(const std::filesystem::path& root, dev_t device);
// The folder of the whole disk that holds a partition folder (its parent folder); the folder itself
// for a whole disk.
std::filesystem::path whole_disk_dir(const std::filesystem::path& dir);
bool is_partition_dir(const std::filesystem::path& dir);

struct PartitionInfo {
  uint32_t number = 0;
  uint64_t start = 0;  // bytes
  uint64_t size = 0;   // bytes
};
// From the partition folder's `partition`, `start` and `size`; nullopt for whole disks. Values whose
// byte form would not fit in 63 bits are refused.
std::optional<PartitionInfo> partition_info(const std::filesystem::path& dir);

// The size in bytes from `size`; nullopt when missing or too large.
std::optional<uint64_t> size_bytes(const std::filesystem::path& dir);

struct ScsiAddress {
  uint32_t host = 0;
  uint32_t channel = 0;
  uint32_t target = 0;
  uint64_t lun = 0;
  friend bool operator==(const ScsiAddress&, const ScsiAddress&) = default;
};
// "H:C:T:L" with decimal numbers and nothing else.
std::optional<ScsiAddress> parse_scsi_address(std::string_view text);
// The address of a whole disk's `device` link (its target's name).
std::optional<ScsiAddress> scsi_address_of(const std::filesystem::path& disk_dir);

// The bus a device hangs on, read from the components of its folder's path below the root:
// "usb", "ieee1394", "ata", "nvme", "mmc", "virtio", "fc", "sas", "scsi", "virtual", or "" when the
// path says nothing. Outer buses win (a USB bridge shows a SCSI host below it: "usb").
std::string transport_of(const std::filesystem::path& root, const std::filesystem::path& dir);

// The names of the devices in `slaves`, sorted.
std::vector<std::string> slave_names(const std::filesystem::path& dir);

// The file behind a loop device node ("/dev/loop0") when it maps that file from its first byte on;
// nullopt for other devices, unbacked loops and loops with an offset.
std::optional<std::string> loop_backing_file(const std::string& devnode,
                                             const std::filesystem::path& sys_root = "/sys");

}  // namespace quorvan::sysfs
