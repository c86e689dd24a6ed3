// The extent-mapped reader: a reader whose bytes are a logical stream laid out by an `ExtentMap`
// (storage/extent_map.h) over another reader (the base). Byte-range drives, FAT and Ext2 file data and
// NTFS non-resident attributes read through it.
//
// Reading [position, position + size), after the common cut at size():
// - The part below the initialized size is read through the map, extent by extent: plain extents from
//   the base at the extent's position + (position - the extent's logical offset); sparse extents as
//   zeros; the head of a compressed unit through `read_compressed_unit` (below); a pending or unknown
//   kind, or a position no extent holds (past the map's end, when the reader's size is larger than the
//   map), delivers nothing. Reads cross extent boundaries freely.
// - The part from the initialized size on is zero-filled. The whole request counts as delivered only
//   when the mapped part came in full; a short mapped part is returned as it is, with the last error set
//   (the base's error for a short base read, 30 (read fault) for an unmapped position, 1 (invalid
//   function) for an extent that cannot be read).
// Writing goes to plain extents only and stops short (last error 29 or 1) at the first sparse,
// compressed or unmapped byte and at the initialized size: bytes written above it would read back as
// zeros.
//
// size(): the size given at creation, or, when none was given (negative), the map's logical size as it
// stands (it follows `append_extent`). The initialized size defaults to "no limit".
//
// Compressed units. This reader does not decompress: the default `read_compressed_unit` delivers
// nothing and sets error 1. A reader of compressed data derives from this class and overrides it; it
// is called with the transfer lock held, the map's index of the unit's first piece, the offset inside
// the unit and the length to deliver (never past the unit's logical end), and may use `extent_map()` and
// `base()` to gather the unit's pieces.
//
// Lifetime rules: the reader holds a reference to its base reader for its whole life (and so the base's
// drive) and, like every reader, one to its own drive.
//
// Thread rules: as every reader. The map and the cached lookup index are guarded by the transfer lock;
// `append_extent`, `set_map` and `map` take it. size() and the initialized size are atomics, readable
// from any thread. Lock order: this reader's transfer lock, then the base's (the base never calls back).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "storage/extent_map.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan {

namespace query_code {
inline constexpr uint32_t kExtentMappedReader = 0x10004;  // the extent-mapped reader of a stream
}  // namespace query_code

class ExtentReader : public Reader {
 public:
  static constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

  // A reader of `drive` (may be null) over `base`. `size` < 0: the map's logical size. Invalid when the
  // base is null or invalid, or when a writable reader is asked for over a base that is not writable.
  ExtentReader(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map, int64_t size = -1,
               int64_t initialized_size = kNoLimit);

  // The same through make_valid: null when invalid.
  static Ref<ExtentReader> create(Drive* drive, bool writable, Ref<Reader> base, ExtentMap map, int64_t size = -1,
                                  int64_t initialized_size = kNoLimit);

  // 0x10004 answers the reader itself; the rest as every reader.
  Ref<Object> query(uint32_t code) override;

  int64_t size() const override;
  int64_t initialized_size() const { return initialized_size_.load(std::memory_order_relaxed); }
  // Negative values count as 0 (nothing initialized).
  void set_initialized_size(int64_t size);

  const Ref<Reader>& base() const { return base_; }

  // A copy of the map, taken under the transfer lock.
  ExtentMap map() const;
  // Appends one extent (the offsets are computed); false when the map refuses it.
  bool append_extent(const Extent& e);
  // Replaces the whole map.
  void set_map(ExtentMap map);

  // Reads only below the initialized size and only through plain extents: stops (short) at the first
  // byte that is sparse, compressed, unmapped or not initialized. Cut at size() like `read`.
  uint32_t read_plain(void* buffer, int64_t position, uint32_t size);

  // A plain extent below the initialized size, over a base that answers with a slice of a regular
  // file: the slice up to the extent's end (or the base slice's, the initialized size's or size()'s
  // when nearer).
  bool file_slice(int64_t position, FileSlice& out) override;

 protected:
  ~ExtentReader() override;

  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override;
  uint32_t raw_write(const void* buffer, int64_t position, uint32_t size) override;

  // The seam for compressed data (see the header comment). `head` indexes the unit's first piece in
  // `extent_map()`; [offset, offset + length) lies inside the unit's logical range. Returns the bytes
  // delivered into `out`.
  virtual uint32_t read_compressed_unit(size_t head, int64_t offset, std::byte* out, uint32_t length);

  // The map; only with the transfer lock held.
  ExtentMap& extent_map() { return map_; }
  const ExtentMap& extent_map() const { return map_; }

 private:
  // Reads the mapped part [position, position + size) extent by extent; `plain_only` stops at every
  // extent that is not plain.
  uint32_t read_mapped(std::byte* out, int64_t position, uint32_t size, bool plain_only);
  void publish_map_size();

  Ref<Reader> base_;
  ExtentMap map_;  // guarded by the transfer lock
  const int64_t given_size_;
  std::atomic<int64_t> map_size_{0};
  std::atomic<int64_t> initialized_size_;
};

}  // namespace quorvan
