/*
 * Provides fake devices for tests. FaultSectorDevice is a SectorReader over an in-memory byte
 * vector whose device_read and device_write accept only whole-sector transfers. They log each call
 * and stop short at the first faulted sector in range. Every member that touches shared state
 * takes state_mutex_, so tests can inspect calls while the reader works. FaultyReader wraps
 * another Reader and cuts short chosen reads, by ordinal or by byte range, while reporting a read
 * fault.
 */
#include "support/fault_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvan::testing {

FaultSectorDevice::FaultSectorDevice(Drive* drive, std::vector<std::byte> bytes, const DriveControl& control,
                                     bool writable, bool unknown_size)
    : SectorReader(drive, writable), bytes_(std::move(bytes)), unknown_size_(unknown_size) {
  // The control is applied in the constructor, so drive_control().sector_size() is set before any
  // transfer reaches device_read or device_write.
  setup_sector_io(control, 512);
}

int64_t FaultSectorDevice::size() const {
  // unknown_size_ is fixed at construction, so it is read without the lock.
  if (unknown_size_) return -1;
  std::lock_guard lock(state_mutex_);
  return static_cast<int64_t>(bytes_.size());
}

void FaultSectorDevice::add_read_fault(const SectorFault& fault) {
  std::lock_guard lock(state_mutex_);
  read_faults_.push_back(fault);
}

void FaultSectorDevice::add_write_fault(const SectorFault& fault) {
  std::lock_guard lock(state_mutex_);
  write_faults_.push_back(fault);
}

void FaultSectorDevice::set_reset_result(bool performed) {
  std::lock_guard lock(state_mutex_);
  reset_result_ = performed;
}

std::vector<DeviceCall> FaultSectorDevice::calls() const {
  std::lock_guard lock(state_mutex_);
  return calls_;
}

void FaultSectorDevice::clear_calls() {
  std::lock_guard lock(state_mutex_);
  calls_.clear();
}

size_t FaultSectorDevice::count_calls(DeviceCall::Type type) const {
  std::lock_guard lock(state_mutex_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const DeviceCall& c) { return c.type == type; }));
}

std::vector<std::byte> FaultSectorDevice::bytes() const {
  std::lock_guard lock(state_mutex_);
  return bytes_;
}

bool FaultSectorDevice::reset() {
  std::lock_guard lock(state_mutex_);
  calls_.push_back(DeviceCall{DeviceCall::Type::Reset, 0, 0, nullptr, false});
  return reset_result_;
}

// Picks the lowest faulted sector in [first, first + count) with failures other than 0. Positive
// counts drop by one per hit, -1 never runs out, and 0 is spent. For example, faults {1, 1} and
// {2, -1} over sectors 0..2 hit sector 1 first, then sector 2 on every later call.
std::optional<std::pair<int64_t, FaultMode>> FaultSectorDevice::take_fault(std::vector<SectorFault>& faults,
                                                                           int64_t first, int64_t count) {
  SectorFault* hit = nullptr;
  for (auto& f : faults) {
    if (f.failures == 0 || f.sector < first || f.sector >= first + count) continue;
    if (hit == nullptr || f.sector < hit->sector) hit = &f;
  }
  if (hit == nullptr) return std::nullopt;
  if (hit->failures > 0) --hit->failures;
  return std::make_pair(hit->sector, hit->mode);
}

uint32_t FaultSectorDevice::device_read(void* buffer, int64_t position, uint32_t size) {
  std::lock_guard lock(state_mutex_);
  const uint32_t sector = drive_control().sector_size();
  auto* out = static_cast<std::byte*>(buffer);
  // The buffer is scanned before the copy, so target_was_zero shows what the caller left there:
  // all zero or not.
  DeviceCall call{DeviceCall::Type::Read, position, size, buffer, true};
  for (uint32_t i = 0; i < size; ++i)
    if (out[i] != std::byte{0}) {
      call.target_was_zero = false;
      break;
    }
  calls_.push_back(call);
  // Misaligned calls are still recorded, so tests can see the reader never made one.
  if (position % sector != 0 || size % sector != 0) {  // the device takes whole sectors only
    set_last_error(error_code::kInvalidParameter);
    return 0;
  }
  uint32_t n = 0;
  // A position at or past the end gives n = 0 with no error, a quiet end of device.
  if (static_cast<uint64_t>(position) < bytes_.size())
    n = static_cast<uint32_t>(std::min<uint64_t>(size, bytes_.size() - static_cast<uint64_t>(position)));
  uint32_t error = error_code::kNone;
  // The sector count rounds up so a partial last sector is still checked, e.g. n = 488 gives 1
  // sector.
  if (auto fault = take_fault(read_faults_, position / sector, (n + sector - 1) / sector)) {
    // n is cut to the start of the faulted sector: a fault at sector 1 with position 0 leaves 512
    // bytes, and a fault at the first sector leaves 0. Short mode keeps kNone, making a short
    // transfer with no error.
    n = static_cast<uint32_t>(fault->first * sector - position);
    error = fault->second == FaultMode::IoError ? error_code::kReadFault : error_code::kNone;
  }
  if (n != 0) std::memcpy(out, bytes_.data() + position, n);
  set_last_error(error);
  return n;
}

uint32_t FaultSectorDevice::device_write(const void* buffer, int64_t position, uint32_t size) {
  std::lock_guard lock(state_mutex_);
  const uint32_t sector = drive_control().sector_size();
  calls_.push_back(DeviceCall{DeviceCall::Type::Write, position, size, buffer, false});
  if (position % sector != 0 || size % sector != 0) {
    set_last_error(error_code::kInvalidParameter);
    return 0;
  }
  uint32_t n = 0;
  if (static_cast<uint64_t>(position) < bytes_.size())
    n = static_cast<uint32_t>(std::min<uint64_t>(size, bytes_.size() - static_cast<uint64_t>(position)));
  uint32_t error = error_code::kNone;
  // Same clipping as reads. Bytes before the faulted sector are stored, and the vector never grows
  // past its size.
  if (auto fault = take_fault(write_faults_, position / sector, (n + sector - 1) / sector)) {
    n = static_cast<uint32_t>(fault->first * sector - position);
    error = fault->second == FaultMode::IoError ? error_code::kWriteFault : error_code::kNone;
  }
  if (n != 0) std::memcpy(bytes_.data() + position, buffer, n);
  set_last_error(error);
  return n;
}

// ---- FaultyReader ----

FaultyReader::FaultyReader(Drive* drive, Ref<Reader> inner) : Reader(drive, inner && inner->is_writable()), inner_(std::move(inner)) {
  // Without an inner reader the wrapper is marked invalid, and raw_read and raw_write must not be
  // reached.
  if (!inner_) set_valid(false);
}

// An nth of 0 turns this off. Otherwise read number nth, and every later one if from_then_on, is
// cut to short_count bytes.
void FaultyReader::fail_nth_read(uint64_t nth, bool from_then_on, uint32_t short_count) {
  std::lock_guard lock(transfer_mutex());
  nth_ = nth;
  from_then_on_ = from_then_on;
  short_count_ = short_count;
}

// A times value of -1 fails on every overlapping read, and a positive value counts down to 0.
void FaultyReader::fail_range(int64_t begin, int64_t end, int times) {
  std::lock_guard lock(transfer_mutex());
  ranges_.push_back(RangeFault{begin, end, times});
}

uint64_t FaultyReader::reads() const {
  std::lock_guard lock(transfer_mutex());
  return reads_;
}

uint32_t FaultyReader::raw_read(void* buffer, int64_t position, uint32_t size) {
  // Every read counts toward the ordinal, failing or not, and the count starts at 1.
  const uint64_t ordinal = ++reads_;
  uint32_t limit = size;
  bool failed = false;
  if (nth_ != 0 && (ordinal == nth_ || (from_then_on_ && ordinal > nth_))) {
    limit = std::min(limit, short_count_);
    failed = true;
  }
  for (auto& r : ranges_) {
    if (r.times == 0 || r.end <= position || r.begin >= position + static_cast<int64_t>(size)) continue;
    if (r.times > 0) --r.times;
    // An overlapping range cuts the read at its start, or to 0 if the range starts at or before
    // position. For example, range [1000, 2000) with a read at 512 of 1024 bytes leaves 488.
    limit = std::min<uint32_t>(limit, r.begin > position ? static_cast<uint32_t>(r.begin - position) : 0);
    failed = true;
  }
  // With nothing left, the inner reader is not called at all.
  const uint32_t n = limit == 0 ? 0 : inner_->read(buffer, position, limit);
  // An injected fault reports kReadFault even when the inner read of the shortened length
  // succeeded.
  set_last_error(failed ? error_code::kReadFault : inner_->last_error());
  return n;
}

uint32_t FaultyReader::raw_write(const void* buffer, int64_t position, uint32_t size) {
  const uint32_t n = inner_->write(buffer, position, size);
  set_last_error(inner_->last_error());
  return n;
}

}  // namespace quorvan::testing
