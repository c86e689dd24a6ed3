/*
 * Presents a logical stream whose bytes lie on a base reader as an ExtentMap lays them out. Reads
 * walk the map one extent at a time: plain extents read from the base, sparse ones are
 * zero-filled, compressed ones go to `read_compressed_unit`, and bytes at or past the initialized
 * size read as zeros. Writes reach only plain extents below the initialized size. `map`,
 * `append_extent`, `set_map`, `file_slice` and `read_plain` take the transfer mutex, and the map's
 * logical size is mirrored in an atomic so `size()` needs no lock.
 */
#include "storage/extent_reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace quorvan {

ExtentReader::ExtentReader(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map, int64_t size,
                           int64_t initialized_size)
    : Reader(drive, writable),
      base_(std::move(base)),
      map_(std::move(map)),
      given_size_(size),
      initialized_size_(std::max<int64_t>(initialized_size, 0)) {
  publish_map_size();
  // The reader is invalid without a valid base, or when it is asked to be writable over a
  // read-only base.
  if (!base_ || !base_->is_valid() || (writable && !base_->is_writable())) set_valid(false);
}

ExtentReader::~ExtentReader() = default;

Ref<ExtentReader> ExtentReader::create(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map, int64_t size,
                                       int64_t initialized_size) {
  return make_valid<ExtentReader>(drive, writable, std::move(base), std::move(map), size, initialized_size);
}

Ref<Object> ExtentReader::query(uint32_t code) {
  if (code == query_code::kExtentMappedReader) return Ref<Object>::share(this);
  return Reader::query(code);
}

int64_t ExtentReader::size() const {
  // A negative given size makes the size follow the map: given -1 with extents of logical length
  // 4096 and 512, the size is 4608.
  return given_size_ >= 0 ? given_size_ : map_size_.load(std::memory_order_relaxed);
}

void ExtentReader::set_initialized_size(int64_t size) {
  // A negative size clamps to 0, so every later raw read is zero-filled and every raw write is
  // refused.
  initialized_size_.store(std::max<int64_t>(size, 0), std::memory_order_relaxed);
}

void ExtentReader::publish_map_size() { map_size_.store(map_.logical_size(), std::memory_order_relaxed); }

ExtentMap ExtentReader::map() const {
  std::lock_guard lock(transfer_mutex());
  // The map is copied under the lock, so the caller can inspect it without holding the lock.
  return map_;
}

bool ExtentReader::append_extent(const Extent& e) {
  std::lock_guard lock(transfer_mutex());
  // The size is published only when the map accepted the extent, so a refused extent leaves
  // `size()` unchanged.
  if (!map_.append(e)) return false;
  publish_map_size();
  return true;
}

void ExtentReader::set_map(ExtentMap map) {
  std::lock_guard lock(transfer_mutex());
  map_ = std::move(map);
  publish_map_size();
}

// This version reads no compressed unit. It sets kInvalidFunction and returns 0, which ends
// `read_mapped` at that extent.
uint32_t ExtentReader::read_compressed_unit(size_t, int64_t, std::byte*, uint32_t) {
  set_last_error(error_code::kInvalidFunction);
  return 0;
}

uint32_t ExtentReader::read_mapped(std::byte* out, int64_t position, uint32_t size, bool plain_only) {
  uint32_t done = 0;
  while (done < size) {
    const int64_t p = position + done;
    const size_t i = map_.find(p);
    // A position that no extent holds, whether in a zero-length run or past the map's end, is a
    // read fault.
    if (i == ExtentMap::npos) {
      set_last_error(error_code::kReadFault);
      break;
    }
    const Extent e = map_[i];  // a copy: a compressed-unit reader may look at the map
    const int64_t inside = p - e.logical_offset;
    // The piece stops at the end of the extent. For example, `inside` 100 in a 4096-byte extent
    // with 8000 bytes left gives 3996.
    const auto piece = static_cast<uint32_t>(std::min<int64_t>(size - done, e.logical_length - inside));
    uint32_t got = 0;
    if (e.kind == extent_kind::kPlain) {
      // This check keeps `e.position + inside` from overflowing int64.
      if (inside > std::numeric_limits<int64_t>::max() - e.position) {
        set_last_error(error_code::kReadFault);
        break;
      }
      got = base_->read(out + done, e.position + inside, piece);
      if (got < piece) set_last_error(base_->last_error() != 0 ? base_->last_error() : error_code::kReadFault);
    } else if (plain_only) {
      set_last_error(error_code::kInvalidFunction);
      break;
    } else if (e.kind == extent_kind::kSparse) {
      std::memset(out + done, 0, piece);
      got = piece;
    } else if (e.is_compressed()) {
      // The `min` keeps a unit reader that reports more than it was asked for from pushing `done`
      // past `size`.
      got = std::min(read_compressed_unit(i, inside, out + done, piece), piece);
    } else {
      set_last_error(error_code::kInvalidFunction);
    }
    done += got;
    // A short piece ends the loop, and `done` counts only the bytes before the gap.
    if (got < piece) break;
  }
  return done;
}

bool ExtentReader::file_slice(int64_t position, FileSlice& out) {
  if (position < 0) return false;
  // Bytes at or past the initialized size are zeros that do not lie on the base, so no slice
  // reaches them.
  const int64_t end = std::min(size(), initialized_size());
  if (position >= end) return false;
  std::lock_guard lock(transfer_mutex());
  const size_t i = map_.find(position);
  if (i == ExtentMap::npos) return false;
  const Extent& e = map_[i];
  if (e.kind != extent_kind::kPlain) return false;
  const int64_t inside = position - e.logical_offset;
  if (inside > std::numeric_limits<int64_t>::max() - e.position) return false;
  FileSlice below;
  if (!base_->file_slice(e.position + inside, below)) return false;
  // The slice is cut to the base's slice, the rest of the extent and the readable end.
  below.length = std::min({below.length, e.logical_length - inside, end - position});
  if (below.length <= 0) return false;
  out = below;
  return true;
}

uint32_t ExtentReader::raw_read(void* buffer, int64_t position, uint32_t size) {
  auto* out = static_cast<std::byte*>(buffer);
  const int64_t init = initialized_size();
  // [position, mapped_end) comes from the map, [mapped_end, position + size) is zero-filled.
  const uint32_t mapped = position >= init ? 0 : static_cast<uint32_t>(std::min<int64_t>(size, init - position));
  set_last_error(error_code::kNone);
  if (mapped != 0) {
    const uint32_t got = read_mapped(out, position, mapped, false);
    // A short mapped read returns its count without zero-filling the rest.
    if (got < mapped) return got;
  }
  std::memset(out + mapped, 0, size - mapped);
  return size;
}

uint32_t ExtentReader::raw_write(const void* buffer, int64_t position, uint32_t size) {
  const auto* in = static_cast<const std::byte*>(buffer);
  const int64_t init = initialized_size();
  const uint32_t allowed = position >= init ? 0 : static_cast<uint32_t>(std::min<int64_t>(size, init - position));
  // The part below the initialized size is still written even when the error says the whole write
  // was not allowed.
  set_last_error(allowed < size ? error_code::kInvalidFunction : error_code::kNone);
  uint32_t done = 0;
  while (done < allowed) {
    const int64_t p = position + done;
    const size_t i = map_.find(p);
    if (i == ExtentMap::npos) {
      set_last_error(error_code::kWriteFault);
      break;
    }
    const Extent& e = map_[i];
    if (e.kind != extent_kind::kPlain) {
      set_last_error(error_code::kInvalidFunction);
      break;
    }
    const int64_t inside = p - e.logical_offset;
    if (inside > std::numeric_limits<int64_t>::max() - e.position) {
      set_last_error(error_code::kWriteFault);
      break;
    }
    const auto piece = static_cast<uint32_t>(std::min<int64_t>(allowed - done, e.logical_length - inside));
    const uint32_t put = base_->write(in + done, e.position + inside, piece);
    // The `min` keeps a base that claims more than the piece from overcounting.
    done += std::min(put, piece);
    if (put < piece) {
      set_last_error(base_->last_error() != 0 ? base_->last_error() : error_code::kWriteFault);
      break;
    }
  }
  return done;
}

uint32_t ExtentReader::read_plain(void* buffer, int64_t position, uint32_t size) {
  if (buffer == nullptr || position < 0 || !is_valid()) return 0;
  // Only plain extents are served here; a sparse or compressed extent stops the read with
  // kInvalidFunction.
  const int64_t limit = std::min(this->size(), initialized_size());
  if (position >= limit) return 0;
  const auto n = static_cast<uint32_t>(std::min<int64_t>(size, limit - position));
  std::lock_guard lock(transfer_mutex());
  set_last_error(error_code::kNone);
  return read_mapped(static_cast<std::byte*>(buffer), position, n, true);
}

}  // namespace quorvan
