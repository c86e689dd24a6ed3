/*
 * Reads and writes devices in whole sectors. raw_read and raw_write split a request into an
 * unaligned head or short tail and sector-aligned chunks of up to max_transfer bytes. Heads and
 * tails go one sector at a time through an aligned bounce buffer. Chunks go straight from the
 * caller's buffer when it meets the alignment, else through the bounce buffer. read_sectors and
 * write_sectors call device_read/device_write; on a short transfer inside the device they retry
 * sector by sector up to the control's attempts. The DriveControl is kept as log2 exponents:
 * normalized, stored in control_ and published as the reader's drive-control item. Transfers use
 * the bounce buffer that setup_sector_io allocates.
 */
#include "storage/sector_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "storage/drive.h"
#include "storage/fourcc.h"

namespace quorvan {

namespace {

// Bounce buffers are allocated with this alignment, and AlignedFree passes the same value back to
// the aligned delete.
constexpr std::align_val_t kBounceAlignment{4096};  // 2^12, the largest alignment a record asks for

// Rounds down: floor_log2(4096) = 12 and floor_log2(5000) = 12; 0 and 1 both give 0.
uint32_t floor_log2(uint32_t v) {
  uint32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

// Rounds up: ceil_log2(5000) = 13, while ceil_log2(4096) stays 12.
uint32_t ceil_log2(uint32_t v) {
  const uint32_t f = floor_log2(v);
  return (v > (1u << f)) ? f + 1 : f;
}

// The exponent of a default sector size; 9 when the default itself is unusable.
uint32_t default_sector_log2(uint32_t default_sector_size) {
  // e.g. 2048 gives 11, and 600 gives 10, so a size that is not a power of two is rounded up.
  if (default_sector_size < 512 || default_sector_size > 65536) return DriveControl::kMinSectorLog2;
  return ceil_log2(default_sector_size);
}

}  // namespace

// Order matters. The sector exponent is fixed first. Then max_transfer is raised to at least one
// sector, and largest_transfer is forced to kMaxLargestLog2 when below max or above that cap. Only
// then is max_transfer lowered to largest.
DriveControl DriveControl::normalized(uint32_t default_sector_size) const {
  DriveControl c = *this;
  if (c.sector_log2 < kMinSectorLog2 || c.sector_log2 > kMaxSectorLog2)
    c.sector_log2 = default_sector_log2(default_sector_size);
  if (c.max_transfer_log2 < c.sector_log2) c.max_transfer_log2 = c.sector_log2;
  if (c.largest_transfer_log2 < c.max_transfer_log2 || c.largest_transfer_log2 > kMaxLargestLog2)
    c.largest_transfer_log2 = kMaxLargestLog2;
  if (c.max_transfer_log2 > c.largest_transfer_log2) c.max_transfer_log2 = c.largest_transfer_log2;
  // An alignment exponent of 0 becomes 1.
  c.alignment_log2 = std::clamp<uint32_t>(c.alignment_log2, 1, kMaxAlignmentLog2);
  return c;
}

// Byte values become exponents. Sector size and alignment round up, transfer limits round down,
// e.g. sector 520 gives 10 and max_transfer 100000 gives 16. A zero means 16 for max_transfer, the
// cap for largest and 1 for alignment.
DriveControl DriveControl::from_bytes(uint32_t sector_size, uint32_t max_transfer, uint32_t largest_transfer,
                                      uint32_t alignment, uint32_t attempts, uint32_t default_sector_size) {
  uint32_t ss = sector_size;
  // A sector size outside 512..65536 is replaced by the default; if that is out of range too,
  // default_sector_log2 supplies the minimum exponent.
  if (ss < 512 || ss > 65536) ss = default_sector_size;
  DriveControl c;
  c.sector_log2 = (ss >= 512 && ss <= 65536) ? ceil_log2(ss) : default_sector_log2(default_sector_size);
  c.max_transfer_log2 = max_transfer != 0 ? floor_log2(max_transfer) : 16;
  c.largest_transfer_log2 = largest_transfer != 0 ? floor_log2(largest_transfer) : kMaxLargestLog2;
  c.alignment_log2 = alignment != 0 ? ceil_log2(alignment) : 1;
  c.attempts = attempts;
  return c.normalized(default_sector_size);
}

// The layout is five 32-bit values in this order, and decode reads them back in the same order, so
// the two must change together.
std::array<std::byte, DriveControl::kEncodedSize> DriveControl::encode() const {
  std::array<std::byte, kEncodedSize> out{};
  store_u32(out.data(), max_transfer_log2);
  store_u32(out.data() + 4, largest_transfer_log2);
  store_u32(out.data() + 8, alignment_log2);
  store_u32(out.data() + 12, sector_log2);
  store_u32(out.data() + 16, attempts);
  return out;
}

std::optional<DriveControl> DriveControl::decode(std::span<const std::byte> bytes) {
  // A wrong length is the only rejection: values are not range-checked here, and update_item
  // normalizes the result afterwards.
  if (bytes.size() != kEncodedSize) return std::nullopt;
  DriveControl c;
  c.max_transfer_log2 = load_u32(bytes.data());
  c.largest_transfer_log2 = load_u32(bytes.data() + 4);
  c.alignment_log2 = load_u32(bytes.data() + 8);
  c.sector_log2 = load_u32(bytes.data() + 12);
  c.attempts = load_u32(bytes.data() + 16);
  return c;
}

uint32_t default_sector_size_for_kind(uint16_t kind) {
  // CD-ROM and changer kinds default to 2048-byte sectors; every other kind defaults to 512.
  return (kind == device_kind::kCdrom || kind == device_kind::kChanger) ? 2048 : 512;
}

// ---- SectorReader ----

void SectorReader::AlignedFree::operator()(std::byte* p) const { ::operator delete[](p, kBounceAlignment); }

SectorReader::SectorReader(Drive* drive, bool writable) : Reader(drive, writable) {}

SectorReader::~SectorReader() = default;

// Returns a copy taken under the object lock, so callers do not wait for a running transfer.
DriveControl SectorReader::drive_control() const {
  std::lock_guard lock(object_mutex());
  return control_;
}

// The buffer only grows, and a smaller request reuses it. When allocation fails, the old buffer
// and capacity are kept.
bool SectorReader::ensure_bounce(uint32_t size) {
  if (bounce_ && bounce_capacity_ >= size) return true;
  auto* p = static_cast<std::byte*>(::operator new[](size, kBounceAlignment, std::nothrow));
  if (p == nullptr) return false;
  bounce_.reset(p);
  bounce_capacity_ = size;
  return true;
}

bool SectorReader::setup_sector_io(const DriveControl& control, uint32_t default_sector_size) {
  // Holding the transfer lock keeps control_ and the bounce buffer from changing under a running
  // transfer, because raw_read and raw_write read control_ without the object lock.
  std::lock_guard transfer(transfer_mutex());
  const DriveControl c = control.normalized(default_sector_size);
  {
    std::lock_guard lock(object_mutex());
    default_sector_size_ = default_sector_size;
    control_ = c;
  }
  // The normalized control, not the caller's, is published as the item.
  set_own_item(base_item::kDriveControl, kind::kBase, c.encode(), 0);
  // No transfer can run without a bounce buffer, so the reader is marked invalid, and
  // Reader::read/write return 0 from then on.
  if (!ensure_bounce(c.bounce_size())) {
    set_valid(false);
    return false;
  }
  return true;
}

bool SectorReader::update_item(uint32_t item, uint32_t kind, const void* value, size_t size) {
  // Only the drive-control item is accepted. Unlike setup_sector_io, a failed allocation here
  // leaves the old control in place and the reader valid.
  if (item != base_item::kDriveControl || kind != kind::kBase || value == nullptr) return false;
  auto decoded = DriveControl::decode({static_cast<const std::byte*>(value), size});
  if (!decoded) return false;
  std::lock_guard transfer(transfer_mutex());
  const DriveControl c = decoded->normalized(default_sector_size_);
  if (!ensure_bounce(c.bounce_size())) return false;
  {
    std::lock_guard lock(object_mutex());
    control_ = c;
  }
  set_own_item(base_item::kDriveControl, kind::kBase, c.encode(), 0);
  return true;
}

namespace {

// How many of `length` bytes at `position` lie inside a device of `device_size` bytes (all of them when
// the size is unknown).
uint32_t inside_device(int64_t position, uint32_t length, int64_t device_size) {
  // e.g. position 1000, length 512 and device size 1200 give 200.
  if (device_size < 0) return length;
  if (position >= device_size) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(length, device_size - position));
}

// Positions beyond this are not served: sector arithmetic must stay inside the 64-bit range.
constexpr int64_t kPositionLimit = std::numeric_limits<int64_t>::max() - (int64_t{1} << 24);

}  // namespace

void SectorReader::note_fault(bool writing) const {
  // A device that came back short without saying why: a read or write fault.
  if (last_error() == error_code::kNone) set_last_error(writing ? error_code::kWriteFault : error_code::kReadFault);
}

uint32_t SectorReader::read_sectors(std::byte* target, int64_t position, uint32_t length, int64_t device_size) {
  // After the first short read the device may leave stale bytes behind: start from zeros.
  if (damaged()) std::memset(target, 0, length);
  // A count above length is clamped to length.
  const uint32_t got = std::min(device_read(target, position, length), length);
  if (got == length) return length;
  const uint32_t inside = inside_device(position, length, device_size);
  // The end of the device rather than a failure: everything inside came back (known size), or the
  // transfer stopped without an error (unknown size).
  if (device_size >= 0 ? got >= inside : last_error() == error_code::kNone) return got;

  // Marks the reader damaged, which makes later calls zero-fill their target before reading.
  damaged_.store(true, std::memory_order_relaxed);
  const uint32_t sector = control_.sector_size();
  const uint32_t attempts = control_.attempts;
  // With no retries, the rest is zero-filled and the full length counted as read. Only the part
  // inside the device is reported, e.g. length 4096, got 1024 and inside 2048 report 1024 bytes at
  // position + 1024.
  if (attempts == 0) {
    std::memset(target + got, 0, length - got);
    note_fault(false);
    report_unread(static_cast<uint64_t>(position), 0, position + got, inside > got ? inside - got : 0);
    return length;
  }
  // Whole sectors already delivered are kept; the rest is read again sector by sector.
  for (uint32_t q = got - got % sector; q < length; q += sector) {
    const uint32_t need = inside_device(position + q, sector, device_size);
    // A sector wholly beyond a known size ends the loop with zeros, and the full length is still
    // returned.
    if (need == 0) {
      std::memset(target + q, 0, length - q);
      break;
    }
    bool ok = false;
    for (uint32_t attempt = 0; attempt < attempts && !ok; ++attempt) {
      // Each try starts with reset() and a zeroed sector, so a failed try leaves no partial data
      // behind.
      reset();
      std::memset(target + q, 0, sector);
      const uint32_t g = device_read(target + q, position + q, sector);
      // need can be less than a sector at the device end, and that many bytes count as success.
      if (g >= need) {
        ok = true;
      } else if (device_size < 0 && last_error() == error_code::kNone) {
        return q + g;  // unknown size: the device ends here
      }
    }
    // A sector that fails every try stays zeros and is reported at its own position; the read
    // still counts as full length.
    if (!ok) {
      std::memset(target + q, 0, sector);
      note_fault(false);
      report_unread(static_cast<uint64_t>(position + q), attempts, position + q, need);
    }
  }
  return length;
}

uint32_t SectorReader::raw_read(void* buffer, int64_t position, uint32_t size) {
  // Positions near INT64_MAX are refused and the size is cut, which keeps the sector arithmetic
  // below from overflowing.
  if (position > kPositionLimit) return 0;
  if (size > kPositionLimit - position) size = static_cast<uint32_t>(kPositionLimit - position);
  auto* out = static_cast<std::byte*>(buffer);
  const uint32_t sector = control_.sector_size();
  const uint32_t chunk_limit = std::max(control_.max_transfer(), sector);
  const uint32_t alignment = control_.alignment();
  const uint32_t bounce_size = control_.bounce_size();
  std::byte* const bounce = bounce_.get();
  const int64_t device_size = this->size();

  uint32_t total = 0;
  while (total < size) {
    const int64_t p = position + total;
    const uint32_t rest = size - total;
    // sector is a power of two, so the mask gives p modulo sector, e.g. p 1300 gives head 276 with
    // 512-byte sectors.
    const auto head = static_cast<uint32_t>(p & (sector - 1));
    if (head != 0 || rest < sector) {
      // A partial sector: through the bounce buffer.
      const uint32_t got = read_sectors(bounce, p - head, sector, device_size);
      const uint32_t want = std::min(sector - head, rest);
      // Only bytes the device returned past head are copied, and a short copy ends the read.
      const uint32_t n = std::min(want, got > head ? got - head : 0);
      std::memcpy(out + total, bounce + head, n);
      total += n;
      if (n < want) break;
      continue;
    }
    // Up to chunk_limit bytes, rounded down to whole sectors. Since rest >= sector and chunk_limit
    // >= sector here, m is at least one sector.
    uint32_t m = std::min(rest, chunk_limit);
    m -= m % sector;
    std::byte* target = out + total;
    // A misaligned destination goes through the bounce buffer, at most bounce_size bytes per pass;
    // the loop carries on with the remainder.
    if (reinterpret_cast<uintptr_t>(target) % alignment != 0) {
      const uint32_t k = std::min(m, bounce_size);
      const uint32_t got = read_sectors(bounce, p, k, device_size);
      std::memcpy(target, bounce, got);
      total += got;
      if (got < k) break;
    } else {
      const uint32_t got = read_sectors(target, p, m, device_size);
      total += got;
      if (got < m) break;
    }
  }
  return total;
}

uint32_t SectorReader::write_sectors(const std::byte* source, int64_t position, uint32_t length,
                                     int64_t device_size) {
  const uint32_t done = std::min(device_write(source, position, length), length);
  if (done == length) return length;
  const uint32_t inside = inside_device(position, length, device_size);
  // As with reads, a short write counts as no failure when it covers every byte inside the device,
  // or stops without an error at an unknown end.
  if (device_size >= 0 ? done >= inside : last_error() == error_code::kNone) return done;

  const uint32_t sector = control_.sector_size();
  const uint32_t attempts = control_.attempts;
  if (attempts == 0) {
    note_fault(true);
    report_failure(true, static_cast<uint64_t>(position), 0);
    // Without retries, the count is rounded down to whole sectors, so a partly written sector
    // counts as not written.
    return done - done % sector;
  }
  for (uint32_t q = done - done % sector; q < length; q += sector) {
    const uint32_t need = inside_device(position + q, sector, device_size);
    // Writes stop at the device end and at the first sector that fails every try, returning only
    // the bytes before it; nothing is zero-filled.
    if (need == 0) return q;
    bool ok = false;
    for (uint32_t attempt = 0; attempt < attempts && !ok; ++attempt) {
      reset();
      ok = device_write(source + q, position + q, sector) >= need;
    }
    if (!ok) {
      note_fault(true);
      report_failure(true, static_cast<uint64_t>(position + q), attempts);
      return q;
    }
  }
  return length;
}

uint32_t SectorReader::raw_write(const void* buffer, int64_t position, uint32_t size) {
  if (position > kPositionLimit) return 0;
  if (size > kPositionLimit - position) size = static_cast<uint32_t>(kPositionLimit - position);
  const auto* in = static_cast<const std::byte*>(buffer);
  const uint32_t sector = control_.sector_size();
  const uint32_t chunk_limit = std::max(control_.max_transfer(), sector);
  const uint32_t alignment = control_.alignment();
  const uint32_t bounce_size = control_.bounce_size();
  std::byte* const bounce = bounce_.get();
  const int64_t device_size = this->size();

  uint32_t total = 0;
  while (total < size) {
    const int64_t p = position + total;
    const uint32_t rest = size - total;
    const auto head = static_cast<uint32_t>(p & (sector - 1));
    // A partial sector is read, patched and written back. e.g. 100 bytes at 1300 with 512-byte
    // sectors: the sector at 1024 is read, bytes 276..375 are patched, and all 512 are written.
    if (head != 0 || rest < sector) {
      // A partial sector: read it, patch it, write it back.
      const int64_t at = p - head;
      const uint32_t got = read_sectors(bounce, at, sector, device_size);
      const uint32_t want = std::min(sector - head, rest);
      // When the device cannot return the bytes up to the end of the patch, this part is not
      // written at all.
      if (got < head + want) break;  // the device ends inside the part to write
      std::memcpy(bounce + head, in + total, want);
      if (write_sectors(bounce, at, sector, device_size) < head + want) break;
      total += want;
      continue;
    }
    uint32_t m = std::min(rest, chunk_limit);
    m -= m % sector;
    const std::byte* source = in + total;
    // A misaligned source is first copied into the bounce buffer, at most bounce_size bytes per
    // pass.
    if (reinterpret_cast<uintptr_t>(source) % alignment != 0) {
      const uint32_t k = std::min(m, bounce_size);
      std::memcpy(bounce, source, k);
      const uint32_t done = write_sectors(bounce, p, k, device_size);
      total += done;
      if (done < k) break;
    } else {
      const uint32_t done = write_sectors(source, p, m, device_size);
      total += done;
      if (done < m) break;
    }
  }
  return total;
}

}  // namespace quorvan
