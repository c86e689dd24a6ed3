/*
 * Tests the Linux block-device reader and the helpers around it. These are the reset mask built
 * from the settings, the reset step that falls back from a device reset to a bus reset and gives
 * up when both fail, geometry and identification merging and encoding, and bus-type choice. The
 * reader itself is read back over regular files, over tmpfs and, as root, over a read-only loop
 * device. Resets go through a ResetBackend, so ScriptedResets stands in for the hardware and
 * counts calls, while LogCapture collects what each step posts. Tests that change the global
 * settings hold a SettingsGuard.
 */
#include "storage/os/block_device_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/settings.h"
#include "storage/drive.h"
#include "storage/drive_tree.h"
#include "storage/os/linux_enumeration.h"
#include "support/fault_reader.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::DeviceCall;
using testing::FaultMode;
using testing::FaultSectorDevice;
using testing::LogCapture;
using testing::TempDir;

constexpr const char* kDeviceResetText = "Performing device reset";
constexpr const char* kBusResetText = "Performing bus reset";

// Restores the settings a test changes.
class SettingsGuard {
 public:
  // Copies the global settings on construction and writes the copy back on destruction, so a
  // test's changes end with its scope even when an assertion returns early.
  SettingsGuard() : saved_(settings()) {}
  ~SettingsGuard() { settings() = saved_; }

 private:
  Settings saved_;
};

// ---- reset mask and reset step ----

TEST(ResetMaskTest, BuiltFromTheSettings) {
  struct Case {
    int32_t reset, no_ide_ext, no_scsi_ext;
    uint32_t mask;
  } cases[] = {
      {0, 0, 0, 0x6}, {1, 0, 0, 0x0}, {1, 1, 0, 0x8}, {1, 0, 1, 0x10}, {0, 1, 1, 0x1E},
  };
  // Without reset, bits 0x6 are set, and the reset-step tests show these bar both resets;
  // no_ide_ext adds 0x8 and no_scsi_ext adds 0x10, so reset 0 with both gives 0x6 | 0x8 | 0x10 =
  // 0x1E.
  for (const auto& c : cases) {
    Settings s;
    s.reset = c.reset;
    s.no_ide_ext = c.no_ide_ext;
    s.no_scsi_ext = c.no_scsi_ext;
    EXPECT_EQ(reset_mask_from_settings(s), c.mask) << c.reset << c.no_ide_ext << c.no_scsi_ext;
  }
}

// Answers every device or bus reset with a fixed result and counts the calls, so tests can check
// how many hardware resets a run of steps asked for.
class ScriptedResets : public ResetBackend {
 public:
  ScriptedResets(bool device_ok, bool bus_ok) : device_ok_(device_ok), bus_ok_(bus_ok) {}
  bool device_reset() override {
    ++device_calls;
    return device_ok_;
  }
  bool bus_reset() override {
    ++bus_calls;
    return bus_ok_;
  }
  int device_calls = 0;
  int bus_calls = 0;

 private:
  bool device_ok_, bus_ok_;
};

// The texts and flags a reset step posted.
std::vector<std::pair<uint32_t, std::string>> posted(const LogCapture& log) {
  std::vector<std::pair<uint32_t, std::string>> out;
  // Keeps the order of posting, so the comparisons below also check that the device reset is
  // announced before the bus reset.
  for (const auto& r : log.records()) out.emplace_back(r.flags, r.text);
  return out;
}

using Posts = std::vector<std::pair<uint32_t, std::string>>;
// The text posted when neither reset works; disk7 is the name every reset_step call below passes.
const std::string kNoReset = "Disk disk7 controller don't support reset command";

TEST(ResetStepTest, WithoutTheResetOptionNothingHappens) {
  LogCapture log;
  ScriptedResets backend(true, true);
  Settings s;  // reset = 0
  uint32_t mask = reset_mask_from_settings(s);
  // Repeated steps stay false, call nothing and post nothing, because the mask built from reset 0
  // already bars both resets.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reset_step(mask, false, backend, "disk7"));
  EXPECT_EQ(backend.device_calls + backend.bus_calls, 0);
  EXPECT_TRUE(log.records().empty());
}

TEST(ResetStepTest, SequencesByWhichResetsWork) {
  struct Case {
    const char* what;
    bool device_ok, bus_ok;
    // Per step (three steps): the result, the backend calls and the posts.
    bool results[3];
    int device_calls, bus_calls;
    std::vector<Posts> posts;
    uint32_t final_mask;
  } cases[] = {
      {"device reset works: used before every retry",
       true,
       false,
       {true, true, true},
       3,
       0,
       {{{0x110, kDeviceResetText}}, {{0x110, kDeviceResetText}}, {{0x110, kDeviceResetText}}},
       0x0},
      {"device reset fails: bus reset from then on",
       false,
       true,
       {true, true, true},
       1,
       3,
       {{{0x110, kDeviceResetText}, {0x110, kBusResetText}}, {{0x110, kBusResetText}}, {{0x110, kBusResetText}}},
       0x2},
      {"both fail: 44809 each time",
       false,
       false,
       {false, false, false},
       1,
       1,
       {{{0x110, kDeviceResetText}, {0x110, kBusResetText}, {0x204, kNoReset}},
        {{0x204, kNoReset}},
        {{0x204, kNoReset}}},
       0x6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedResets backend(c.device_ok, c.bus_ok);
    // reset_step updates mask in place, so this one variable carries what failed from step to
    // step; the final masks show that a failed device reset sets 0x2 and a failed bus reset adds
    // 0x4.
    uint32_t mask = 0;  // the "reset" option given
    for (int step = 0; step < 3; ++step) {
      LogCapture log;
      // When the device reset fails, the first step tries the device and then the bus and posts
      // both texts; later steps go straight to the bus because 0x2 is now set.
      EXPECT_EQ(reset_step(mask, true, backend, "disk7"), c.results[step]) << step;
      EXPECT_EQ(posted(log), c.posts[static_cast<size_t>(step)]) << step;
    }
    EXPECT_EQ(backend.device_calls, c.device_calls);
    EXPECT_EQ(backend.bus_calls, c.bus_calls);
    EXPECT_EQ(mask, c.final_mask);
  }
}

TEST(ResetStepTest, IdentificationBitsDoNotBarResets) {
  ScriptedResets backend(true, true);
  // Neither of these bits stops reset_step: the device reset is still tried, once, and succeeds.
  uint32_t mask = reset_mask::kNoIdeIdentify | reset_mask::kNoScsiCommands;
  LogCapture log;
  EXPECT_TRUE(reset_step(mask, true, backend, "d"));
  EXPECT_EQ(backend.device_calls, 1);
}

// A sector device whose resets go through the reset step, as the block-device reader's do.
class ResettingDevice : public FaultSectorDevice {
 public:
  ResettingDevice(Drive* drive, std::vector<std::byte> bytes, const DriveControl& control,
                  std::shared_ptr<ResetBackend> backend, uint32_t mask)
      : FaultSectorDevice(drive, std::move(bytes), control), backend_(std::move(backend)), mask_(mask) {}
  // The base call only records a Reset entry for count_calls; the result comes from reset_step,
  // which keeps mask_ across all retries on this device.
  bool reset() override {
    FaultSectorDevice::reset();  // records the call
    return reset_step(mask_, true, *backend_, "disk7");
  }

 private:
  std::shared_ptr<ResetBackend> backend_;
  // Updated by each reset_step, so a failed device reset is remembered for the later retries of
  // the same read.
  uint32_t mask_;
};

TEST(ResetStepTest, SectorRetriesAskForOneResetEach) {
  // A bare drive named disk7 with an empty reader factory; it only gives the device a drive to
  // belong to.
  auto drive = make_ref<Drive>(0u, ReaderFactory{}, 0u, std::string_view("disk7"));
  DriveControl control;
  control.attempts = 3;
  for (bool device_ok : {true, false}) {
    SCOPED_TRACE(device_ok ? "device reset works" : "device reset fails");
    auto backend = std::make_shared<ScriptedResets>(device_ok, true);
    auto device =
        make_ref<ResettingDevice>(drive.get(), std::vector<std::byte>(4 * 512, std::byte{7}), control, backend, 0u);
    device->add_read_fault({2, 2, FaultMode::IoError});  // fails twice, then reads well
    LogCapture log;
    std::vector<std::byte> buffer(4 * 512);
    // All 2048 bytes must still arrive: the two injected failures are retried past within the
    // three attempts.
    ASSERT_EQ(device->read(buffer.data(), 0, 4 * 512), 4u * 512);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::byte b) { return b == std::byte{7}; }));

    const size_t resets = device->count_calls(DeviceCall::Type::Reset);
    ASSERT_GT(resets, 0u);
    EXPECT_EQ(log.count(device_ok ? kDeviceResetText : kBusResetText), resets);
    // When the device reset fails, only the first Reset calls the device, and every Reset, that
    // first one included, ends in a bus reset; so bus_calls equals the number of resets.
    EXPECT_EQ(static_cast<size_t>(backend->device_calls), device_ok ? resets : 1u);
    EXPECT_EQ(static_cast<size_t>(backend->bus_calls), device_ok ? 0u : resets);
    EXPECT_EQ(log.count("don't support reset"), 0u);
  }
}

// ---- geometry ----

TEST(GeometryTest, SystemGeometryComputesCylindersFromTheSize) {
  // 1 TB disk as the kernel reports it: 255/63 with the 16-bit cylinder count wrapped.
  auto g = system_geometry(255, 63, 7296, 1000204886016, 512);
  // Cylinders come from the size: 1000204886016 / (255 × 63 × 512 = 8225280) truncates to 121601,
  // replacing the reported 7296.
  EXPECT_EQ(g, (DiskGeometry{121601, 255, 63, 512}));
  // No geometry from the device: the customary translation.
  g = system_geometry(0, 0, 0, 16 * 1024 * 1024, 512);
  // With no heads or sectors reported, 255 and 63 are used: 16777216 / 8225280 truncates to 2
  // cylinders.
  EXPECT_EQ(g, (DiskGeometry{2, 255, 63, 512}));
  // Unknown size: the reported count stays.
  g = system_geometry(16, 63, 1024, -1, 512);
  EXPECT_EQ(g, (DiskGeometry{1024, 16, 63, 512}));
  g = system_geometry(0, 0, 0, -1, 2048);
  // No geometry and no size leave nothing to divide, so the cylinder count is 0.
  EXPECT_EQ(g.cylinders, 0u);
  EXPECT_EQ((DiskGeometry{~uint64_t{0}, 255, 63, 512}).capacity(), ~uint64_t{0});  // saturates
}

TEST(GeometryTest, IdeGeometryWinsWhenItCoversAtLeastAsMuch) {
  // A 4 GB CompactFlash card: 7936/16/63 covers all of its 7999488 sectors, the translated geometry
  // of the system (497/255/63) does not.
  const DiskGeometry cf_card_system = system_geometry(0, 0, 0, 7999488LL * 512, 512);
  // 7999488 × 512 / 8225280 is 7999488 / 16065, which truncates to 497 cylinders, 7984305 sectors
  // in all.
  EXPECT_EQ(cf_card_system.cylinders, 497u);
  const DiskGeometry cf_card_ide{7936, 16, 63, 512};
  // 7936 × 16 × 63 is exactly 7999488 sectors, more than 7984305, so the IDE geometry is chosen.
  EXPECT_TRUE(ide_geometry_wins(cf_card_ide, cf_card_system));
  const DiskGeometry big_system = system_geometry(255, 63, 0, 1000204886016, 512);
  // 16383 × 16 × 63 = 16514064 sectors falls far short of the 1 TB system geometry.
  EXPECT_FALSE(ide_geometry_wins(DiskGeometry{16383, 16, 63, 512}, big_system));
  EXPECT_TRUE(ide_geometry_wins(DiskGeometry{100, 16, 63, 512}, DiskGeometry{100, 16, 63, 512}));  // equal
  // Equal coverage is enough for a known geometry, but two empty ones give false.
  EXPECT_FALSE(ide_geometry_wins(DiskGeometry{}, DiskGeometry{}));

  AtaIdentity id;
  // A default AtaIdentity has no cylinders, heads or sectors, so its geometry is not known.
  EXPECT_FALSE(ide_geometry(id).known());
  id.cylinders = 7936;
  id.heads = 16;
  id.sectors_per_track = 63;
  EXPECT_EQ(ide_geometry(id), cf_card_ide);
}

TEST(GeometryTest, EncodedAsCylindersHeadsSectorsBytes) {
  // Twenty bytes: the cylinder count as a 64-bit value at 0, then heads, sectors per track and
  // bytes per sector as 32-bit values at 8, 12 and 16.
  const auto e = DiskGeometry{0x1122334455ull, 255, 63, 4096}.encode();
  EXPECT_EQ(load_u64(e.data()), 0x1122334455ull);
  EXPECT_EQ(load_u32(e.data() + 8), 255u);
  EXPECT_EQ(load_u32(e.data() + 12), 63u);
  EXPECT_EQ(load_u32(e.data() + 16), 4096u);
}

// ---- identification and bus type ----

TEST(IdentificationTest, EachFieldFromTheBestSourceThatHasIt) {
  IdentificationSources s;
  s.sysfs_vendor = "ATA";
  s.sysfs_model = "WDC WD10EZEX-08W";
  s.sysfs_revision = "1A01";
  InquiryData inq;
  inq.vendor = "ATA";
  inq.product = "WDC WD10EZEX-08W";
  inq.revision = "1A01";
  s.inquiry = inq;
  s.unit_serial = "WD-WCC4E1234567";
  // sysfs and INQUIRY only: the model is cut to 16 characters and "ATA" names no maker.
  auto id = merge_identification(s);
  EXPECT_EQ(id.vendor, "");
  EXPECT_EQ(id.product, "WDC WD10EZEX-08W");
  EXPECT_EQ(id.firmware, "1A01");
  EXPECT_EQ(id.serial, "WD-WCC4E1234567");

  // udev's escaped texts beat INQUIRY; the plain forms have '_' for blanks.
  s.udev = {{"ID_MODEL", "WDC_WD10EZEX-08WN4A0"},
            {"ID_VENDOR_ENC", "Generic\\x20\\x20"},
            {"ID_REVISION", "01.01A01"},
            {"ID_SERIAL_SHORT", "WD-X"}};
  id = merge_identification(s);
  // ID_VENDOR_ENC has its escapes decoded and its trailing blanks dropped.
  EXPECT_EQ(id.vendor, "Generic");
  // The underscore of ID_MODEL becomes a blank again, giving the full 20-character model that
  // INQUIRY cut short.
  EXPECT_EQ(id.product, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(id.firmware, "01.01A01");
  EXPECT_EQ(id.serial, "WD-X");

  // ATA IDENTIFY is the device's own word on model, firmware and serial.
  AtaIdentity ata;
  ata.model = "WDC WD10EZEX-08WN4A0";
  ata.firmware = "80.00A80";
  ata.serial = "WD-WCC4E7654321";
  s.ata = ata;
  id = merge_identification(s);
  EXPECT_EQ(id.product, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(id.firmware, "80.00A80");
  EXPECT_EQ(id.serial, "WD-WCC4E7654321");

  EXPECT_TRUE(merge_identification(IdentificationSources{}).empty());
}

TEST(IdentificationTest, EncodedInFixedZeroEndedFields) {
  DeviceIdentification id;
  id.vendor = "SEAGATE";
  id.product = std::string(100, 'P');  // longer than its field
  id.firmware = "0001";
  id.serial = "Z1";
  const auto e = id.encode();
  // 144 bytes: vendor 32 at 0, product 64 at 32, firmware 16 at 96 and serial 32 at 112, each
  // ended by a zero.
  ASSERT_EQ(e.size(), 144u);
  auto text_at = [&](size_t offset, size_t size) {
    std::string s(reinterpret_cast<const char*>(e.data() + offset), size);
    // Keeps the text up to the first zero, since the fields are zero-padded.
    return s.substr(0, s.find('\0'));
  };
  EXPECT_EQ(text_at(0, 32), "SEAGATE");
  // The 100-character product is cut to 63, so its field's last byte, 95, stays zero.
  EXPECT_EQ(text_at(32, 64), std::string(63, 'P'));
  EXPECT_EQ(e[95], std::byte{0});
  EXPECT_EQ(text_at(96, 16), "0001");
  EXPECT_EQ(text_at(112, 32), "Z1");
  EXPECT_EQ(e[143], std::byte{0});
}

TEST(BusTypeTest, FromUdevBusOrTransport) {
  struct Case {
    const char *id_bus, *transport, *name;
    uint16_t kind;
    uint32_t bus;
  } cases[] = {
      {"ata", "", "sda", device_kind::kDisk, 1},    {"ata", "", "sr0", device_kind::kCdrom, 2},
      {"", "ata", "sda", device_kind::kDisk, 1},    {"scsi", "sas", "sdb", device_kind::kDisk, 3},
      {"", "sas", "sdb", device_kind::kDisk, 3},    {"usb", "scsi", "sdc", device_kind::kDisk, 5},
      {"", "usb", "sdc", device_kind::kDisk, 5},    {"ieee1394", "", "sdd", device_kind::kDisk, 6},
      {"", "fc", "sde", device_kind::kDisk, 8},     {"", "virtual", "md0", device_kind::kDisk, 9},
      {"", "", "fd0", device_kind::kFloppy, 4},     {"nvme", "nvme", "nvme0n1", device_kind::kDisk, 0},
      {"", "virtio", "vda", device_kind::kDisk, 0}, {"", "virtual", "loop0", device_kind::kDisk, 0},
  };
  // The name and kind count as well as the bus: with the same ata bus, sda gives 1 and sr0 gives
  // 2, and fd0 gives 4 with no bus at all, while the nvme, virtio and loop cases give 0.
  for (const auto& c : cases)
    EXPECT_EQ(bus_type_for(c.id_bus, c.transport, c.name, c.kind), c.bus)
        << c.id_bus << "/" << c.transport << "/" << c.name;
  // A physical drive gets the Physical driver name; mount points and partitions share the Logical
  // one.
  EXPECT_EQ(block_driver_name(drive_class::kPhysicalDrive), "Linux\\Block\\Physical");
  EXPECT_EQ(block_driver_name(drive_class::kMountPoint), "Linux\\Block\\Logical");
  EXPECT_EQ(block_driver_name(drive_class::kPartition), "Linux\\Block\\Logical");
}

// ---- the reader over files and devices ----

std::vector<std::byte> random_bytes(size_t n, uint32_t seed) {
  // Seeded, so each test writes the same bytes on every run.
  std::mt19937 gen(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(gen() & 0xFF);
  return v;
}

void write_bytes(const std::string& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// Wraps a path in a drive whose type code joins the drive class with the disk kind; the path is
// stored as the base path text, and the factory runs when a reader is asked for.
Ref<Drive> device_drive(const std::string& path, uint16_t cls, const ReaderFactory& factory) {
  auto d = make_ref<Drive>(0u, factory, make_type_code(cls, device_kind::kDisk), std::string_view(path));
  d->set_text(base_item::kPath, kind::kBase, path);
  return d;
}

// Reads the whole of a reader in pieces of awkward sizes at awkward positions (and into misaligned
// buffers) and compares every byte.
void expect_reads_back(Reader& reader, const std::vector<std::byte>& expected) {
  std::vector<std::byte> got(expected.size());
  // Seven sizes that straddle 512-byte sectors, cycled by k % 7 and cut at the end; for 197608
  // bytes the first reads are 1, 511, 4096 and 777 bytes from positions 0, 1, 512 and 4608.
  const uint32_t steps[] = {1, 511, 4096, 777, 65536 + 3, 513, 131072};
  size_t pos = 0;
  for (size_t k = 0; pos < expected.size(); ++k) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(steps[k % 7], expected.size() - pos));
    ASSERT_EQ(reader.read(got.data() + pos, static_cast<int64_t>(pos), want), want) << "at " << pos;
    pos += want;
  }
  ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
  // Aligned whole-sector reads take the direct path.
  std::vector<std::byte> aligned_copy(expected.size() + 4096);
  // Rounds the buffer's address up to the next multiple of 4096; the 4096 spare bytes leave room
  // for the shift.
  auto* aligned =
      reinterpret_cast<std::byte*>((reinterpret_cast<uintptr_t>(aligned_copy.data()) + 4095) & ~uintptr_t{4095});
  // The longest whole-sector prefix: for 197608 bytes, 197608 - 488 = 197120.
  const uint32_t whole = static_cast<uint32_t>(expected.size() - expected.size() % 512);
  ASSERT_EQ(reader.read(aligned, 0, whole), whole);
  ASSERT_EQ(std::memcmp(aligned, expected.data(), whole), 0);
  // Past the end: cut, then nothing.
  std::vector<std::byte> tail(100);
  EXPECT_EQ(reader.read(tail.data(), static_cast<int64_t>(expected.size()) - 10, 100), 10u);
  EXPECT_EQ(reader.read(tail.data(), static_cast<int64_t>(expected.size()), 100), 0u);
}

TEST(BlockDeviceReaderTest, RegularFileReadsBackAndRefusesWritesWhenReadOnly) {
  TempDir dir;
  const std::string path = (dir / "disk.img").string();
  const auto bytes = random_bytes(3 * 65536 + 1000, 1);  // ends inside a sector
  write_bytes(path, bytes);

  auto drive = device_drive(path, drive_class::kMountPoint, &BlockDeviceReader::open);
  Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->class_code(), 257u);
  EXPECT_EQ(reader->size(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(drive->size(), static_cast<int64_t>(bytes.size()));
  expect_reads_back(*reader, bytes);

  const std::vector<std::byte> junk(512, std::byte{0xEE});
  // The reader was opened read-only, so the write transfers nothing and the file below still
  // matches the original bytes.
  EXPECT_EQ(reader->write(junk.data(), 0, 512), 0u);
  EXPECT_EQ(read_bytes(path), bytes);

  // What the drive took over from the reader.
  EXPECT_EQ(drive->get_text(base_item::kDriver, kind::kBase).value_or(""), "Linux\\Block\\Logical");
  EXPECT_EQ(drive->get_u32(size_item::kSectorSize, kind::kSize).value_or(0), 512u);
  // The drive control is stored as bytes under the base kind and decoded here; 512-byte sectors
  // give sector_log2 9.
  const auto control =
      DriveControl::decode(drive->get_bytes(base_item::kDriveControl, kind::kBase).value_or(std::vector<std::byte>()));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->sector_log2, 9u);
  EXPECT_EQ(control->alignment_log2, 9u);
  EXPECT_EQ(control->attempts, BlockDeviceReader::kDefaultAttempts);
  EXPECT_FALSE(drive->has_item(1, kind::kIdnt));  // not a Physical Drive on a whole disk
}

TEST(BlockDeviceReaderTest, WritableReaderPatchesPartialSectors) {
  TempDir dir;
  const std::string path = (dir / "disk.img").string();
  auto bytes = random_bytes(8 * 512, 2);
  write_bytes(path, bytes);
  auto drive = device_drive(path, drive_class::kPhysicalDrive, &BlockDeviceReader::open);
  Ref<Reader> writer = drive->reader(ReaderKind::Writable);
  ASSERT_TRUE(writer);
  const auto patch = random_bytes(1000, 3);
  // Bytes 700 to 1699 span sectors 1 to 3 and start and end mid-sector, so the reader has to keep
  // the untouched parts of sectors 1 and 3.
  ASSERT_EQ(writer->write(patch.data(), 700, 1000), 1000u);
  std::copy(patch.begin(), patch.end(), bytes.begin() + 700);
  EXPECT_EQ(read_bytes(path), bytes);
}

// Whether the file system behind `path` lets a file be opened with O_DIRECT.
bool accepts_direct_io(const std::string& path) {
  // Opens and closes at once; only whether the open succeeds matters.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(BlockDeviceReaderTest, DirectTransfersWhereAllowedBufferedElsewhere) {
  // tmpfs refused O_DIRECT before Linux 6.6; the reader must read the same either way.
  TempDir dir;
  std::vector<std::string> paths = {(dir / "disk.img").string()};
  // mkstemp replaces the XXXXXX in place, so shm holds the created name for the unlink at the end.
  char shm[] = "/dev/shm/quorvan-test-XXXXXX";
  if (std::filesystem::is_directory("/dev/shm")) {
    const int fd = ::mkstemp(shm);
    if (fd >= 0) {
      ::close(fd);
      paths.push_back(shm);
    }
  }
  const auto bytes = random_bytes(70000, 4);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    write_bytes(path, bytes);
    for (bool use_direct : {true, false}) {
      BlockReaderOptions options;
      options.use_direct_io = use_direct;
      auto drive = device_drive(path, drive_class::kPhysicalDrive, BlockDeviceReader::factory(options));
      Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
      ASSERT_TRUE(reader);
      // Direct I/O is in use only when it was asked for and the file system accepts O_DIRECT for
      // this path.
      EXPECT_EQ(ref_cast<BlockDeviceReader>(reader)->direct_io(), use_direct && accepts_direct_io(path));
      expect_reads_back(*reader, bytes);
    }
  }
  // shm was created only when a second path was added.
  if (paths.size() > 1) ::unlink(shm);
}

TEST(BlockDeviceReaderTest, UnopenablePathsGiveNoReader) {
  TempDir dir;
  // An empty path, a missing file and a directory all fail to open.
  for (const std::string& path : {std::string(), (dir / "missing").string(), dir.path().string()}) {
    auto drive = device_drive(path, drive_class::kPhysicalDrive, &BlockDeviceReader::open);
    EXPECT_FALSE(drive->reader(ReaderKind::ReadOnly)) << path;
    // Without a reader the drive reports size -1.
    EXPECT_EQ(drive->size(), -1) << path;
  }
}

TEST(BlockDeviceReaderTest, ResetsFollowTheSettingsOfTheirReader) {
  SettingsGuard guard;
  TempDir dir;
  const std::string path = (dir / "disk.img").string();
  write_bytes(path, random_bytes(4096, 5));
  auto backend = std::make_shared<ScriptedResets>(false, false);
  BlockReaderOptions options;
  options.reset_backend = backend;

  // The reset setting is read when a reader is created, so the two readers built on either side of
  // this change get different masks.
  settings().reset = 0;
  auto quiet = device_drive(path, drive_class::kPhysicalDrive, BlockDeviceReader::factory(options));
  auto quiet_reader = ref_cast<BlockDeviceReader>(quiet->reader(ReaderKind::ReadOnly));
  ASSERT_TRUE(quiet_reader);
  settings().reset = 1;
  auto loud = device_drive(path, drive_class::kPhysicalDrive, BlockDeviceReader::factory(options));
  auto loud_reader = ref_cast<BlockDeviceReader>(loud->reader(ReaderKind::ReadOnly));
  ASSERT_TRUE(loud_reader);

  LogCapture log;
  // The quiet reader's mask bars both resets, so nothing is called and nothing is posted.
  EXPECT_FALSE(quiet_reader->reset());
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(backend->device_calls, 0);

  // The first reset tries the device and the bus, and both fail; the second calls neither but
  // posts the no-support text again, giving two posts and one call of each, with the path as the
  // disk name.
  EXPECT_FALSE(loud_reader->reset());
  EXPECT_FALSE(loud_reader->reset());
  EXPECT_EQ(backend->device_calls, 1);
  EXPECT_EQ(backend->bus_calls, 1);
  EXPECT_EQ(log.count("Disk " + path + " controller don't support reset command"), 2u);
  EXPECT_EQ(loud_reader->reset_mask() & 0x6, 0x6u);

  // Reopening builds a new reader with a fresh mask: the resets are tried again.
  auto reopened = ref_cast<BlockDeviceReader>(loud->reader(ReaderKind::Reopen));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->reset_mask() & 0x6, 0u);
}

// ---- a real block device (root) ----

// Detaches the loop device when the test ends, however it ends.
class LoopDevice {
 public:
  // losetup -f --show attaches the image to a free loop device and prints its node, and -r
  // attaches it read-only; the image path is single-quoted because it may hold blanks.
  LoopDevice(const std::string& image, bool read_only) {
    const auto r = testing::run_command(std::string("losetup ") + (read_only ? "-r " : "") + "-f --show '" + image +
                                        "' 2>/dev/null");
    if (r.status == 0) {
      // The printed node ends with a newline, stripped here so node_ names the device exactly;
      // node_ stays empty when losetup fails, which the test treats as a reason to skip.
      node_ = r.out;
      while (!node_.empty() && (node_.back() == '\n' || node_.back() == ' ')) node_.pop_back();
    }
  }
  // Detaches only a device this object attached; copying is deleted so the device is detached
  // once.
  ~LoopDevice() {
    if (!node_.empty()) testing::run_command("losetup -d '" + node_ + "' 2>/dev/null");
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& node() const { return node_; }

 private:
  std::string node_;
};

// The access modes (O_RDONLY, O_RDWR ...) of this process's descriptors open on a path.
std::vector<int> access_modes_of(const std::string& path) {
  std::vector<int> modes;
  std::error_code ec;
  // Each entry of /proc/self/fd is a link to what that descriptor has open; errors end the walk or
  // skip the entry instead of throwing.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(it->path(), ec2) != path || ec2) continue;
    std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
    std::string key, value;
    while (info >> key >> value)
      if (key == "flags:") {
        // fdinfo gives the flags in octal; masking with O_ACCMODE keeps only the access mode, so
        // 0100002 gives 2, which is O_RDWR.
        modes.push_back(std::stoi(value, nullptr, 8) & O_ACCMODE);
        break;
      }
  }
  return modes;
}

TEST(BlockDeviceReaderTest, LoopDeviceReadsEveryByteAndIsListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device";
  TempDir dir;
  // The blank in the name checks that the path survives the quoting in LoopDevice.
  const std::string image = (dir / "loop disk.img").string();
  // One MiB plus three sectors, so the size is a whole number of 512-byte sectors.
  const auto bytes = random_bytes(1024 * 1024 + 3 * 512, 6);
  write_bytes(image, bytes);
  // Attached read-only, so that nothing can change the image even if the reader tried.
  LoopDevice loop(image, true);
  if (loop.node().empty()) GTEST_SKIP() << "needs root to attach a loop device (losetup failed)";

  auto drive = device_drive(loop.node(), drive_class::kPhysicalDrive, &BlockDeviceReader::open);
  Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(reader) << "read-only open of " << loop.node();
  EXPECT_EQ(reader->size(), static_cast<int64_t>(bytes.size()));
  expect_reads_back(*reader, bytes);

  const std::vector<std::byte> junk(512, std::byte{0xEE});
  EXPECT_EQ(reader->write(junk.data(), 0, 512), 0u);
  // Every descriptor the reader holds on the device is read-only.
  const auto modes = access_modes_of(loop.node());
  EXPECT_FALSE(modes.empty());
  for (int mode : modes) EXPECT_EQ(mode, O_RDONLY);
  EXPECT_EQ(read_bytes(image), bytes);

  EXPECT_EQ(drive->get_u32(size_item::kSectorSize, kind::kSize).value_or(0), 512u);
  EXPECT_EQ(drive->get_text(base_item::kDriver, kind::kBase).value_or(""), "Linux\\Block\\Physical");
  // A loop device has no bus, in line with the loop0 case of the bus-type table.
  EXPECT_EQ(drive->get_u32(base_item::kBusType, kind::kBase).value_or(99), bus_type::kUnknown);
  const auto geometry = drive->get_bytes(size_item::kGeometry, kind::kSize);
  ASSERT_TRUE(geometry && geometry->size() == 20);
  // The 20-byte geometry encoding tested above, with bytes per sector in its last field.
  EXPECT_EQ(load_u32(geometry->data() + 16), 512u);

  // The enumeration lists the device with its backing file, as a Physical Drive of the right size.
  auto tree = DriveTree::create();
  EnumerationOptions options;
  options.all_drives = false;
  enumerate_linux_drives(*tree, options);
  // Loop devices are listed under their node followed by the backing file in parentheses.
  const std::string expected_name = loop.node() + " (" + image + ")";
  bool found = false;
  // Every drive in the tree is checked, so any other entry with the same name must match as well.
  for (uint32_t i = 0; i < tree->count(); ++i) {
    Ref<Drive> d = tree->get(static_cast<int32_t>(i));
    if (!d || d->display_name() != expected_name) continue;
    found = true;
    EXPECT_EQ(d->drive_class(), drive_class::kPhysicalDrive);
    EXPECT_EQ(d->path(), loop.node());
    EXPECT_EQ(d->size(), static_cast<int64_t>(bytes.size()));
  }
  EXPECT_TRUE(found) << expected_name;
}

}  // namespace
}  // namespace quorvan
