/*
 * Opens a Linux block device node, or a regular file, as a sector reader. The constructor runs
 * probe once to learn the size, sector sizes, geometry, partition facts and identification,
 * publishes them as drive items, and ends by passing a drive-control record to setup_sector_io.
 * The free functions hold the decisions that need no descriptor: reset masks and the reset step,
 * geometry derivation and comparison, identification merging and bus-type mapping. After creation,
 * device_read and device_write serve transfers, trying the O_DIRECT descriptor for aligned
 * requests before the buffered one. reset() applies reset_step to the reader's mask under the
 * transfer lock.
 */
#include "storage/os/block_device_reader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include "core/event_log.h"
#include "core/messages.h"
#include "storage/fourcc.h"
#include "storage/path_reader.h"

namespace quorvan {

namespace fs = std::filesystem;

// ---- reset mask and reset step ----

uint32_t reset_mask_from_settings(const Settings& s) {
  // The mask starts empty, so only settings decide its bits here; the failure bits for device and
  // bus resets are added later by reset_step.
  uint32_t mask = 0;
  if (s.reset == 0) mask |= reset_mask::kNoDeviceReset | reset_mask::kNoBusReset;
  if (s.no_ide_ext != 0) mask |= reset_mask::kNoIdeIdentify;
  if (s.no_scsi_ext != 0) mask |= reset_mask::kNoScsiCommands;
  return mask;
}

namespace {
constexpr uint32_t kResetTraceFlags = logflag::kResetTrace | logflag::kDebugMode;  // 0x110
constexpr uint32_t kNoResetFlags = logflag::kWarning | logflag::kDisk;             // 0x204
constexpr uint32_t kIdeGeometryFlags = logflag::kWarning | logflag::kWindows;      // 0x20004
}  // namespace

// The mask is taken by reference, so an exhausted reset stays exhausted for the caller. Example:
// with mask 0, a failed device reset and a successful bus reset return true with mask 0x2, and the
// next step goes straight to the bus reset.
bool reset_step(uint32_t& mask, bool resets_enabled, ResetBackend& backend, std::string_view drive_name) {
  if (!resets_enabled) return false;
  if ((mask & reset_mask::kNoDeviceReset) == 0) {
    log_event(kResetTraceFlags, "Performing device reset");
    if (backend.device_reset()) return true;
    // Once set, this bit skips the device reset in every later step; control falls through so this
    // same step still tries the bus reset.
    mask |= reset_mask::kNoDeviceReset;
  }
  if ((mask & reset_mask::kNoBusReset) == 0) {
    log_event(kResetTraceFlags, "Performing bus reset");
    if (backend.bus_reset()) return true;
    mask |= reset_mask::kNoBusReset;
  }
  // A string_view need not end in a zero, so it is copied to get a c_str for the message.
  const std::string name(drive_name);
  log_event(kNoResetFlags, "%s", format_message(msg::m44809, name.c_str()).c_str());
  return false;
}

// ---- geometry ----

uint64_t DiskGeometry::capacity() const {
  // Each factor is checked before multiplying: v > kMax / f means v × f would overflow, so the
  // result saturates. A zero factor skips the check and makes the product 0.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = cylinders;
  for (uint64_t f : {uint64_t{tracks_per_cylinder}, uint64_t{sectors_per_track}, uint64_t{bytes_per_sector}}) {
    if (f != 0 && v > kMax / f) return kMax;
    v *= f;
  }
  return v;
}

// The layout is 20 bytes: cylinders in 8 bytes at offset 0, then tracks, sectors and sector size
// in 4 bytes each at offsets 8, 12 and 16.
std::array<std::byte, DiskGeometry::kEncodedSize> DiskGeometry::encode() const {
  std::array<std::byte, kEncodedSize> out{};
  store_u64(out.data(), cylinders);
  store_u32(out.data() + 8, tracks_per_cylinder);
  store_u32(out.data() + 12, sectors_per_track);
  store_u32(out.data() + 16, bytes_per_sector);
  return out;
}

// Example: size 500107862016, no reported geometry, 512-byte sectors gives 255 × 63 × 512 =
// 8225280 bytes per cylinder and 60801 cylinders, with the remainder dropped. Reported cylinders
// are used only when the size is negative and the device reported heads and sectors.
DiskGeometry system_geometry(uint32_t heads, uint32_t sectors, uint32_t reported_cylinders, int64_t size,
                             uint32_t sector_size) {
  DiskGeometry g;
  // Devices without a geometry of their own get the customary translation of large disks.
  const bool reported = heads != 0 && sectors != 0;
  g.tracks_per_cylinder = reported ? heads : 255;
  g.sectors_per_track = reported ? sectors : 63;
  g.bytes_per_sector = sector_size;
  // A zero sector size returns before the division, with cylinders 0 and a geometry that known()
  // rejects.
  if (sector_size == 0) return g;
  if (size >= 0) {
    g.cylinders =
        static_cast<uint64_t>(size) / (uint64_t{g.tracks_per_cylinder} * g.sectors_per_track * g.bytes_per_sector);
  } else if (reported) {
    g.cylinders = reported_cylinders;
  }
  return g;
}

DiskGeometry ide_geometry(const AtaIdentity& id) {
  // Any zero CHS field yields an all-zero geometry; a zero logical sector size also leaves it
  // unknown.
  if (id.cylinders == 0 || id.heads == 0 || id.sectors_per_track == 0) return {};
  return DiskGeometry{id.cylinders, id.heads, id.sectors_per_track, id.logical_sector_size};
}

bool ide_geometry_wins(const DiskGeometry& ide, const DiskGeometry& system) {
  // Ties go to the IDE geometry. Example: 16383 × 16 × 63 × 512 = 8455200768 bytes loses to a
  // system geometry of 60801 × 255 × 63 × 512.
  return ide.known() && ide.cylinders != 0 && ide.capacity() >= system.capacity();
}

// ---- identification ----

std::array<std::byte, DeviceIdentification::kEncodedSize> DeviceIdentification::encode() const {
  std::array<std::byte, kEncodedSize> out{};
  auto put = [&](const std::string& text, size_t offset, size_t size) {
    // The zero-initialised array supplies the padding, and copying at most size - 1 bytes never
    // overwrites a field's last byte.
    std::memcpy(out.data() + offset, text.data(), std::min(text.size(), size - 1));
  };
  put(vendor, kVendorOffset, kVendorSize);
  put(product, kProductOffset, kProductSize);
  put(firmware, kFirmwareOffset, kFirmwareSize);
  put(serial, kSerialOffset, kSerialSize);
  return out;
}

namespace {

// An ID_* property: the escaped form when present, else the plain one (where udev put '_' for blanks).
std::string udev_text(const UdevProperties& p, std::string_view name) {
  const std::string encoded = std::string(name) + "_ENC";
  if (auto v = property(p, encoded); !v.empty()) return collapse_blanks(decode_udev_escapes(v));
  std::string plain(property(p, name));
  // Every underscore in the plain form becomes a blank, including one that was in the device's own
  // text; "DISK_01" becomes "DISK 01".
  std::replace(plain.begin(), plain.end(), '_', ' ');
  return collapse_blanks(plain);
}

template <class... T>
std::string first_of(const T&... candidates) {
  std::string out;
  ((out.empty() ? (void)(out = collapse_blanks(candidates)) : (void)0), ...);
  return out;
}

}  // namespace

DeviceIdentification merge_identification(const IdentificationSources& s) {
  // Passed for absent optional sources; an empty candidate never wins in first_of.
  const std::string none;
  const auto& ata = s.ata;
  const auto& inq = s.inquiry;
  DeviceIdentification id;
  id.vendor = first_of(udev_text(s.udev, "ID_VENDOR"), inq ? inq->vendor : none, s.sysfs_vendor);
  // The comparison is made after collapsing, so only the exact text "ATA" is dropped, and the
  // vendor is then left empty.
  if (id.vendor == "ATA") id.vendor.clear();
  id.product =
      first_of(ata ? ata->model : none, udev_text(s.udev, "ID_MODEL"), inq ? inq->product : none, s.sysfs_model);
  id.firmware = first_of(ata ? ata->firmware : none, std::string(property(s.udev, "ID_REVISION")),
                         inq ? inq->revision : none, s.sysfs_revision);
  id.serial = first_of(ata ? ata->serial : none, std::string(property(s.udev, "ID_SERIAL_SHORT")),
                       s.unit_serial.value_or(none), s.sysfs_serial);
  return id;
}

// ---- bus type ----

uint32_t bus_type_for(std::string_view id_bus, std::string_view transport, std::string_view kernel_name,
                      uint16_t kind) {
  // A non-empty ID_BUS always overrides the transport. The kernel-name tests run only when neither
  // names a known bus; "md0" gives RAID and "fd0" gives floppy.
  const std::string_view bus = id_bus.empty() ? transport : id_bus;
  const bool optical = kind == device_kind::kCdrom || kind == device_kind::kChanger;
  if (bus == "ata") return optical ? bus_type::kAtapi : bus_type::kAta;
  if (bus == "scsi" || bus == "sas") return bus_type::kScsi;
  if (bus == "usb") return bus_type::kUsb;
  if (bus == "ieee1394") return bus_type::k1394;
  if (bus == "fc") return bus_type::kFibreChannel;
  if (kernel_name.substr(0, 2) == "md") return bus_type::kRaid;
  if (kernel_name.substr(0, 2) == "fd") return bus_type::kFloppy;
  return bus_type::kUnknown;
}

std::string block_driver_name(uint16_t drive_class) {
  // The escaped backslashes put single backslashes in the text.
  return drive_class == drive_class::kPhysicalDrive ? "Linux\\Block\\Physical" : "Linux\\Block\\Logical";
}

// ---- the reader ----

class BlockDeviceReader::IoctlResets : public ResetBackend {
 public:
  // The descriptor belongs to the reader, which closes it; this object only borrows it.
  explicit IoctlResets(int fd) : fd_(fd) {}
  bool device_reset() override { return issue(SG_SCSI_RESET_DEVICE); }
  bool bus_reset() override { return issue(SG_SCSI_RESET_BUS); }

 private:
  // Without this bit the kernel escalates a failed device reset to the target, the bus and the whole
  // host, which would disturb every other disk on the controller.
  static constexpr int kNoEscalate = 0x100;
  // The call is retried only when a signal interrupts it. Any other failure returns false, and
  // reset_step treats that as permanent for this reader.
  bool issue(int kind) const {
    int arg = kind | kNoEscalate;
    int r;
    do {
      r = ::ioctl(fd_, SG_SCSI_RESET, &arg);
    } while (r != 0 && errno == EINTR);
    return r == 0;
  }
  int fd_;
};

Ref<Reader> BlockDeviceReader::open(Drive& drive, bool writable) {
  return make_valid<BlockDeviceReader>(drive, writable);
}

ReaderFactory BlockDeviceReader::factory(BlockReaderOptions options) {
  // The options are moved into the factory once. Each reader it makes gets a copy, so all of them
  // share one reset_backend pointer.
  return [options = std::move(options)](Drive& drive, bool writable) -> Ref<Reader> {
    return make_valid<BlockDeviceReader>(drive, writable, options);
  };
}

BlockDeviceReader::BlockDeviceReader(Drive& drive, bool writable, const BlockReaderOptions& options)
    : SectorReader(&drive, writable) {
  const std::string path = drive.path();
  // An empty path makes the reader invalid without setting a last-error code.
  if (path.empty()) {
    set_valid(false);
    return;
  }
  uint32_t error = 0;
  fd_ = open_drive_path(path, writable, 0, error);
  if (fd_ < 0) {
    set_last_error(error);
    set_valid(false);
    return;
  }
  // A failed O_DIRECT open is ignored; direct_fd_ then stays negative and every transfer uses fd_.
  if (options.use_direct_io) {
    uint32_t ignored = 0;
    direct_fd_ = open_drive_path(path, writable, O_DIRECT, ignored);
  }
  // The mask must be built before probe, which checks bits 0x8 and 0x10 before sending INQUIRY or
  // IDENTIFY.
  mask_ = reset_mask_from_settings(settings());
  resets_enabled_ = settings().reset != 0;
  resets_ = options.reset_backend ? options.reset_backend : std::make_shared<IoctlResets>(fd_);
  probe(drive, options);
}

BlockDeviceReader::~BlockDeviceReader() {
  // A descriptor of -1 was never opened or was already closed by give_up_direct.
  if (direct_fd_ >= 0) ::close(direct_fd_);
  if (fd_ >= 0) ::close(fd_);
}

void BlockDeviceReader::probe(Drive& drive, const BlockReaderOptions& options) {
  const uint16_t cls = drive.drive_class();
  const uint16_t kind = drive.device_kind();
  const uint32_t default_sector = default_sector_size_for_kind(kind);

  struct stat st {};
  // If fstat fails, the node counts as neither block nor regular file, so size stays -1 and the
  // geometry gets 255/63 with 0 cylinders.
  const bool have_stat = ::fstat(fd_, &st) == 0;
  const bool block = have_stat && S_ISBLK(st.st_mode);
  int64_t size = -1;
  uint32_t heads = 0, sectors = 0, reported_cylinders = 0;
  uint32_t largest_transfer = 0;
  UdevProperties udev;
  fs::path disk_dir;

  if (block) {
    uint64_t bytes = 0;
    // A size beyond INT64_MAX is not stored, leaving size unknown.
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0 && bytes <= static_cast<uint64_t>(INT64_MAX))
      size = static_cast<int64_t>(bytes);
    int logical = 0;
    // A zero or negative answer keeps logical_sector_ at 0, so the kind's default sector size is
    // used for the geometry.
    if (::ioctl(fd_, BLKSSZGET, &logical) == 0 && logical > 0) logical_sector_ = static_cast<uint32_t>(logical);
    unsigned int physical = 0;
    if (::ioctl(fd_, BLKPBSZGET, &physical) == 0) physical_sector_ = physical;
    hd_geometry geo{};
    // If this ioctl fails, heads and sectors stay 0 and system_geometry uses 255/63.
    if (::ioctl(fd_, HDIO_GETGEO, &geo) == 0) {
      heads = geo.heads;
      sectors = geo.sectors;
      reported_cylinders = geo.cylinders;
    }
    sysfs_dir_ = sysfs::block_device_dir(options.sys_root, st.st_rdev);
    if (!sysfs_dir_.empty()) {
      partition_ = sysfs::partition_info(sysfs_dir_);
      disk_dir = sysfs::whole_disk_dir(sysfs_dir_);
      // The value is converted from KiB to bytes, with kb capped at 4194303 so the product fits 32
      // bits; 1280 becomes 1310720.
      if (auto kb = sysfs::read_u64(disk_dir / "queue" / "max_sectors_kb"))
        largest_transfer = static_cast<uint32_t>(std::min<uint64_t>(*kb, UINT32_MAX / 1024) * 1024);
    }
    if (options.use_udev) udev = udev_properties(st.st_rdev);
  } else if (have_stat && S_ISREG(st.st_mode)) {
    // Regular files get no ioctls, so their sector sizes stay 0 and the defaults apply.
    size = static_cast<int64_t>(st.st_size);
  }

  // Sizes the system could not tell: the partition's, else the geometry's (below).
  if (size < 0 && partition_) size = static_cast<int64_t>(partition_->size);
  const uint32_t geometry_sector = logical_sector_ != 0 ? logical_sector_ : default_sector;
  geometry_ = system_geometry(heads, sectors, reported_cylinders, size, geometry_sector);

  // A block device found in sysfs that is not a partition.
  const bool whole_disk = block && !sysfs_dir_.empty() && !partition_;
  const std::string transport = disk_dir.empty() ? std::string() : sysfs::transport_of(options.sys_root, disk_dir);

  if (cls == drive_class::kPhysicalDrive && whole_disk) {
    IdentificationSources sources;
    sources.udev = udev;
    const auto address = sysfs::scsi_address_of(disk_dir);
    // A SCSI address means vendor, model and rev come from the device directory; NVMe disks use
    // other attribute names and have no vendor.
    if (address) {
      sources.sysfs_vendor = sysfs::read_text(disk_dir / "device" / "vendor").value_or("");
      sources.sysfs_model = sysfs::read_text(disk_dir / "device" / "model").value_or("");
      sources.sysfs_revision = sysfs::read_text(disk_dir / "device" / "rev").value_or("");
    } else if (transport == "nvme") {
      sources.sysfs_model = sysfs::read_text(disk_dir / "device" / "model").value_or("");
      sources.sysfs_revision = sysfs::read_text(disk_dir / "device" / "firmware_rev").value_or("");
      sources.sysfs_serial = sysfs::read_text(disk_dir / "device" / "serial").value_or("");
    }
    // The disk directory's own serial attribute is read only when no serial came from the device
    // directory.
    if (sources.sysfs_serial.empty()) sources.sysfs_serial = sysfs::read_text(disk_dir / "serial").value_or("");

    if (options.use_sg_io && (mask_ & reset_mask::kNoScsiCommands) == 0) {
      sources.inquiry = scsi_inquiry(fd_);
      // The unit serial number page is asked for only after INQUIRY answered.
      if (sources.inquiry) sources.unit_serial = scsi_unit_serial_number(fd_);
    }
    // IDENTIFY goes to disks only (optical drives abort it), and not through USB or FireWire bridges:
    // some of them hang on pass-through commands they do not know.
    const std::string_view id_bus = property(udev, "ID_BUS");
    const bool bridged = transport == "usb" || transport == "ieee1394" || id_bus == "usb" || id_bus == "ieee1394";
    if (options.use_sg_io && (mask_ & reset_mask::kNoIdeIdentify) == 0 && kind == device_kind::kDisk && !bridged) {
      sources.ata = ata_identify_device(fd_);
      if (sources.ata) {
        const DiskGeometry ide = ide_geometry(*sources.ata);
        if (ide_geometry_wins(ide, geometry_)) {
          // Values are clamped to INT_MAX because the message takes int arguments.
          auto num = [](uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT_MAX)); };
          log_event(
              kIdeGeometryFlags, "%s",
              format_message(msg::m44811, num(ide.cylinders), num(ide.tracks_per_cylinder), num(ide.sectors_per_track),
                             num(ide.bytes_per_sector), num(geometry_.cylinders), num(geometry_.tracks_per_cylinder),
                             num(geometry_.sectors_per_track), num(geometry_.bytes_per_sector))
                  .c_str());
          geometry_ = ide;
        }
      }
    }
    const DeviceIdentification id = merge_identification(sources);
    // The item is written only when at least one field is non-empty.
    if (!id.empty()) set_own_item(1, kind::kIdnt, id.encode(), 0);
  }

  // The geometry's size is used only when the size is still unknown and the cylinders are
  // non-zero; the saturating capacity is rejected above INT64_MAX.
  if (size < 0 && geometry_.known() && geometry_.cylinders != 0) {
    const uint64_t c = geometry_.capacity();
    if (c <= static_cast<uint64_t>(INT64_MAX)) size = static_cast<int64_t>(c);
  }
  size_ = size;
  // Without a logical size, this is the geometry's sector size: the kind's default, or the IDE
  // logical size when the IDE geometry replaced the system's.
  const uint32_t sector = logical_sector_ != 0 ? logical_sector_ : geometry_.bytes_per_sector;

  if (!disk_dir.empty()) {
    if (const auto address = sysfs::scsi_address_of(disk_dir);
        address && address->host <= 255 && address->channel <= 255 && address->target <= 255 && address->lun <= 255) {
      const std::array<std::byte, 4> value{std::byte(address->host), std::byte(address->channel),
                                           std::byte(address->target), std::byte(address->lun)};
      set_own_item(1, kind::kScsi, value, 0);
    }
  }
  if (block) {
    // The kernel name is the whole disk's directory name, so it is empty when sysfs had no entry.
    const uint32_t bus = bus_type_for(property(udev, "ID_BUS"), transport, disk_dir.filename().string(), kind);
    set_own_item(base_item::kBusType, kind::kBase, encode_u32(bus), 0);
  }
  if (geometry_.known()) set_own_item(size_item::kGeometry, kind::kSize, geometry_.encode(), 2);
  if (sector != 0) set_own_item(size_item::kSectorSize, kind::kSize, encode_u32(sector), 0);
  // This item is published for every reader that reaches probe, regular files included.
  set_own_item(base_item::kDriver, kind::kBase, encode_text(block_driver_name(cls)), 0);

  // O_DIRECT wants buffers, positions and lengths aligned to the logical sector.
  direct_alignment_ = std::max<uint32_t>(logical_sector_, 512);
  // The usual transfer is 64 KiB, less where the device takes less in one request.
  const uint32_t max_transfer = largest_transfer != 0 ? std::min<uint32_t>(largest_transfer, 65536) : 0;
  const DriveControl control = DriveControl::from_bytes(sector, max_transfer, largest_transfer, direct_alignment_,
                                                        kDefaultAttempts, default_sector);
  setup_sector_io(control, default_sector);
}

uint32_t BlockDeviceReader::reset_mask() const {
  // Taken under the transfer lock because reset() changes the mask.
  std::lock_guard lock(transfer_mutex());
  return mask_;
}

bool BlockDeviceReader::direct_io() const {
  std::lock_guard lock(transfer_mutex());
  return direct_fd_ >= 0;
}

bool BlockDeviceReader::reset() {
  std::lock_guard lock(transfer_mutex());
  // With no drive, the message gets an empty name.
  const std::string name = drive_ptr() != nullptr ? drive_ptr()->display_name() : std::string();
  return reset_step(mask_, resets_enabled_, *resets_, name);
}

bool BlockDeviceReader::use_direct(const void* buffer, int64_t position, uint32_t size) const {
  if (direct_fd_ < 0) return false;
  const auto a = direct_alignment_;
  // Buffer address, position and length must all be multiples. Example: with alignment 4096,
  // position 8192 and length 512 go buffered.
  return reinterpret_cast<uintptr_t>(buffer) % a == 0 && static_cast<uint64_t>(position) % a == 0 && size % a == 0;
}

void BlockDeviceReader::give_up_direct() {
  if (direct_fd_ >= 0) ::close(direct_fd_);
  // Once this is -1, use_direct refuses every later transfer on this reader.
  direct_fd_ = -1;
}

uint32_t BlockDeviceReader::device_read(void* buffer, int64_t position, uint32_t size) {
  int err = 0;
  uint32_t n = 0;
  bool done = false;
  if (use_direct(buffer, position, size)) {
    n = pread_full(direct_fd_, buffer, position, size, err);
    // The device or the file system behind a file refuses direct transfers: buffered from now on.
    if (n == 0 && err == EINVAL) {
      give_up_direct();
    } else {
      done = true;
    }
  }
  if (!done) n = pread_full(fd_, buffer, position, size, err);
  if (err != 0) {
    set_last_error(error_code_from_errno(err, false));
  } else if (n < size && size_ >= 0 && position + n < size_) {
    set_last_error(error_code::kReadFault);  // short inside the device without an error
  } else {
    set_last_error(error_code::kNone);  // complete, or the end of the device
  }
  return n;
}

uint32_t BlockDeviceReader::device_write(const void* buffer, int64_t position, uint32_t size) {
  int err = 0;
  uint32_t n = 0;
  bool done = false;
  if (use_direct(buffer, position, size)) {
    n = pwrite_full(direct_fd_, buffer, position, size, err);
    // The same fallback rule as reads applies: only EINVAL with no bytes written switches to
    // buffered transfers for good.
    if (n == 0 && err == EINVAL) {
      give_up_direct();
    } else {
      done = true;
    }
  }
  if (!done) {
    n = pwrite_full(fd_, buffer, position, size, err);
    // Buffered writes go through the page cache; the device must hold them before we report success.
    if (n > 0 && err == 0 && ::fdatasync(fd_) != 0) {
      err = errno;
      n = 0;
    }
  }
  if (err != 0) {
    set_last_error(error_code_from_errno(err, true));
  } else if (n < size) {
    set_last_error(error_code::kWriteFault);
  } else {
    set_last_error(error_code::kNone);
  }
  return n;
}

}  // namespace quorvan
