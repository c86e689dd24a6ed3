/*
 * Turns the run lists of a non-resident attribute into an ExtentMap, one fragment at a time. The
 * first fragment fixes the sizes and the compression mode, and each later one is checked against
 * the VCN reached so far. Plain runs go straight to the map. Runs of a compressed attribute wait
 * in pending_ until they fill a 16-cluster unit, and flush_unit then splits them into plain whole
 * units, a compressed tail and sparse filler. close() drops an unfinished unit and caps the data
 * size by the allocated size and the volume size.
 */
#include "fs/ntfs/ntfs_runs.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/event_log.h"
#include "core/messages.h"
#include "fs/little_endian.h"

namespace quorvan {

namespace {

// The non-resident header as stored, from the attribute's byte 16.
struct NonResidentLayout {
  le64 start_vcn;                  // 0
  le64 last_vcn;                   // 8
  le16 run_list_offset;            // 16
  le16 compression_unit_exponent;  // 18
  uint8_t reserved[4];             // 20
  le64 allocated_size;             // 24
  le64 data_size;                  // 32
  le64 initialized_size;           // 40
};
// Ties the stored layout to the size that NonResidentFields::parse expects.
static_assert(sizeof(NonResidentLayout) == NonResidentFields::kStoredSize);
static_assert(offsetof(NonResidentLayout, compression_unit_exponent) == 18);
static_assert(offsetof(NonResidentLayout, allocated_size) == 24);
static_assert(offsetof(NonResidentLayout, initialized_size) == 40);

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint32_t kLogFlags = logflag::kMftAttributes;

// Values above the int64 maximum become that maximum; for example, 2^64 - 1 gives 2^63 - 1.
int64_t clamp_size(uint64_t v) { return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v); }

void log_at(uint32_t severity, uint32_t id, uint32_t record, size_t pos) {
  log_event(severity | kLogFlags, "%s", format_message(id, static_cast<int>(record), static_cast<unsigned>(pos)).c_str());
}

}  // namespace

std::optional<NonResidentFields> NonResidentFields::parse(std::span<const std::byte> bytes) {
  NonResidentLayout l;
  // nullopt when load_from rejects the bytes.
  if (!load_from(bytes, l)) return std::nullopt;
  NonResidentFields f;
  f.start_vcn = l.start_vcn.get();
  f.last_vcn = l.last_vcn.get();
  f.compression_unit_exponent = l.compression_unit_exponent.get();
  f.allocated_size = l.allocated_size.get();
  f.data_size = l.data_size.get();
  f.initialized_size = l.initialized_size.get();
  return f;
}

NtfsRunDecoder::NtfsRunDecoder(uint32_t cluster_size, uint32_t record)
    : cluster_size_(cluster_size),
      record_(record),
      valid_cluster_size_(cluster_size >= 256 && cluster_size <= 65536 && (cluster_size & (cluster_size - 1)) == 0) {}

int64_t NtfsRunDecoder::parsed_vcn() const {
  // The three terms are kept inside the 64-bit range by decode().
  return (map_.logical_size() + pending_data_ + pending_sparse_) / cluster_size_;
}

void NtfsRunDecoder::drop_pending() {
  pending_.clear();
  pending_data_ = 0;
  pending_sparse_ = 0;
}

bool NtfsRunDecoder::decode(const RunFragment& fragment) {
  if (closed_ || fragment.run_list.data() == nullptr || fragment.header == nullptr || !valid_cluster_size_) {
    return false;
  }
  const NonResidentFields& h = *fragment.header;
  if (!started_) {
    started_ = true;
    // Sizes are taken from the first fragment only; later fragments do not change them.
    data_size_ = clamp_size(h.data_size);
    allocated_size_ = clamp_size(h.allocated_size);
    initialized_size_ = clamp_size(h.initialized_size);
    if (initialized_size_ > data_size_) {
      log_event(logflag::kWarning | kLogFlags, "%s",
                format_message(msg::m47569, static_cast<int>(record_), std::to_string(h.initialized_size).c_str(),
                               std::to_string(h.data_size).c_str())
                    .c_str());
      initialized_size_ = data_size_;
    }
    // Compression applies to the whole attribute unless the header marks sparse, uncompressed
    // data.
    compressed_ = h.compression_unit_exponent == kCompressedExponent && !h.sparse_uncompressed;
  }

  Engine engine;
  // An exponent of 0 or sparse, uncompressed data decodes as plain runs; the compressed exponent
  // decodes as units; any other exponent rejects the fragment.
  if (h.compression_unit_exponent == 0 || h.sparse_uncompressed) {
    engine = Engine::Plain;
  } else if (h.compression_unit_exponent == kCompressedExponent) {
    engine = Engine::Compressed;
  } else {
    log_event(logflag::kError | kLogFlags, "%s",
              format_message(msg::m47570, static_cast<int>(record_), static_cast<int>(h.compression_unit_exponent))
                  .c_str());
    return false;
  }

  const int64_t start = parsed_vcn();
  // A mismatch is only logged, and decoding continues at the VCN reached.
  if (static_cast<uint64_t>(start) != h.start_vcn) {
    log_event(logflag::kWarning | kLogFlags, "%s",
              format_message(msg::m47565, static_cast<int>(record_), static_cast<int>(start),
                             static_cast<int>(h.start_vcn))
                  .c_str());
  }

  const std::span<const std::byte> runs = fragment.run_list;
  const size_t n = runs.size();
  const auto byte_at = [&](size_t i) { return static_cast<uint8_t>(runs[i]); };
  int64_t position = 0;
  bool whole = true;
  for (size_t p = 0; p < n;) {
    // The low nibble gives the count of length bytes and the high nibble the count of offset
    // bytes; for example, 0x31 means 1 length byte and 3 offset bytes.
    const unsigned length_size = byte_at(p) & 0x0F;
    const unsigned offset_size = byte_at(p) >> 4;
    // A length size of 0 ends the list.
    if (length_size == 0) break;
    // p < n and both sizes are below 16, so the sum cannot wrap.
    if (p + 1 + length_size + offset_size >= n) {
      log_at(logflag::kError, msg::m47560, record_, p);
      whole = false;
      break;
    }
    if (length_size > 8 || offset_size > 8) {
      log_at(logflag::kError, msg::m47561, record_, p);
      whole = false;
      break;
    }
    uint64_t clusters = 0;
    // Both fields are little-endian, so they are read from the top byte down.
    for (unsigned i = length_size; i-- > 0;) clusters = (clusters << 8) | byte_at(p + 1 + i);
    uint64_t raw_delta = 0;
    for (unsigned i = offset_size; i-- > 0;) raw_delta = (raw_delta << 8) | byte_at(p + 1 + length_size + i);
    // The last offset byte carries the sign; for example, a single offset byte 0xF0 gives delta
    // -16.
    if (offset_size != 0 && offset_size < 8 && (byte_at(p + length_size + offset_size) & 0x80) != 0) {
      raw_delta |= ~uint64_t{0} << (8 * offset_size);  // sign-extend from the top byte
    }
    const auto delta = static_cast<int64_t>(raw_delta);
    // A run with no offset bytes is a hole.
    const bool sparse = offset_size == 0;

    // Byte values of the run; a product or sum outside the 64-bit range stops the fragment.
    int64_t bytes = 0;
    int64_t moved = 0;
    int64_t total = 0;
    bool in_range = clusters <= static_cast<uint64_t>(kMax) &&
                    !__builtin_mul_overflow(static_cast<int64_t>(clusters), int64_t{cluster_size_}, &bytes) &&
                    !__builtin_add_overflow(map_.logical_size(), pending_data_, &total) &&
                    !__builtin_add_overflow(total, pending_sparse_, &total) &&
                    !__builtin_add_overflow(total, bytes, &total);
    // The offset is relative to the previous run's position.
    if (in_range && !sparse) {
      int64_t step = 0;
      if (__builtin_mul_overflow(delta, int64_t{cluster_size_}, &step) ||
          __builtin_add_overflow(position, step, &moved)) {
        // Past either end of the range: a step down is a negative position, a step up is out of range.
        if (delta < 0) {
          log_at(logflag::kError, msg::m47562, record_, p);
          whole = false;
          break;
        }
        in_range = false;
      } else {
        position = moved;
        if (position < 0) {
          log_at(logflag::kError, msg::m47562, record_, p);
          whole = false;
          break;
        }
        int64_t run_end = 0;
        // The end of the run must fit in 64 bits as well.
        in_range = !__builtin_add_overflow(position, bytes, &run_end);
      }
    }
    if (!in_range) {
      log_at(logflag::kError, msg::m47574, record_, p);
      whole = false;
      break;
    }

    // A hole has no position and no stored bytes, only a logical length.
    const Extent run{extent_kind::kPlain, 0, sparse ? 0 : position, sparse ? 0 : bytes, bytes, 0, 0};
    const bool taken =
        engine == Engine::Plain ? plain_run(run, sparse, h.sparse_uncompressed, p) : compressed_run(run, sparse, p);
    if (!taken) {
      // Runs of an unfinished unit are dropped, so no partial unit reaches the map.
      drop_pending();
      whole = false;
      break;
    }
    p += 1 + length_size + offset_size;
  }

  // The last VCN is checked and only logged, like the start.
  const int64_t last = parsed_vcn() - 1;
  if (last != static_cast<int64_t>(h.last_vcn)) {
    log_event(logflag::kWarning | kLogFlags, "%s",
              format_message(msg::m47566, static_cast<int>(record_), static_cast<int>(last),
                             static_cast<int>(h.last_vcn))
                  .c_str());
  }
  // When decoding stops early this is false, but the runs mapped before the stop stay in the map.
  return whole;
}

bool NtfsRunDecoder::plain_run(const Extent& run, bool sparse, bool holes, size_t pos) {
  // A hole is accepted only when the header marks sparse, uncompressed data.
  if (sparse && !holes) {
    log_at(logflag::kError, msg::m47563, record_, pos);
    return false;
  }
  if (!(sparse ? map_.append_sparse(run.logical_length) : map_.append(run))) {
    log_at(logflag::kError, msg::m47574, record_, pos);
    return false;
  }
  return true;
}

bool NtfsRunDecoder::compressed_run(const Extent& run, bool sparse, size_t pos) {
  // For example, 4096-byte clusters give 65536-byte units.
  const int64_t unit = int64_t{16} * cluster_size_;
  if (sparse) {
    pending_sparse_ += run.logical_length;
  } else {
    pending_data_ += run.logical_length;
    // Within one unit, data may not follow a hole.
    if (pending_sparse_ > 0) {
      log_at(logflag::kError, msg::m47564, record_, pos);
      return false;
    }
    Extent piece = run;
    piece.kind = extent_kind::kPending;
    pending_.push_back(piece);
  }
  // For example, with 4096-byte clusters, 12 data clusters plus 4 hole clusters make 65536 bytes,
  // and the unit is flushed.
  if ((pending_data_ + pending_sparse_) % unit != 0) return true;
  if (!flush_unit()) {
    log_at(logflag::kError, msg::m47574, record_, pos);
    return false;
  }
  return true;
}

bool NtfsRunDecoder::flush_unit() {
  const int64_t unit = int64_t{16} * cluster_size_;
  // For example, 20 pending data clusters of 4096 bytes (81920) give whole = 65536 and tail =
  // 16384.
  const int64_t tail = pending_data_ % unit;  // data of the compressed unit, if any
  const int64_t whole = pending_data_ - tail;  // data stored as whole, uncompressed units
  int64_t passed = 0;
  bool first_compressed = true;
  bool ok = true;
  for (size_t i = 0; i < pending_.size() && ok; ++i) {
    Extent piece = pending_[i];
    // A piece that starts before the end of the whole units but runs past it is split there.
    if (passed < whole && piece.stored_length > whole - passed) {
      // Straddles the end of the whole units: the front is plain, the rest belongs to the unit.
      const int64_t front = whole - passed;
      ok = map_.append_plain(piece.position, front);
      piece.position += front;
      piece.stored_length -= front;
      piece.logical_length -= front;
      passed = whole;
    }
    if (!ok) break;
    if (passed < whole) {
      ok = map_.append_plain(piece.position, piece.stored_length);
    } else {
      // The first compressed piece carries the unit's logical length and the others carry 0, with
      // the last one marked as the end of the unit.
      piece.kind = i + 1 == pending_.size() ? extent_kind::kCompressedLast : extent_kind::kCompressedMore;
      piece.logical_length = first_compressed ? unit : 0;
      first_compressed = false;
      ok = map_.append(piece);
    }
    passed += piece.stored_length;
  }
  // The holes first fill out the compressed unit, and the rest is added as sparse data; in the
  // example above, 12 hole clusters (49152 bytes) minus (65536 - 16384) leave 0.
  const int64_t sparse = tail != 0 ? pending_sparse_ - (unit - tail) : pending_sparse_;
  if (ok && sparse > 0) ok = map_.append_sparse(sparse);
  drop_pending();
  return ok;
}

void NtfsRunDecoder::close() {
  if (closed_) return;
  closed_ = true;
  // An unfinished unit at the end is dropped with a warning.
  if (!pending_.empty()) {
    log_event(logflag::kWarning | kLogFlags, "%s", format_message(msg::m47567, static_cast<int>(record_)).c_str());
  }
  drop_pending();
  if (!map_.empty() && map_.logical_size() != allocated_size_) {
    log_event(logflag::kWarning | kLogFlags, "%s",
              format_message(msg::m47568, static_cast<int>(record_), std::to_string(map_.logical_size()).c_str(),
                             std::to_string(allocated_size_).c_str())
                  .c_str());
  }
  // No size is trusted beyond what holds it: one flipped byte in the data size must not turn a small
  // file into gigabytes of zeros.
  const int64_t limit = clamped_size_limit(allocated_size_, volume_size_);
  if (data_size_ > limit) {
    // The message names the volume when the volume size, not the allocated size, set the limit.
    const bool by_volume = volume_size_ >= 0 && volume_size_ < allocated_size_;
    log_event(logflag::kWarning | kLogFlags, "%s",
              format_message(by_volume ? msg::m47576 : msg::m47575, static_cast<int>(record_),
                             std::to_string(data_size_).c_str(), std::to_string(limit).c_str())
                  .c_str());
    data_size_ = limit;
    // Keeps the initialized size no larger than the data size.
    initialized_size_ = std::min(initialized_size_, data_size_);
    size_clamped_ = true;
  }
}

int64_t clamped_size_limit(int64_t allocated_size, int64_t volume_size) {
  // A negative allocated size counts as 0, and a negative volume size means unknown; for example,
  // 8192 allocated bytes on a 4096-byte volume give 4096.
  const int64_t allocated = std::max<int64_t>(allocated_size, 0);
  return volume_size >= 0 ? std::min(allocated, volume_size) : allocated;
}

}  // namespace quorvan
