// Which whole disks hold a block device or a file: the sysfs walk behind the "same physical disk" answer.
//
// A block device number is looked up as <sysfs>/dev/block/MAJ:MIN, a link into the device's folder under
// <sysfs>/devices/.../block/. A partition (its folder holds a "partition" file) belongs to the disk of the
// folder above it. A device stacked on others (device mapper, md RAID, its folder has a non-empty
// "slaves" folder) belongs to every disk below its slaves. Anything else is a whole disk itself.
//
// A file's st_dev is used as it is when it names a block device; file systems with anonymous device
// numbers (major 0: btrfs subvolumes, overlays, network and memory file systems) are looked up in
// <proc>/self/mountinfo, and the mount source counts when it is a block device node.
//
// The roots are parameters so that tests build a fake sysfs in a temporary folder. No function here
// throws; everything that cannot be resolved gives an empty answer. Safe from any thread.
#pragma once

#include <sys/types.h>
#include <set>
#include <string>

namespace quorvan {

struct SysRoots {
  std::string sysfs = "/sys";
  std::string proc = "/proc";
};

// The kernel names ("sda", "nvme0n1") of the whole disks that hold a block device; empty when unknown.
std::set<std::string> whole_disks_of_device(dev_t device, const SysRoots& roots = {});
// The whole disks that hold a file or folder (through its st_dev, see above); empty when unknown.
std::set<std::string> whole_disks_of_path(const std::string& path, const SysRoots& roots = {});
// The whole disks of a block device node given by path (its st_rdev); empty when the path is no block
// device.
std::set<std::string> whole_disks_of_node(const std::string& node, const SysRoots& roots = {});

}  // namespace quorvan
