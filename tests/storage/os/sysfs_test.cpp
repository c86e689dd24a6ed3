/*
 * Tests the sysfs helpers. They parse a SCSI address of the form `h:c:t:l`, tell the transport
 * from where a device sits under the devices tree, and find a block device's folder from its
 * device number and the whole disk above a partition. They also read partition geometry and sizes,
 * converting 512-byte units to bytes, and report a loop device's backing file. Devices are built
 * with `FakeSysfs` inside a `TempDir`.
 */
#include "storage/os/sysfs.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "storage/os/fake_sysfs.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::FakeSysfs;
using testing::TempDir;

// Exactly four colon-separated unsigned numbers, each within 32 bits, are accepted. 4294967296 is
// 2^32, one past the largest value, so it is refused, as are empty fields, a minus sign, and three
// or five fields.
TEST(SysfsTest, ScsiAddressText) {
  struct Case {
    const char* text;
    std::optional<sysfs::ScsiAddress> address;
  } cases[] = {
      {"0:0:0:0", sysfs::ScsiAddress{0, 0, 0, 0}},
      {"6:1:23:4096", sysfs::ScsiAddress{6, 1, 23, 4096}},
      {"virtio1", std::nullopt},
      {"0:0:0", std::nullopt},
      {"0:0:0:0:0", std::nullopt},
      {"0:0::0", std::nullopt},
      {"0:0:0:-1", std::nullopt},
      {"4294967296:0:0:0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sysfs::parse_scsi_address(c.text), c.address) << c.text;
}

// A virtio folder alone gives "virtio", but with a SCSI host below it gives "scsi".
// `port`/`end_device` folders give "sas", an `rport` folder gives "fc", and a floppy under
// `platform` gives an empty string.
TEST(SysfsTest, TransportFromTheDevicePath) {
  const std::filesystem::path root = "/sysroot";
  struct Case {
    const char* path;
    const char* transport;
  } cases[] = {
      {"devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "ata"},
      {"devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc", "usb"},
      {"devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", "nvme"},
      {"devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "virtio"},
      {"devices/pci0000:00/0000:00:03.0/virtio2/host2/target2:0:0/2:0:0:0/block/sda", "scsi"},
      {"devices/pci0000:00/0000:03:00.0/host7/port-7:0/end_device-7:0/target7:0:0/7:0:0:0/block/sdd", "sas"},
      {"devices/pci0000:00/0000:04:00.0/host9/rport-9:0-0/target9:0:0/9:0:0:0/block/sde", "fc"},
      {"devices/platform/soc/mmc0/mmc0:0001/block/mmcblk0", "mmc"},
      {"devices/virtual/block/loop0", "virtual"},
      {"devices/platform/floppy.0/block/fd0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sysfs::transport_of(root, root / c.path), c.transport) << c.path;
  // A path outside the given root gives an empty transport even though it contains a `usb1`
  // component.
  EXPECT_EQ(sysfs::transport_of(root, "/elsewhere/usb1/block/sdz"), "");
}

TEST(SysfsTest, DeviceFoldersPartitionsAndSizes) {
  TempDir tmp;
  FakeSysfs sys(tmp.path());
  const auto sda = sys.add_disk("pci0000:00/ata1/host0/target0:0:0/0:0:0:0", "sda", 8, 0, 2097152);
  sys.link_device(sda);
  const auto sda1 = sys.add_partition(sda, "sda1", 8, 1, 1, 2048, 204800);

  // The device number is resolved to the canonical folder, so the comparison also uses
  // `canonical`. An unknown number such as 8:99 gives an empty path.
  EXPECT_EQ(sysfs::block_device_dir(sys.root(), makedev(8, 0)), std::filesystem::canonical(sda));
  EXPECT_EQ(sysfs::block_device_dir(sys.root(), makedev(8, 1)), std::filesystem::canonical(sda1));
  EXPECT_TRUE(sysfs::block_device_dir(sys.root(), makedev(8, 99)).empty());
  // For a partition the whole disk is its parent folder; for a whole disk it is the disk itself.
  EXPECT_EQ(sysfs::whole_disk_dir(sda1), sda);
  EXPECT_EQ(sysfs::whole_disk_dir(sda), sda);

  const auto p = sysfs::partition_info(sda1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->number, 1u);
  EXPECT_EQ(p->start, 2048u * 512);
  EXPECT_EQ(p->size, 204800u * 512);
  // A whole disk has no partition record. Only the disk's device folder carries the SCSI address
  // 0:0:0:0, so sda1 has none.
  EXPECT_FALSE(sysfs::partition_info(sda));
  EXPECT_EQ(sysfs::size_bytes(sda).value_or(0), 2097152u * 512);
  EXPECT_EQ(sysfs::scsi_address_of(sda), (sysfs::ScsiAddress{0, 0, 0, 0}));
  EXPECT_FALSE(sysfs::scsi_address_of(sda1));

  // Values whose byte form does not fit, and junk, are refused.
  FakeSysfs::write(sda1 / "start", "18014398509481984");  // 2^54 units: 2^63 bytes
  // 2^54 × 512 = 2^63, which does not fit in a signed 64-bit byte count.
  EXPECT_FALSE(sysfs::partition_info(sda1));
  FakeSysfs::write(sda1 / "start", "12x");
  EXPECT_FALSE(sysfs::partition_info(sda1));
  // A negative size is refused rather than being wrapped into a huge unsigned value.
  FakeSysfs::write(sda / "size", "-5");
  EXPECT_FALSE(sysfs::size_bytes(sda));
}

TEST(SysfsTest, LoopBackingFile) {
  TempDir tmp;
  FakeSysfs sys(tmp.path());
  sys.add_disk("virtual", "loop3", 7, 3, 100, {{"loop/backing_file", "/srv/disk.img"}, {"loop/offset", "0"}});
  sys.add_disk("virtual", "loop4", 7, 4, 100, {{"loop/backing_file", "/srv/disk.img"}, {"loop/offset", "1048576"}});
  sys.add_disk("virtual", "loop5", 7, 5, 100);
  // The lookup is given a `/dev` path and the sysfs root. loop3's zero offset means the whole file
  // is the device, so its backing file is returned.
  EXPECT_EQ(sysfs::loop_backing_file("/dev/loop3", sys.root()), "/srv/disk.img");
  EXPECT_FALSE(sysfs::loop_backing_file("/dev/loop4", sys.root()));  // maps the file from an offset
  EXPECT_FALSE(sysfs::loop_backing_file("/dev/loop5", sys.root()));  // unbacked
  EXPECT_FALSE(sysfs::loop_backing_file("/dev/sda", sys.root()));
}

}  // namespace
}  // namespace quorvan
