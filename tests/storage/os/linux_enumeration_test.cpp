/*
 * Tests the Linux drive enumeration. The first tests cover parsing of `/proc/self/mountinfo`-style
 * lines, including octal escapes, and the natural sort order of kernel device names. `FakeMachine`
 * builds one machine in a fake sysfs tree plus a mountinfo file, and its `plan()` feeds
 * `scan_sysfs_block_devices` and `parse_mountinfo` into `plan_drives`. The later tests run
 * `enumerate_linux_drives` into a `DriveTree` with a factory that only records the device paths it
 * was asked to open. `RunModeGuard` saves the global run mode flags and restores them, so a test
 * that changes them does not affect the tests after it.
 */
#include "storage/os/linux_enumeration.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "core/settings.h"
#include "storage/drive_tree.h"
#include "storage/os/fake_sysfs.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::FakeSysfs;
using testing::TempDir;

// ---- mountinfo ----

TEST(MountinfoTest, FieldsWithEscapesAndOptionalFields) {
  // The mount point's `\040` and `\011` decode to a space and a tab, and the source's `\134`
  // decodes to a backslash. The optional fields `master:1 shared:7` between the options and the
  // `-` separator are skipped, so the type and source are still found.
  const auto e = parse_mountinfo_line(
      "36 35 98:0 /mnt1 /mnt/my\\040disk\\011x rw,noatime master:1 shared:7 - ext3 /dev/root\\134x "
      "rw,errors=continue\n");
  ASSERT_TRUE(e);
  // `98:0` splits at the colon into major 98 and minor 0.
  EXPECT_EQ(e->major, 98u);
  EXPECT_EQ(e->minor, 0u);
  EXPECT_EQ(e->root, "/mnt1");
  EXPECT_EQ(e->mount_point, "/mnt/my disk\tx");
  EXPECT_EQ(e->fstype, "ext3");
  EXPECT_EQ(e->source, "/dev/root\\x");

  // This line has no optional fields, so the separator comes straight after the options and the
  // parse must not depend on optional fields being present.
  const auto plain = parse_mountinfo_line("28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mount_point, "/");
  EXPECT_EQ(plain->source, "/dev/vda");
}

TEST(MountinfoTest, MalformedLinesAreSkipped) {
  // Each line must yield no entry. The numeric parts of `major:minor` must both be numbers. The
  // last line has only five fields before the separator, with no mount options field.
  for (const char* bad : {
           "",
           "28 1 254:0 / / rw,relatime ext4 /dev/vda rw",    // no separator
           "28 1 254:0 / / rw,relatime - ext4",              // nothing after the type
           "28 1 254-0 / / rw,relatime - ext4 /dev/vda rw",  // device numbers
           "28 1 x:0 / / rw,relatime - ext4 /dev/vda rw",
           "28 1 254:0 / / - ext4 /dev/vda",  // too few fields
       })
    EXPECT_FALSE(parse_mountinfo_line(bad)) << bad;
  // Escapes that are not three octal digits stay as they are.
  EXPECT_EQ(unescape_mount_field("a\\09b\\4\\777\\1"), "a\\09b\\4\\777\\1");
  // Each escape is decoded on its own and the decoded backslash is not scanned again, so
  // `\134\040` becomes a backslash followed by a space rather than being read as a new escape.
  EXPECT_EQ(unescape_mount_field("\\134\\040"), "\\ ");

  // The middle line "broken" is dropped, and the last line is parsed even though no newline ends
  // it, which leaves two entries with `/` second.
  const auto list =
      parse_mountinfo("22 28 0:21 / /proc rw - proc proc rw\nbroken\n28 1 8:1 / / rw - ext4 /dev/sda1 rw");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].mount_point, "/");
}

// The expected order puts dm-2 before dm-10 and sdz before sdaa, so runs of digits compare as
// numbers and the letter suffixes of sd names compare by length before letters; plain string order
// would put dm-10 and sdaa first.
TEST(KernelNameOrderTest, NaturalOrder) {
  std::vector<std::string> names = {"sdaa",    "loop10", "sr0",   "sdb",  "nvme10n1", "sda", "loop2",
                                    "nvme0n1", "sdz",    "dm-10", "dm-2", "md0",      "vda", "mmcblk0"};
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return kernel_name_less(a, b); });
  const std::vector<std::string> expected = {"dm-2",     "dm-10", "loop2", "loop10", "md0",  "mmcblk0", "nvme0n1",
                                             "nvme10n1", "sda",   "sdb",   "sdz",    "sdaa", "sr0",     "vda"};
  EXPECT_EQ(names, expected);
}

// ---- a machine in a fake sysfs ----

constexpr const char* kMountinfo =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
    "23 22 8:1 / /boot\\040efi rw - vfat /dev/sda1 rw\n"
    "24 22 0:40 /@home /home rw - btrfs /dev/sdb1 rw\n"
    "25 22 8:1 /EFI /mnt/bind rw - vfat /dev/sda1 rw\n"
    "26 22 0:5 / /proc rw - proc proc rw\n"
    "28 22 0:50 / /net rw - nfs4 server:/export rw\n"
    "29 22 7:0 / /mnt/img rw - ext4 /dev/loop0 rw\n"
    "30 29 7:0 / /mnt/img ro - ext4 /dev/loop0 ro\n"
    "31 22 253:0 / /zr rw - ext4 /dev/zram0 rw\n"
    "32 22 0:60 / /srv/data rw - xfs /dev/md0 rw\n";

// One machine with a linked system disk sda, whose sda1 is the EFI partition and whose sda2
// underlies dm-0 (vg-root). It also has a removable USB disk sdb whose sdb1 holds the btrfs
// `/home`, two disks whose partitions form the raid1 md0, an empty CD drive sr0 of zero sectors, a
// loop device backed by a file with a space in its name, an unbacked loop1, and zram0.
// `kMountinfo` adds a bind mount of sda1's `/EFI`, proc, an NFS mount, `/mnt/img` mounted twice
// from loop0, `/zr` from zram0, and md0 reached only through the anonymous number 0:60.
struct FakeMachine {
  // `tmp` must be declared before `sys` and `mountinfo`, because members initialise in declaration
  // order and both of their initialisers use `tmp.path()`.
  TempDir tmp;
  FakeSysfs sys{tmp.path() / "sys"};
  std::filesystem::path mountinfo = tmp.path() / "mountinfo";

  FakeMachine() {
    // The arguments are the device path under `devices`, the kernel name, major, minor, size in
    // 512-byte sectors and extra attribute files; the tests expect byte sizes of sectors × 512,
    // for example 2097152 × 512 for sda.
    const auto sda = sys.add_disk("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sda", 8, 0, 2097152,
                                  {{"removable", "0"}, {"queue/max_sectors_kb", "1280"}});
    sys.link_device(sda);
    // The partition arguments are parent, name, major, minor, partition number, start and size,
    // both in 512-byte sectors.
    sys.add_partition(sda, "sda1", 8, 1, 1, 2048, 204800);
    const auto sda2 = sys.add_partition(sda, "sda2", 8, 2, 2, 206848, 1890304);
    const auto sdb = sys.add_disk("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", 8, 16,
                                  60000, {{"removable", "1"}});
    sys.add_partition(sdb, "sdb1", 8, 17, 1, 2048, 57952);
    const auto sdc = sys.add_disk("pci0000:00/0000:02:00.0/host2/target2:0:0/2:0:0:0", "sdc", 8, 32, 1000000);
    const auto sdc1 = sys.add_partition(sdc, "sdc1", 8, 33, 1, 2048, 997952);
    const auto sdd = sys.add_disk("pci0000:00/0000:02:00.0/host2/target2:0:1/2:0:1:0", "sdd", 8, 48, 1000000);
    const auto sdd1 = sys.add_partition(sdd, "sdd1", 8, 49, 1, 2048, 997952);
    sys.add_disk("pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0", "sr0", 11, 0, 0, {{"removable", "1"}});
    sys.add_disk("virtual", "loop0", 7, 0, 8192, {{"loop/backing_file", "/srv/disk image.img"}});
    sys.add_disk("virtual", "loop1", 7, 1, 0);
    sys.add_disk("virtual", "zram0", 253, 0, 1000);
    const auto dm = sys.add_disk("virtual", "dm-0", 254, 0, 1000000, {{"dm/name", "vg-root"}});
    // `add_slave` lists sda2 under dm-0, which makes sda2 the parent of `/dev/mapper/vg-root` in
    // the plan.
    sys.add_slave(dm, sda2);
    const auto md = sys.add_disk("virtual", "md0", 9, 0, 995904, {{"md/level", "raid1"}});
    sys.add_slave(md, sdc1);
    sys.add_slave(md, sdd1);
    FakeSysfs::write(mountinfo, kMountinfo);
  }

  // `all_drives` is passed through to `plan_drives`; false leaves out RAM disks, unbacked loops
  // and network mounts, as the second test shows by contrast.
  std::vector<PlannedDrive> plan(bool all_drives) const {
    // /dev/md0 is mounted through an anonymous device number; resolve its node as stat would.
    auto resolve = [](const std::string& source) -> std::optional<dev_t> {
      // The number matches md0's major 9 and minor 0, which is how the `/srv/data` mount at 0:60
      // gets tied to md0.
      if (source == "/dev/md0") return makedev(9, 0);
      return std::nullopt;
    };
    // The mountinfo file is read again on every call, so a test that rewrites it before calling
    // `plan` sees the new content.
    return plan_drives(scan_sysfs_block_devices(sys.root()), parse_mountinfo(testing::read_file(mountinfo)), all_drives,
                       resolve);
  }
};

// Returns a pointer into `plan`, which stays valid only while that vector lives; it is nullptr
// when no entry has the name.
const PlannedDrive* find(const std::vector<PlannedDrive>& plan, const std::string& name) {
  for (const auto& p : plan)
    if (p.name == name) return &p;
  return nullptr;
}

// `SIZE_MAX` marks an absent name, so an expected index that is missing fails the comparison
// instead of matching a real slot.
size_t index_of(const std::vector<PlannedDrive>& plan, const std::string& name) {
  for (size_t i = 0; i < plan.size(); ++i)
    if (plan[i].name == name) return i;
  return SIZE_MAX;
}

TEST(LinuxEnumerationTest, PlanListsDisksPartitionsStackedDevicesAndMountPoints) {
  FakeMachine m;
  const auto plan = m.plan(false);
  std::vector<std::string> names;
  for (const auto& p : plan) names.push_back(p.name);
  // loop0 sorts first by kernel name. Each whole disk is followed by its partitions. dm-0 and md0
  // come after all plain disks because their parents must come first, and the mount points come
  // last in mountinfo order. loop1, zram0, `/zr`, `/net`, `/proc`, `/mnt/bind` and the second
  // `/mnt/img` are absent.
  const std::vector<std::string> expected = {"/dev/loop0 (/srv/disk image.img)",
                                             "/dev/sda",
                                             "/dev/sda1",
                                             "/dev/sda2",
                                             "/dev/sdb",
                                             "/dev/sdb1",
                                             "/dev/sdc",
                                             "/dev/sdc1",
                                             "/dev/sdd",
                                             "/dev/sdd1",
                                             "/dev/sr0",
                                             "/dev/mapper/vg-root",
                                             "/dev/md0",
                                             "/",
                                             "/boot efi",
                                             "/home",
                                             "/mnt/img",
                                             "/srv/data"};
  EXPECT_EQ(names, expected);

  // The numeric class, kind and flag values are compared exactly as the plan stores them. The
  // flags differ in bit 0x1, which is set only for sdb, sdb1, sr0 and `/home` (on sdb1), and in
  // bit 0x100, which is set only for partitions. A mount point takes the size and device path of
  // what it mounts: `/` has path `/dev/dm-0` while it equals `/dev/mapper/vg-root`. sr0's zero
  // sectors give size -1.
  struct Expect {
    const char* name;
    uint16_t cls, kind;
    uint32_t flags;
    int64_t size;
    std::vector<const char*> parents;
    const char* equal_to;
    const char* path;
  } cases[] = {
      {"/dev/sda", 16, 0, 0x40200, 2097152LL * 512, {}, nullptr, "/dev/sda"},
      {"/dev/sda1", 32, 0, 0x40300, 204800LL * 512, {"/dev/sda"}, nullptr, "/dev/sda1"},
      {"/dev/sdb", 16, 0, 0x40201, 60000LL * 512, {}, nullptr, "/dev/sdb"},
      {"/dev/sdb1", 32, 0, 0x40301, 57952LL * 512, {"/dev/sdb"}, nullptr, "/dev/sdb1"},
      {"/dev/sr0", 16, 2, 0x40201, -1, {}, nullptr, "/dev/sr0"},
      {"/dev/loop0 (/srv/disk image.img)", 16, 0, 0x40200, 8192LL * 512, {}, nullptr, "/dev/loop0"},
      {"/dev/mapper/vg-root", 33, 0, 0x40200, 1000000LL * 512, {"/dev/sda2"}, nullptr, "/dev/dm-0"},
      {"/dev/md0", 34, 0, 0x40200, 995904LL * 512, {"/dev/sdc1", "/dev/sdd1"}, nullptr, "/dev/md0"},
      {"/", 17, 0, 0x40200, 1000000LL * 512, {}, "/dev/mapper/vg-root", "/dev/dm-0"},
      {"/boot efi", 17, 0, 0x40200, 204800LL * 512, {}, "/dev/sda1", "/dev/sda1"},
      {"/home", 17, 0, 0x40201, 57952LL * 512, {}, "/dev/sdb1", "/dev/sdb1"},
      {"/mnt/img", 17, 0, 0x40200, 8192LL * 512, {}, "/dev/loop0 (/srv/disk image.img)", "/dev/loop0"},
      {"/srv/data", 17, 0, 0x40200, 995904LL * 512, {}, "/dev/md0", "/dev/md0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlannedDrive* p = find(plan, c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->drive_class, c.cls);
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->flags, c.flags);
    EXPECT_EQ(p->size, c.size);
    EXPECT_EQ(p->path, c.path);
    std::vector<size_t> parents;
    // The expected parents are named in the table and turned into plan indices here, so the check
    // covers both which drives are parents and their order.
    for (const char* parent : c.parents) parents.push_back(index_of(plan, parent));
    EXPECT_EQ(p->parents, parents);
    if (c.equal_to) {
      ASSERT_TRUE(p->equal_to);
      EXPECT_EQ(*p->equal_to, index_of(plan, c.equal_to));
    } else {
      EXPECT_FALSE(p->equal_to);
    }
    // Parents and equal drives come first.
    for (size_t parent : p->parents) EXPECT_LT(parent, index_of(plan, c.name));
  }
  // sda2 is not in the table; its partition record is checked on its own, with sysfs sectors
  // turned into bytes, for example start 206848 × 512.
  const PlannedDrive* sda2 = find(plan, "/dev/sda2");
  ASSERT_TRUE(sda2 && sda2->partition);
  EXPECT_EQ(sda2->partition->number, 2u);
  EXPECT_EQ(sda2->partition->start, 206848u * 512);
  EXPECT_EQ(sda2->partition->size, 1890304u * 512);
}

// With `all_drives` true, the plan adds zram0 and `/zr` as RAM disks and the unbacked loop1 with
// unknown size -1, since it has zero sectors. `/net` is an nfs4 mount with no block device, so it
// has no reader, an empty path and an unknown kind.
TEST(LinuxEnumerationTest, AllDrivesAddsRamUnbackedLoopAndNetworkMounts) {
  FakeMachine m;
  const auto plan = m.plan(true);
  const PlannedDrive* zram = find(plan, "/dev/zram0");
  ASSERT_NE(zram, nullptr);
  EXPECT_EQ(zram->kind, device_kind::kRamDisk);
  ASSERT_NE(find(plan, "/dev/loop1"), nullptr);
  EXPECT_EQ(find(plan, "/dev/loop1")->size, -1);
  ASSERT_NE(find(plan, "/zr"), nullptr);
  EXPECT_EQ(find(plan, "/zr")->kind, device_kind::kRamDisk);
  const PlannedDrive* net = find(plan, "/net");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->drive_class, drive_class::kMountPoint);
  EXPECT_EQ(net->kind, device_kind::kUnknown);
  EXPECT_FALSE(net->has_reader);
  EXPECT_TRUE(net->path.empty());
  // Still never: bind mounts of a part of a mounted file system, pseudo file systems, hidden mounts.
  EXPECT_EQ(find(plan, "/mnt/bind"), nullptr);
  EXPECT_EQ(find(plan, "/proc"), nullptr);
  EXPECT_EQ(std::count_if(plan.begin(), plan.end(), [](const PlannedDrive& p) { return p.name == "/mnt/img"; }), 1);
}

// The udev properties are filled in by hand. sda1 has a dos scheme and a hex type, so it gets
// `mbr_type` 0xEF. sda2's gpt scheme gives none, and sdb1's "0x1zz" is not a valid hex number, so
// it gives none either. An empty mountinfo list and the default resolver are used.
TEST(LinuxEnumerationTest, MbrPartitionTypeFromUdev) {
  FakeMachine m;
  auto devices = scan_sysfs_block_devices(m.sys.root());
  for (auto& d : devices) {
    if (d.name == "sda1") d.properties = {{"ID_PART_ENTRY_SCHEME", "dos"}, {"ID_PART_ENTRY_TYPE", "0xef"}};
    if (d.name == "sda2") d.properties = {{"ID_PART_ENTRY_SCHEME", "gpt"}, {"ID_PART_ENTRY_TYPE", "0x83"}};
    if (d.name == "sdb1") d.properties = {{"ID_PART_ENTRY_SCHEME", "dos"}, {"ID_PART_ENTRY_TYPE", "0x1zz"}};
  }
  const auto plan = plan_drives(devices, {}, false);
  EXPECT_EQ(find(plan, "/dev/sda1")->mbr_type, 0xEFu);
  EXPECT_FALSE(find(plan, "/dev/sda2")->mbr_type);
  EXPECT_FALSE(find(plan, "/dev/sdb1")->mbr_type);
  // A drive built from the planned entry with a default factory exposes that same type as a u32
  // part item.
  const auto drive = make_planned_drive(*find(plan, "/dev/sda1"), ReaderFactory());
  EXPECT_EQ(drive->get_u32(513, kind::kPart).value_or(0), 0xEFu);
}

// Both mounts name subvolumes of sdb1 and neither mounts its root `/`, so unlike `/mnt/bind`
// neither is dropped. Their 8:17 matches sdb1's own number, unlike the 0:40 in `kMountinfo`.
TEST(LinuxEnumerationTest, BindMountIsKeptWhenNothingMountsTheWholeFileSystem) {
  FakeMachine m;
  FakeSysfs::write(m.mountinfo,
                   "24 22 8:17 /@home /home rw - btrfs /dev/sdb1 rw\n"
                   "25 22 8:17 /@snap /snap rw - btrfs /dev/sdb1 rw\n");
  const auto plan = m.plan(false);
  EXPECT_NE(find(plan, "/home"), nullptr);
  EXPECT_NE(find(plan, "/snap"), nullptr);
}

// Records the factory calls and opens nothing (the fake devices have no nodes).
struct CountingFactory {
  // A `shared_ptr`, so every copy of the lambda made by `factory()` writes into the same multiset
  // the test reads, even after the factory is moved into the options.
  std::shared_ptr<std::multiset<std::string>> paths = std::make_shared<std::multiset<std::string>>();
  ReaderFactory factory() const {
    auto p = paths;
    // Returning nullptr means no reader is made, so the drives must rely on what sysfs says, as
    // checked further down.
    return [p](Drive& drive, bool) -> Ref<Reader> {
      p->insert(drive.path());
      return nullptr;
    };
  }
};

// The run mode flags are global; restoring them in the destructor undoes a test's
// `set_run_mode_flags` even when an assertion ends that test early.
class RunModeGuard {
 public:
  RunModeGuard() : saved_(run_mode_flags()) {}
  ~RunModeGuard() { set_run_mode_flags(saved_); }

 private:
  uint32_t saved_;
};

// A linear scan by display name over all tree slots, skipping slots that hold no drive; -1 when no
// drive has the name.
int32_t tree_index(const DriveTree& tree, const std::string& name) {
  for (uint32_t i = 0; i < tree.count(); ++i)
    if (Ref<Drive> d = tree.get(static_cast<int32_t>(i)); d && d->display_name() == name)
      return static_cast<int32_t>(i);
  return -1;
}

// The indices are sorted so the comparison does not depend on the order in which the tree stores
// relations; the result is empty when the drive or the item is absent.
std::vector<uint32_t> relation(const DriveTree& tree, const std::string& name, uint32_t item) {
  Ref<Drive> d = tree.get(tree_index(tree, name));
  if (!d) return {};
  auto v = get_indices(*d, item).value_or(std::vector<uint32_t>());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LinuxEnumerationTest, TreeGetsRelationsItemsAndSysfsSizes) {
  RunModeGuard guard;
  set_run_mode_flags(0);
  FakeMachine m;
  CountingFactory opened;
  EnumerationOptions options;
  options.sys_root = m.sys.root();
  options.mountinfo = m.mountinfo;
  options.use_udev = false;
  options.all_drives = false;
  options.factory = opened.factory();
  auto tree = DriveTree::create();
  // 18 is the number of entries in the non-all plan checked in the first test.
  EXPECT_EQ(enumerate_linux_drives(*tree, options), 18u);
  ASSERT_EQ(tree->count(), 18u);

  auto idx = [&](const char* name) { return static_cast<uint32_t>(tree_index(*tree, name)); };
  EXPECT_EQ(relation(*tree, "/dev/sda1", drva_item::kParents), std::vector<uint32_t>{idx("/dev/sda")});
  EXPECT_EQ(relation(*tree, "/dev/sda", drva_item::kChildren),
            (std::vector<uint32_t>{idx("/dev/sda1"), idx("/dev/sda2")}));
  EXPECT_EQ(relation(*tree, "/dev/md0", drva_item::kParents),
            (std::vector<uint32_t>{idx("/dev/sdc1"), idx("/dev/sdd1")}));
  // The equality relation is stored on both drives, so each side points at the other.
  EXPECT_EQ(relation(*tree, "/", drva_item::kEquals), std::vector<uint32_t>{idx("/dev/mapper/vg-root")});
  EXPECT_EQ(relation(*tree, "/dev/mapper/vg-root", drva_item::kEquals), std::vector<uint32_t>{idx("/")});
  EXPECT_TRUE(relation(*tree, "/dev/sda", drva_item::kParents).empty());
  // sda has no parents, yet the parents item is present, holding an empty list.
  ASSERT_TRUE(tree->get(tree_index(*tree, "/dev/sda"))->has_item(drva_item::kParents, kind::kDrva));

  // No reader could be made, yet the sizes sysfs knows are shown; the empty CD drive stays unknown.
  Ref<Drive> sda = tree->get(tree_index(*tree, "/dev/sda"));
  EXPECT_EQ(sda->size(), 2097152LL * 512);
  EXPECT_EQ(sda->path(), "/dev/sda");
  EXPECT_EQ(tree->get(tree_index(*tree, "/dev/sr0"))->size(), -1);
  Ref<Drive> sda1 = tree->get(tree_index(*tree, "/dev/sda1"));
  // The three part items hold sda1's start, size and number from sysfs, the first two in bytes.
  EXPECT_EQ(sda1->get_u64(2, kind::kPart).value_or(0), 2048u * 512);
  EXPECT_EQ(sda1->get_u64(1, kind::kPart).value_or(0), 204800u * 512);
  EXPECT_EQ(sda1->get_u64(3, kind::kPart).value_or(0), 1u);
  // The same 0x100 bit set on partitions in the plan's flags.
  EXPECT_EQ(sda1->flags() & 0x100, 0x100u);

  // Removable media were not opened; everything else was tried once.
  for (const char* never : {"/dev/sr0", "/dev/sdb", "/dev/sdb1"}) EXPECT_EQ(opened.paths->count(never), 0u) << never;
  // sda is tried once. sda1 is tried twice because the `/boot efi` mount point also opens its
  // path.
  EXPECT_EQ(opened.paths->count("/dev/sda"), 1u);
  EXPECT_EQ(opened.paths->count("/dev/sda1"), 2u);  // the partition and "/boot efi"
}

// With `all_drives` true, 22 drives are made: the 18 above plus zram0, loop1, `/zr` and `/net`.
// Safe mode skips every open, yet sizes still come from sysfs.
TEST(LinuxEnumerationTest, SafeModeOpensNothing) {
  RunModeGuard guard;
  set_run_mode_flags(kRunModeSafe);
  FakeMachine m;
  CountingFactory opened;
  EnumerationOptions options;
  options.sys_root = m.sys.root();
  options.mountinfo = m.mountinfo;
  options.use_udev = false;
  options.all_drives = true;
  options.factory = opened.factory();
  auto tree = DriveTree::create();
  EXPECT_EQ(enumerate_linux_drives(*tree, options), 22u);
  EXPECT_TRUE(opened.paths->empty());
  EXPECT_EQ(tree->get(tree_index(*tree, "/dev/sdc"))->size(), 1000000LL * 512);
}

}  // namespace
}  // namespace quorvan
