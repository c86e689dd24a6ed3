/*
 * Reads compressed units of a non-resident NTFS attribute by decoding them with LZNT1 into a cache
 * that holds one unit, so that repeated reads inside one unit decompress it once.
 * `read_compressed_unit` asks `CompressionUnitCache::prepare` for the unit headed by a map index,
 * then copies the requested slice out of the cached output. `prepare` gathers the unit's stored
 * pieces from the base into `input_`, decodes them into `output_`, and records the head extent
 * only after decoding succeeds. After a cache miss, any failure leaves the cache invalidated.
 */
#include "fs/ntfs/ntfs_extent_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/event_log.h"
#include "core/messages.h"
#include "fs/ntfs/lznt1.h"

namespace quorvan {

namespace {

void log_decompress_error(uint32_t id) {
  log_event(logflag::kError | logflag::kDecompress, "%s", std::string(message(id)).c_str());
}

}  // namespace

void CompressionUnitCache::invalidate() {
  valid_ = false;
  // `valid_` alone makes `holds` fail; the 0xFF fill also overwrites the extent cached before.
  std::memset(static_cast<void*>(&cached_), 0xFF, sizeof(cached_));
}

bool CompressionUnitCache::holds(const Extent& head) const { return valid_ && cached_ == head; }

std::span<const std::byte> CompressionUnitCache::prepare(const ExtentMap& map, size_t head, Reader& base) {
  if (head >= map.size()) return {};
  const Extent& e = map[head];
  if (holds(e)) return output_;
  // `output_` is about to be overwritten, so the cache must stop matching before any failure below
  // can return.
  invalidate();
  const int64_t unit = e.logical_length;
  if (!e.is_compressed() || unit <= 0 || unit > kMaxUnit) return {};
  const auto unit_bytes = static_cast<size_t>(unit);
  try {
    // `input_` only grows, in 4096-byte steps: a 5000-byte unit gives (5000+4095)/4096*4096 = 8192
    // bytes, and a 65536-byte unit gives exactly 65536.
    if (input_.size() < unit_bytes) input_.resize((unit_bytes + kInputStep - 1) / kInputStep * kInputStep);
    output_.assign(unit_bytes, std::byte{0});  // bytes a short unit does not produce read as zeros
  } catch (const std::bad_alloc&) {
    return {};
  }

  // Gather the unit's stored pieces: the head, then the pieces that carry no logical length of their
  // own, up to the last one. A unit that stores as much as it holds is refused before any byte is read
  // past the input buffer (the sum stays below the unit size, which the buffer holds).
  int64_t gathered = 0;
  for (size_t i = head; i < map.size(); ++i) {
    const Extent& piece = map[i];
    if (i != head && (!piece.is_compressed() || piece.logical_length != 0)) break;
    // The check keeps `gathered + stored_length` below `unit`, which `input_` holds. With unit
    // 65536 and pieces of 30000 and 35536 bytes, the second piece meets the remaining 35536 and
    // the unit is refused.
    if (piece.stored_length >= unit - gathered) {
      log_decompress_error(msg::m47572);
      return {};
    }
    const auto length = static_cast<uint32_t>(piece.stored_length);
    // Pieces of stored length 0 are skipped. A short read fails the unit without a log entry.
    if (length != 0 && base.read(input_.data() + gathered, piece.position, length) != length) return {};
    gathered += piece.stored_length;
    if (piece.kind == extent_kind::kCompressedLast) break;
  }

  // Only the gathered bytes are decoded; the rest of `input_` may hold bytes of an earlier unit.
  const Lznt1Result r = lznt1_decompress(std::span(input_.data(), static_cast<size_t>(gathered)), output_);
  if (!r.ok()) {
    log_decompress_error(msg::m47571);
    return {};
  }
  cached_ = e;
  valid_ = true;
  return output_;
}

NtfsExtentReader::NtfsExtentReader(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map, int64_t size,
                                   int64_t initialized_size)
    : ExtentReader(drive, writable, std::move(base), std::move(map), size, initialized_size) {
  // Puts `cached_` into its empty pattern before the first read.
  cache_.invalidate();
}

NtfsExtentReader::~NtfsExtentReader() = default;

Ref<NtfsExtentReader> NtfsExtentReader::create(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map,
                                               int64_t size, int64_t initialized_size) {
  return make_valid<NtfsExtentReader>(drive, writable, std::move(base), std::move(map), size, initialized_size);
}

Ref<NtfsExtentReader> NtfsExtentReader::create(Drive* drive, bool writable, Ref<Reader> base,
                                               NtfsRunDecoder& decoder) {
  // The sizes go into locals first: argument evaluation order is unspecified, so reading them
  // inside the call could happen after `take_map`.
  const int64_t size = decoder.size();
  const int64_t initialized = decoder.initialized_size();
  return create(drive, writable, std::move(base), decoder.take_map(), size, initialized);
}

uint32_t NtfsExtentReader::read_compressed_unit(size_t head, int64_t offset, std::byte* out, uint32_t length) {
  const std::span<const std::byte> unit = cache_.prepare(extent_map(), head, *base());
  // An empty span means `prepare` failed. An offset outside the decoded unit fails the same way,
  // with no bytes copied.
  if (unit.empty() || offset < 0 || static_cast<uint64_t>(offset) >= unit.size()) {
    log_decompress_error(msg::m47573);
    set_last_error(error_code::kInvalidFunction);
    return 0;
  }
  // The copy stops at the end of the unit: with a 65536-byte unit, offset 65000 and length 4096,
  // 536 bytes are copied.
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(length, unit.size() - static_cast<uint64_t>(offset)));
  std::memcpy(out, unit.data() + offset, n);
  return n;
}

}  // namespace quorvan
