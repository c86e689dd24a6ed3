// The drives of a Linux machine: block devices found through libudev (or sysfs), their partitions, and
// the file systems mounted from them.
//
// What is listed, and how:
// - Whole disks are Physical Drives (class 16): kind CDROM for sr*, Floppy for fd*, RAM Disk for ram*
//   and zram*, Disk otherwise. Flags 0x40200; removable media (sysfs `removable` = 1) add 0x1, "do not
//   open automatically". Named by their device node ("/dev/sda").
// - Partitions of a listed disk are Partition drives (class 32, the disk's kind), dependent (0x100) with
//   the disk as parent ('DRVA' 16), carrying offset (2,'PART'), size (1,'PART') and number (3,'PART',
//   64-bit) from sysfs `start`, `size` and `partition`; MBR partitions also their type (513,'PART')
//   when udev knows it.
// - Stacked devices (device mapper, md RAID: a non-empty `slaves` folder) are listed after the devices
//   they are built on, with those as parents: md by level (raid1 and raid10 Mirror, raid0 Stripe Set,
//   raid4/5/6 RAID5, others Volume Set), device mapper as Volume Set. Named /dev/mapper/<name> when
//   device mapper gives one. With one parent the view shows them under it; with more they are
//   combinations of drives.
// - Loop devices with a backing file are listed, the file in the name ("/dev/loop0 (/srv/disk.img)").
// - ram, zram, unbacked loop devices and other devices without media that are not removable (size 0:
//   unconnected nbd, inactive md), and devices sysfs marks hidden, only with `all_drives`.
// - Mounted file systems (mountinfo) of listed devices are Mount Point drives (class 17, the device's
//   kind) named by their mount path, linked as equal ('DRVA' 18) to the device's drive. Bind mounts of
//   a part of a file system (mountinfo root other than "/") are left out when the whole file system is
//   mounted somewhere; a path mounted over twice lists only the mount on top. With `all_drives`,
//   network file systems are listed too, kind 0xFFFF and without reader.
//
// Every listed device drive has its node as path (item 33 of 'BASE') and the block-device reader as
// factory. Sizes are filled from sysfs, so that devices the process may not open (unprivileged runs)
// still show their size; the drive tree replaces it when a reader opens. Enumeration itself opens no
// device: it reads sysfs, udev's database and mountinfo only; the tree opens the drives it places
// unless safe mode is on or the drive is removable.
//
// The sysfs root and the mountinfo file are parameters (tests build fake ones in a temporary folder).
//
// Thread rules: the functions keep no state; `enumerate_linux_drives` runs on the thread that fills the
// tree (the user-interface thread, under the data manager's lock).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/data_manager.h"
#include "storage/drive.h"
#include "storage/drive_tree.h"
#include "storage/os/sysfs.h"
#include "storage/os/udev_devices.h"

namespace quorvan {

// ---- mountinfo ----

struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;         // the part of the file system mounted here, "/" for all of it
  std::string mount_point;  // unescaped
  std::string fstype;
  std::string source;  // unescaped; "/dev/sda1", "none", "server:/export" ...
};

// Undoes the kernel's escapes of blanks, tabs, line ends and backslashes ("\040", "\011", "\012",
// "\134": a backslash and three octal digits); other text is kept.
std::string unescape_mount_field(std::string_view text);
// One line "id parent major:minor root mount-point options [optional fields] - fstype source options";
// nullopt when it does not have that shape.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);
// Every well-formed line of a mountinfo text, in order.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The source of the FUSE file system mounted whole at `folder` (its last mount in the mountinfo text),
// when that source is an absolute path: the image file or device it reads.
std::optional<std::string> fuse_mount_source(std::string_view mountinfo, const std::string& folder);


// ---- block devices ----

struct BlockDeviceRecord {
  std::string name;     // kernel name: "sda", "sda1", "dm-0"
  std::string devnode;  // "/dev/sda"
  std::filesystem::path sysfs_dir;
  dev_t devnum = 0;
  bool partition = false;
  std::string parent;  // partitions: the kernel name of their disk
  UdevProperties properties;
};

// The block devices under <sys_root>/class/block (without udev).
std::vector<BlockDeviceRecord> scan_sysfs_block_devices(const std::filesystem::path& sys_root);
// Through libudev; the sysfs scan of "/sys" when libudev finds nothing.
std::vector<BlockDeviceRecord> udev_block_device_records();

// ---- the plan ----

struct PlannedDrive {
  std::string name;         // display name, UTF-8
  std::string path;         // device node; empty for drives without reader
  std::string kernel_name;  // the device's kernel name; empty for network mounts
  uint16_t drive_class = drive_class::kPhysicalDrive;
  uint16_t kind = device_kind::kDisk;
  uint32_t flags = 0;
  int64_t size = -1;               // from sysfs; -1 unknown
  std::vector<size_t> parents;     // indices into the plan, all placed before this one
  std::optional<size_t> equal_to;  // index into the plan
  std::optional<sysfs::PartitionInfo> partition;
  std::optional<uint32_t> mbr_type;  // (513,'PART'): udev's ID_PART_ENTRY_TYPE of a "dos" partition
  bool has_reader = true;
};

struct EnumerationOptions {
  std::filesystem::path sys_root = "/sys";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  bool use_udev = true;  // list through libudev (only with the real /sys)
  // From Settings when not set.
  std::optional<bool> all_drives;
  // The factory given to device drives; empty: BlockDeviceReader::open.
  ReaderFactory factory;
};

// Block device number of a mount's source node (stat), for file systems with anonymous device numbers
// (btrfs). Tests give their own.
using SourceResolver = std::function<std::optional<dev_t>(const std::string& source)>;
std::optional<dev_t> stat_block_source(const std::string& source);

// Decides what is listed (see the header comment); pure apart from sysfs reads under the records'
// folders. Parents come before their children in the result.
std::vector<PlannedDrive> plan_drives(const std::vector<BlockDeviceRecord>& devices,
                                      const std::vector<MountEntry>& mounts, bool all_drives,
                                      const SourceResolver& resolve_source = stat_block_source);

// The drive of one plan entry, with its items and descriptors; relations are the caller's.
Ref<Drive> make_planned_drive(const PlannedDrive& planned, const ReaderFactory& factory);

// Lists the machine's drives into `tree` (appending them). Returns the number placed.
size_t enumerate_linux_drives(DriveTree& tree, const EnumerationOptions& options = {});

class LinuxDriveEnumerator : public DriveEnumerator {
 public:
  explicit LinuxDriveEnumerator(EnumerationOptions options = {}) : options_(std::move(options)) {}
  void enumerate(DriveTree& tree) override { enumerate_linux_drives(tree, options_); }

 private:
  EnumerationOptions options_;
};

// The enumerator CDataManager uses on this platform.
std::unique_ptr<DriveEnumerator> make_linux_drive_enumerator(EnumerationOptions options = {});

// Natural order of kernel names: "sda" < "sdb" < "sdaa", "loop2" < "loop10".
bool kernel_name_less(std::string_view a, std::string_view b);

}  // namespace quorvan
