// The reader of a non-resident NTFS attribute: the extent-mapped reader (storage/extent_reader.h) over
// the map an `NtfsRunDecoder` built, with compressed units decoded (LZNT1) into a one-unit cache.
//
// Reads behave as the extent-mapped reader's: plain extents from the base, sparse as zeros, bytes from
// the initialized size to the data size as zeros, `read_plain` only through plain extents below the
// initialized size. A compressed unit is prepared once and then served from the cache, so a sequential
// reader decompresses each unit once.
//
// Preparing a unit (`CompressionUnitCache::prepare`, given the index of the unit's first piece E):
// - the cache answers when it holds E;
// - else the pieces from E on are gathered (E, then every following piece of logical length 0, up to
//   and including the piece of kind 0x100): their stored lengths are summed and, when the sum reaches
//   E's logical length, the unit is refused ("Sum of compressed units sizes exceed uncompressed,
//   aborting": a unit that stores as much as it holds is never compressed); each piece's bytes are read
//   from the base after the earlier ones, a short read failing the unit;
// - the output buffer (exactly E's logical length) is zeroed, so bytes a short unit does not produce
//   read as zeros, and the gathered bytes are decoded into it ("Invalid data to decompress" on invalid
//   data); on success E is remembered.
// A read whose unit cannot be prepared logs "Decompression failed" and stops short there.
// The input buffer grows in steps of 4096 bytes and is kept; both buffers are capped by the unit's
// logical length, which the decoder bounds to 16 clusters of at most 64 KiB.
//
// Thread rules: as every reader; the cache is used only under the transfer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/ntfs/ntfs_runs.h"
#include "storage/extent_map.h"
#include "storage/extent_reader.h"

namespace quorvan {

class CompressionUnitCache {
 public:
  static constexpr size_t kInputStep = 4096;
  // Units above this are refused (16 clusters of the largest cluster size).
  static constexpr int64_t kMaxUnit = 16 * 65536;

  // The decoded unit headed by map[head], or an empty span when it cannot be prepared (the reason is
  // logged). The span stays valid until the next call or `invalidate`.
  std::span<const std::byte> prepare(const ExtentMap& map, size_t head, Reader& base);
  void invalidate();
  bool holds(const Extent& head) const;

  size_t input_capacity() const { return input_.size(); }

 private:
  std::vector<std::byte> input_;
  std::vector<std::byte> output_;
  Extent cached_;  // all bytes 0xFF when nothing is cached
  bool valid_ = false;
};

class NtfsExtentReader : public ExtentReader {
 public:
  NtfsExtentReader(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map, int64_t size,
                   int64_t initialized_size);

  // Null when invalid (see ExtentReader).
  static Ref<NtfsExtentReader> create(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map, int64_t size,
                                      int64_t initialized_size);
  // From a closed decoder: its map, data size and initialized size.
  static Ref<NtfsExtentReader> create(Drive* drive, bool writable, Ref<Reader> base, NtfsRunDecoder& decoder);

 protected:
  ~NtfsExtentReader() override;
  uint32_t read_compressed_unit(size_t head, int64_t offset, std::byte* out, uint32_t length) override;

 private:
  CompressionUnitCache cache_;  // guarded by the transfer lock
};

}  // namespace quorvan
