/*
 * Checks that block devices, device nodes and paths resolve to the set of whole disks beneath
 * them, against a sysfs tree built in a temporary folder. FakeSysfs lays out
 * /sys/dev/block/MAJ:MIN links to device folders. It marks partitions with a "partition" file and
 * stacked devices with "slaves" links to the devices below. Lookups get the fake roots through
 * SysRoots, so the host's real sysfs is never read. The mountinfo test also writes a fake
 * proc/self/mountinfo under the same folder.
 */
#include "storage/whole_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using Disks = std::set<std::string>;
using testing::TempDir;

// A small sysfs: two SCSI disks with partitions, a device-mapper volume on sda2, an md RAID on sda1 and
// sdb1 with a partition of its own, a loop device, and a dm device that names itself as its slave.
class FakeSysfs {
 public:
  FakeSysfs() {
    sys_ = dir_.path() / "sys";
    const fs::path pci = sys_ / "devices" / "pci0000:00" / "block";
    const fs::path virt = sys_ / "devices" / "virtual" / "block";
    disk(pci / "sda", "8:0");
    part(pci / "sda" / "sda1", "8:1");
    part(pci / "sda" / "sda2", "8:2");
    disk(pci / "sdb", "8:16");
    part(pci / "sdb" / "sdb1", "8:17");
    disk(virt / "dm-0", "253:0");
    // dm-0 sits on partition sda2, so 253:0 must climb from the partition to sda.
    slave(virt / "dm-0", pci / "sda" / "sda2");
    disk(virt / "md0", "9:0");
    slave(virt / "md0", pci / "sda" / "sda1");
    slave(virt / "md0", pci / "sdb" / "sdb1");
    part(virt / "md0" / "md0p1", "259:0");
    disk(virt / "loop0", "7:0");
    disk(virt / "dm-1", "253:1");
    // A device listing itself as its own slave: resolution must stop and, per the cases below,
    // yield nothing.
    slave(virt / "dm-1", virt / "dm-1");
  }
  // The proc folder is not created here; only the mountinfo test writes it.
  SysRoots roots() const { return {sys_.string(), (dir_.path() / "proc").string()}; }
  const fs::path& base() const { return dir_.path(); }

 private:
  // The dev/block/MAJ:MIN symlink is what lets a device number find its folder. Every disk and
  // partition gets one.
  void disk(const fs::path& d, const std::string& numbers) {
    fs::create_directories(d);
    fs::create_directories(sys_ / "dev" / "block");
    fs::create_directory_symlink(d, sys_ / "dev" / "block" / numbers);
  }
  // A partition's disk is the folder above it, e.g. 8:1 (sda/sda1) resolves to sda.
  void part(const fs::path& d, const std::string& numbers) {
    disk(d, numbers);
    testing::write_file(d / "partition", "1\n");
  }
  void slave(const fs::path& d, const fs::path& below) {
    fs::create_directories(d / "slaves");
    // Each link is named after the lower device's folder, so md0 gets slaves/sda1 and slaves/sdb1.
    fs::create_directory_symlink(below, d / "slaves" / below.filename());
  }

  TempDir dir_;
  fs::path sys_;
};

TEST(WholeDisk, DevicesResolveToTheDisksUnderThem) {
  FakeSysfs sys;
  struct Case {
    unsigned major, minor;
    Disks disks;
  };
  // 259:0 is md0p1: its parent md0 has slaves sda1 and sdb1, giving {sda, sdb}. 8:99 and 0:42 have
  // no dev/block link, and 253:1 is the self-slave, so all three give an empty set.
  const Case cases[] = {
      {8, 0, {"sda"}},          {8, 1, {"sda"}},   {8, 17, {"sdb"}}, {253, 0, {"sda"}}, {9, 0, {"sda", "sdb"}},
      {259, 0, {"sda", "sdb"}}, {7, 0, {"loop0"}}, {253, 1, {}},     {8, 99, {}},       {0, 42, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_disks_of_device(makedev(c.major, c.minor), sys.roots()), c.disks) << c.major << ":" << c.minor;
}

TEST(WholeDisk, NodesAndPathsThatAreNoBlockDevices) {
  FakeSysfs sys;
  // /dev/null is a character device, so it has no disks.
  EXPECT_TRUE(whole_disks_of_node("/dev/null", sys.roots()).empty());
  EXPECT_TRUE(whole_disks_of_node("", sys.roots()).empty());
  EXPECT_TRUE(whole_disks_of_path("/no/such/path", sys.roots()).empty());
}

TEST(WholeDisk, AnUnknownDeviceNumberIsLookedUpInMountinfo) {
  FakeSysfs sys;
  struct stat loop {};
  // The mountinfo source /dev/loop0 is resolved through the host's device node. The expected
  // {loop0} holds only if that node is block device 7:0, the number the fake sysfs maps to loop0.
  if (::stat("/dev/loop0", &loop) != 0 || !S_ISBLK(loop.st_mode) || major(loop.st_rdev) != 7 ||
      minor(loop.st_rdev) != 0)
    GTEST_SKIP() << "needs /dev/loop0";
  // The temporary folder's own device number is unknown to the fake sysfs; mountinfo names its source.
  struct stat st {};
  ASSERT_EQ(::stat(sys.base().c_str(), &st), 0);
  fs::create_directories(sys.base() / "proc" / "self");
  // The temporary folder's st_dev has no dev/block link in the fake tree, which forces the
  // fallback to mountinfo.
  const std::string numbers = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // The first line is for another device number and must be ignored. The second matches by its
  // third field and names its source after the " - fstype" separator.
  testing::write_file(sys.base() / "proc" / "self" / "mountinfo",
                      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
                      "30 1 " +
                          numbers + " / /x rw,relatime shared:1 - ext4 /dev/loop0 rw\n");
  EXPECT_EQ(whole_disks_of_path(sys.base().string(), sys.roots()), Disks{"loop0"});
  // A source that is no block device gives nothing.
  testing::write_file(sys.base() / "proc" / "self" / "mountinfo",
                      "30 1 " + numbers + " / /x rw - nfs server:/export rw\n");
  EXPECT_TRUE(whole_disks_of_path(sys.base().string(), sys.roots()).empty());
}

}  // namespace
}  // namespace quorvan
