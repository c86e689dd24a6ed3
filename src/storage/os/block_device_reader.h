// The reader of Linux block devices (class code 257): the sector-device reader of every drive whose
// path (item 33 of 'BASE') is a device node under /dev. Regular files work too (as a plain sector
// device of 512-byte sectors), which is what tests use when they cannot attach a loop device.
//
// Opening. The node is opened O_RDONLY | O_CLOEXEC, O_RDWR only for a writable reader. A second
// descriptor with O_DIRECT serves aligned transfers so that reads come from the disk and not from the
// page cache; where the device or file refuses O_DIRECT (EINVAL at open or at a transfer) the reader
// goes on with buffered transfers for good.
//
// What the reader learns at creation, and the items it publishes for its drive:
//   (16,'BASE')  drive-control record: sector size from BLKSSZGET (or the geometry's), largest transfer
//                from sysfs queue/max_sectors_kb, buffer alignment = the sector size (what O_DIRECT
//                needs), one attempt per failed sector; rounded and clamped as every sector device.
//   (3,'SIZE')   geometry: heads and sectors per track from HDIO_GETGEO (255/63 when the device has
//                none), cylinders computed from the size (the ioctl's own count is 16 bits wide); the
//                IDE geometry replaces it when it covers at least as much (message 44811).
//   (2,'SIZE')   sector size.
//   (1,'IDNT')   identification, 144 bytes (vendor 32, product 64, firmware 16, serial 32), for
//                Physical Drives (class 16) on whole disks only: other drives keep the names they were
//                given (the drive tree names a drive after its identification). From udev properties,
//                sysfs attributes, and, when the reset mask allows, SCSI INQUIRY with the unit serial
//                number page (bit 0x10 clear) and ATA IDENTIFY DEVICE (bit 0x8 clear).
//   (1,'SCSI')   port (host), path (channel), target, lun, when the disk sits on a SCSI host and every
//                number fits in a byte.
//   (4,'BASE')   bus type (the "Bus Type" value names: 1 IDE/ATA, 2 IDE/ATAPI, 3 SCSI, 5 USB ...).
//   (34,'BASE')  driver name "Linux\Block\Physical" (class 16) or "Linux\Block\Logical".
// The size comes from BLKGETSIZE64 (fstat for regular files), else the sysfs partition size, else
// the geometry. Partition facts (number, start, size) come from sysfs.
//
// Reset. `reset()` runs one recovery step before a retry: SG_SCSI_RESET of the device, then of the bus,
// as the reset mask allows (`reset_step`). The mask is built from Settings at creation and lives as long
// as the reader: a reset kind that failed once is not tried again on this reader.
//
// Thread rules: as every sector reader (storage/sector_reader.h). Transfers, resets and SG_IO commands
// run under the transfer lock; the facts learned at creation are constant afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "storage/drive.h"
#include "storage/os/scsi_identify.h"
#include "storage/os/sysfs.h"
#include "storage/os/udev_devices.h"
#include "storage/sector_reader.h"

namespace quorvan {

// ---- reset mask and reset step ----

namespace reset_mask {
inline constexpr uint32_t kNoDeviceReset = 0x2;    // also set once a device reset failed
inline constexpr uint32_t kNoBusReset = 0x4;       // also set once a bus reset failed
inline constexpr uint32_t kNoIdeIdentify = 0x8;    // ATA IDENTIFY DEVICE is not sent
inline constexpr uint32_t kNoScsiCommands = 0x10;  // SCSI INQUIRY is not sent
}  // namespace reset_mask

// Bits 0x2 and 0x4 when `reset` is 0, 0x8 when `no_ide_ext` is set, 0x10 when `no_scsi_ext` is set.
uint32_t reset_mask_from_settings(const Settings& s);

// What performs the resets: the reader's SG_SCSI_RESET calls, or a fake in tests.
class ResetBackend {
 public:
  virtual ~ResetBackend() = default;
  virtual bool device_reset() = 0;
  virtual bool bus_reset() = 0;
};

// One recovery step. Without the "reset" setting (`resets_enabled` false): false at once, no message.
// Otherwise the device reset ("Performing device reset", flags 0x110) unless its bit is set; success
// ends the step with true, failure sets bit 0x2 for good. Then the bus reset the same way ("Performing
// bus reset", bit 0x4). When both are exhausted (now or in an earlier step): 44809 with the drive name
// (flags 0x204) and false.
bool reset_step(uint32_t& mask, bool resets_enabled, ResetBackend& backend, std::string_view drive_name);

// ---- geometry ----

struct DiskGeometry {
  static constexpr size_t kEncodedSize = 20;
  uint64_t cylinders = 0;
  uint32_t tracks_per_cylinder = 0;
  uint32_t sectors_per_track = 0;
  uint32_t bytes_per_sector = 0;

  // C × H × S × B, saturating at the 64-bit maximum.
  uint64_t capacity() const;
  bool known() const { return tracks_per_cylinder != 0 && sectors_per_track != 0 && bytes_per_sector != 0; }
  std::array<std::byte, kEncodedSize> encode() const;
  friend bool operator==(const DiskGeometry&, const DiskGeometry&) = default;
};

// The system's geometry: heads and sectors per track as the device reports them (0: 255 and 63), the
// sector size, and cylinders = size / (H × S × B) when the size is known, else the reported count.
DiskGeometry system_geometry(uint32_t heads, uint32_t sectors, uint32_t reported_cylinders, int64_t size,
                             uint32_t sector_size);
// The IDE geometry of IDENTIFY data (default CHS, logical sector size); unknown when it has none.
DiskGeometry ide_geometry(const AtaIdentity& id);
// True when the IDE geometry is known and covers at least as much as the system's.
bool ide_geometry_wins(const DiskGeometry& ide, const DiskGeometry& system);

// ---- identification ----

struct DeviceIdentification {
  static constexpr size_t kEncodedSize = 144;
  static constexpr size_t kVendorOffset = 0, kVendorSize = 32;
  static constexpr size_t kProductOffset = 32, kProductSize = 64;
  static constexpr size_t kFirmwareOffset = 96, kFirmwareSize = 16;
  static constexpr size_t kSerialOffset = 112, kSerialSize = 32;

  std::string vendor, product, firmware, serial;

  bool empty() const { return vendor.empty() && product.empty() && firmware.empty() && serial.empty(); }
  // Each text cut to its field less one byte (a field always ends with a zero), zero-padded.
  std::array<std::byte, kEncodedSize> encode() const;
};

// Everything identification is built from; any part may be missing.
struct IdentificationSources {
  UdevProperties udev;  // ID_VENDOR(_ENC), ID_MODEL(_ENC), ID_REVISION, ID_SERIAL_SHORT
  // sysfs attributes of the disk: device/vendor, device/model, device/rev (SCSI disks),
  // device/firmware_rev, device/serial (NVMe), serial (virtio).
  std::string sysfs_vendor, sysfs_model, sysfs_revision, sysfs_serial;
  std::optional<InquiryData> inquiry;
  std::optional<std::string> unit_serial;
  std::optional<AtaIdentity> ata;
};

// The fields, each from the first source that has it: product and firmware and serial from ATA
// IDENTIFY, then udev, then INQUIRY (and the unit serial number page), then sysfs; vendor from udev,
// INQUIRY, sysfs. The vendor "ATA" (what the kernel's translation layer puts in INQUIRY) names no
// maker and is dropped. Every text has its blanks collapsed.
DeviceIdentification merge_identification(const IdentificationSources& sources);

// ---- bus type ----

namespace bus_type {
inline constexpr uint32_t kUnknown = 0;
inline constexpr uint32_t kAta = 1;
inline constexpr uint32_t kAtapi = 2;
inline constexpr uint32_t kScsi = 3;
inline constexpr uint32_t kFloppy = 4;
inline constexpr uint32_t kUsb = 5;
inline constexpr uint32_t k1394 = 6;
inline constexpr uint32_t kSsa = 7;
inline constexpr uint32_t kFibreChannel = 8;
inline constexpr uint32_t kRaid = 9;
}  // namespace bus_type

// From udev's ID_BUS when set, else the sysfs transport (sysfs::transport_of); "ata" gives ATAPI for
// optical drives (kind 2 or 4). md devices are RAID, fd* floppies; NVMe, virtio, MMC and everything
// else Unknown (the value names have nothing closer).
uint32_t bus_type_for(std::string_view id_bus, std::string_view transport, std::string_view kernel_name,
                      uint16_t device_kind);

// The driver name item.
std::string block_driver_name(uint16_t drive_class);

// ---- the reader ----

struct BlockReaderOptions {
  std::filesystem::path sys_root = "/sys";
  bool use_udev = true;   // ask udev for the device's properties
  bool use_sg_io = true;  // send INQUIRY / IDENTIFY (still subject to the reset mask)
  bool use_direct_io = true;
  // The reset backend; null: SG_SCSI_RESET on the reader's descriptor.
  std::shared_ptr<ResetBackend> reset_backend;
};

class BlockDeviceReader : public SectorReader {
 public:
  static constexpr uint32_t kDefaultAttempts = 1;

  // The reader factory with the default options.
  static Ref<Reader> open(Drive& drive, bool writable);
  // A factory with other options (tests).
  static ReaderFactory factory(BlockReaderOptions options);

  // Invalid when the drive's path is empty or cannot be opened (the error code is kept).
  BlockDeviceReader(Drive& drive, bool writable, const BlockReaderOptions& options = {});

  int64_t size() const override { return size_; }
  bool reset() override;

  uint32_t reset_mask() const;
  bool direct_io() const;                                             // transfers currently use O_DIRECT where aligned
  uint32_t logical_sector_size() const { return logical_sector_; }    // 0 when unknown
  uint32_t physical_sector_size() const { return physical_sector_; }  // 0 when unknown
  const DiskGeometry& geometry() const { return geometry_; }
  const std::optional<sysfs::PartitionInfo>& partition() const { return partition_; }
  const std::filesystem::path& sysfs_dir() const { return sysfs_dir_; }

 protected:
  ~BlockDeviceReader() override;
  uint32_t device_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t device_write(const void* buffer, int64_t position, uint32_t size) override;

 private:
  class IoctlResets;
  bool use_direct(const void* buffer, int64_t position, uint32_t size) const;
  void give_up_direct();
  void probe(Drive& drive, const BlockReaderOptions& options);

  int fd_ = -1;
  int direct_fd_ = -1;  // guarded by the transfer lock after creation
  int64_t size_ = -1;
  uint32_t logical_sector_ = 0;
  uint32_t physical_sector_ = 0;
  uint32_t direct_alignment_ = 512;
  DiskGeometry geometry_;
  std::optional<sysfs::PartitionInfo> partition_;
  std::filesystem::path sysfs_dir_;
  uint32_t mask_ = 0;  // guarded by the transfer lock after creation
  bool resets_enabled_ = false;
  std::shared_ptr<ResetBackend> resets_;
};

}  // namespace quorvan
