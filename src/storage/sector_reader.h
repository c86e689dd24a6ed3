// The sector-aligned read shared by every reader of a sector device.
//
// A sector-device reader derives from `SectorReader` and plugs in three things: `device_read` and
// `device_write` (whole sectors at sector-aligned positions, straight to the device) and `reset` (one
// recovery step before a retry; the default does nothing and returns false). Everything else is here:
//
// - the drive-control record (item 16 of 'BASE', 20 bytes: five 32-bit fields, exponents t, u, a, s and
//   the attempts R) with its rounding and clamping rules; `update_item(16,'BASE')` changes it at run
//   time (the property display does so through the drive);
// - a bounce buffer of 2^max(12, s) bytes, aligned to 4096 (the largest alignment a record can ask for),
//   allocated once per reader and reused (no allocation on the transfer path);
// - the read loop: misaligned heads and tails and misaligned caller buffers go through the bounce
//   buffer; aligned whole-sector requests go straight into the caller's buffer, up to the maximum
//   transfer;
// - failure handling: a transfer that comes back short inside the device sets the sticky *damaged* flag
//   (after which every read zeroes its target first); with R > 0 the rest of the chunk (from the first
//   sector not wholly delivered) is read again sector by sector, each attempt preceded by a reset request, and a sector that fails R times is
//   zero-filled and reported (44803); with R = 0 the unread rest is zero-filled and reported once at the
//   chunk's position (44801). So reads inside the device always return the full length. A short
//   transfer is taken as the end of the device (and the read ends there) only when it reaches the known
//   size, or, with an unknown size, when it came back without an error. A failure the device gave no
//   error code for is reported as a read fault (30) or write fault (29).
// - writes follow the same chunking (a partial sector is read, patched and written back); a short
//   write is retried the same way and reported with 44802/44804, and the write then stops there and
//   returns the bytes written before the failed sector.
//
// Thread rules: everything runs under the reader's transfer lock (storage/reader.h), including `reset`
// and changes of the drive-control record. `damaged()` and `drive_control()` may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "storage/reader.h"

namespace quorvan {

// The drive-control record. All transfer sizes are exponents of two.
struct DriveControl {
  static constexpr size_t kEncodedSize = 20;
  static constexpr uint32_t kMinSectorLog2 = 9;    // 512
  static constexpr uint32_t kMaxSectorLog2 = 16;   // 65536
  static constexpr uint32_t kMaxLargestLog2 = 18;  // 256 KiB
  static constexpr uint32_t kMaxAlignmentLog2 = 12;

  uint32_t max_transfer_log2 = 16;      // t: the largest single transfer used
  uint32_t largest_transfer_log2 = 18;  // u: the largest transfer the device allows
  uint32_t alignment_log2 = 9;          // a: buffer alignment of direct transfers
  uint32_t sector_log2 = 9;             // s: the I/O unit (sector size)
  uint32_t attempts = 0;                // R: attempts per failed sector; 0 = no retries

  uint32_t sector_size() const { return 1u << sector_log2; }
  uint32_t max_transfer() const { return 1u << max_transfer_log2; }
  uint32_t alignment() const { return 1u << alignment_log2; }
  // The bounce buffer size: 2^max(12, s).
  uint32_t bounce_size() const { return 1u << (sector_log2 > 12 ? sector_log2 : 12); }

  // The rounding and clamping rules: s outside 9 ... 16 becomes the exponent of the default sector
  // size; t is raised to at least s; u becomes 18 when it is below t or above 18; t is lowered to u when
  // above it; a is kept within 1 ... 12.
  DriveControl normalized(uint32_t default_sector_size) const;
  // A record from byte sizes as a device reports them: a sector size outside 512 ... 65536 is replaced
  // by the default, then rounded up to a power of two; transfers are rounded down and the alignment up
  // to powers of two (0 counts as unknown: t and u default to 2^16 and 2^18, a to 1); then normalized.
  static DriveControl from_bytes(uint32_t sector_size, uint32_t max_transfer, uint32_t largest_transfer,
                                 uint32_t alignment, uint32_t attempts, uint32_t default_sector_size);

  std::array<std::byte, kEncodedSize> encode() const;
  // nullopt unless exactly 20 bytes. The fields are taken as they are (normalize before use).
  static std::optional<DriveControl> decode(std::span<const std::byte> bytes);
  friend bool operator==(const DriveControl&, const DriveControl&) = default;
};

// The default sector size of a device kind: 2048 for CD-ROMs and changers, 512 for everything else.
uint32_t default_sector_size_for_kind(uint16_t device_kind);

class SectorReader : public Reader {
 public:
  uint32_t class_code() const override { return class_code::kSectorReader; }

  DriveControl drive_control() const;
  // Set after the first short read; never cleared.
  bool damaged() const { return damaged_.load(std::memory_order_relaxed); }

  // One recovery step before a retry; true when a reset was performed. Called with the transfer lock
  // held. The default performs none.
  virtual bool reset() { return false; }

  // Accepts (16,'BASE') with a 20-byte record: normalized, applied and kept as the reader's item.
  bool update_item(uint32_t item, uint32_t kind, const void* value, size_t size) override;

 protected:
  SectorReader(Drive* drive, bool writable);
  ~SectorReader() override;

  // Sets up the drive-control record (normalized with `default_sector_size`), keeps it as the reader's
  // item (16,'BASE') with descriptor attribute 0, and allocates the bounce buffer. False (and the
  // reader marked invalid) when the buffer cannot be allocated. Call from the subclass's constructor.
  bool setup_sector_io(const DriveControl& control, uint32_t default_sector_size);

  // The device transfers: `size` whole sectors at a sector-aligned `position`. Return the bytes
  // transferred (fewer on failure or at the end of the device) and set the last error (0 when none).
  virtual uint32_t device_read(void* buffer, int64_t position, uint32_t size) = 0;
  virtual uint32_t device_write(const void* buffer, int64_t position, uint32_t size) = 0;

  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t raw_write(const void* buffer, int64_t position, uint32_t size) override;

 private:
  struct AlignedFree {
    void operator()(std::byte* p) const;
  };
  // Reads whole sectors into `target` with recovery; returns the bytes that count as read.
  uint32_t read_sectors(std::byte* target, int64_t position, uint32_t length, int64_t device_size);
  // Writes whole sectors with retries; returns the bytes written up to the first failed sector.
  uint32_t write_sectors(const std::byte* source, int64_t position, uint32_t length, int64_t device_size);
  bool ensure_bounce(uint32_t size);
  // Before a failure is reported: a transfer that failed without an error code gets the fault code.
  void note_fault(bool writing) const;

  DriveControl control_;  // guarded by the transfer lock; copies for readers under the object lock
  uint32_t default_sector_size_ = 512;
  std::unique_ptr<std::byte[], AlignedFree> bounce_;
  uint32_t bounce_capacity_ = 0;
  std::atomic<bool> damaged_{false};
};

}  // namespace quorvan
