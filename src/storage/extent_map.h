// Extents and extent maps: how a logical byte stream (a file's data, a stretch of a drive, a stream put
// together from scan results) lies on the positions of an underlying reader.
//
// An `Extent` is a 48-byte record. Its logical length is the number of stream bytes it stands for; its
// stored length the number of bytes it occupies underneath. Plain extents have both equal; sparse extents
// occupy nothing and read as zeros; a compressed unit is a chain of stored pieces whose first piece
// carries the whole unit's logical length and whose other pieces carry 0.
//
// An `ExtentMap` is the ordered array of a stream's extents. Each extent's stored offset and logical
// offset are the sums of the stored and logical lengths of all extents before it; the map keeps them
// right through every change (an append touches one record, an insert, replace or remove touches that
// record and every later one). Lookups by logical position first try the extent found last and the one
// after it, so a sequential reader pays one or two comparisons per extent; otherwise they binary-search
// the logical offsets.
//
// Extents with a logical length of 0 hold no position: a lookup never answers them (the later pieces of
// a compressed unit are reached through the unit's first piece).
//
// The map refuses extents with a negative length, a negative position, and changes that would carry an
// offset past the 64-bit range, so nothing built from disk data can make the offsets wrap.
//
// Thread rules: none of its own. A map belongs to one owner at a time (the extent-mapped reader guards
// its map with its transfer lock); `find` moves the cached index, so even lookups need the owner's lock.
// `locate` is the lookup that changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvan {

namespace extent_kind {
inline constexpr uint32_t kPlain = 0;               // data at `position`, stored length == logical length
inline constexpr uint32_t kCompressedLast = 0x100;  // the last (or only) stored piece of a compressed unit
inline constexpr uint32_t kCompressedMore = 0x101;  // a stored piece of a compressed unit; more follow
inline constexpr uint32_t kSparse = 0x200;          // zeros, nothing stored
inline constexpr uint32_t kPending = 0x10F;         // a piece whose unit is not known yet (run decoding only)
}  // namespace extent_kind

struct Extent {
  uint32_t kind = extent_kind::kPlain;  // 0  extent_kind::
  uint32_t reserved = 0;                // 4
  int64_t position = 0;                 // 8  byte position underneath
  int64_t stored_length = 0;            // 16 bytes occupied underneath (0 for sparse)
  int64_t logical_length = 0;           // 24 stream bytes it stands for
  int64_t stored_offset = 0;            // 32 sum of the stored lengths of the earlier extents
  int64_t logical_offset = 0;           // 40 sum of the logical lengths of the earlier extents

  static Extent plain(int64_t position, int64_t length) {
    return {extent_kind::kPlain, 0, position, length, length, 0, 0};
  }
  static Extent sparse(int64_t length) { return {extent_kind::kSparse, 0, 0, 0, length, 0, 0}; }

  bool is_compressed() const { return kind == extent_kind::kCompressedLast || kind == extent_kind::kCompressedMore; }
  // The logical position just past the extent.
  int64_t logical_end() const { return logical_offset + logical_length; }
  // True when the extent's logical range holds `p`.
  bool holds(int64_t p) const { return p >= logical_offset && p - logical_offset < logical_length; }

  friend bool operator==(const Extent&, const Extent&) = default;
};

static_assert(sizeof(Extent) == 48);
static_assert(offsetof(Extent, kind) == 0);
static_assert(offsetof(Extent, reserved) == 4);
static_assert(offsetof(Extent, position) == 8);
static_assert(offsetof(Extent, stored_length) == 16);
static_assert(offsetof(Extent, logical_length) == 24);
static_assert(offsetof(Extent, stored_offset) == 32);
static_assert(offsetof(Extent, logical_offset) == 40);

class ExtentMap {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  ExtentMap() = default;

  size_t size() const { return extents_.size(); }
  bool empty() const { return extents_.empty(); }
  const Extent& operator[](size_t i) const { return extents_[i]; }
  std::span<const Extent> extents() const { return extents_; }
  auto begin() const { return extents_.begin(); }
  auto end() const { return extents_.end(); }

  // The logical offset plus the logical length of the last extent (0 for an empty map); the same for
  // stored lengths.
  int64_t logical_size() const { return extents_.empty() ? 0 : extents_.back().logical_end(); }
  int64_t stored_size() const {
    return extents_.empty() ? 0 : extents_.back().stored_offset + extents_.back().stored_length;
  }

  // Changes. The offsets given in `e` are ignored and computed. False (and the map unchanged) when `e`
  // has a negative position or length, the index is out of range, or an offset would overflow.
  bool append(const Extent& e);
  bool append_plain(int64_t position, int64_t length) { return append(Extent::plain(position, length)); }
  bool append_sparse(int64_t length) { return append(Extent::sparse(length)); }
  bool insert(size_t index, const Extent& e);  // index == size() appends
  bool replace(size_t index, const Extent& e);
  bool remove(size_t index);
  void clear();

  // The index of the extent whose logical range holds `logical_position`, or npos. Tries the cached
  // index and its successor first, then binary-searches; remembers the answer.
  size_t find(int64_t logical_position);
  // The same without the cache.
  size_t locate(int64_t logical_position) const;
  // The index of the extent whose stored range holds `stored_position` (extents that store nothing are
  // skipped), or npos. Binary search; the cache is neither used nor changed.
  size_t find_stored(int64_t stored_position) const;
  // The index the last successful `find` answered (npos when none, or after a change).
  size_t cached_index() const { return cached_; }

 private:
  static bool acceptable(const Extent& e);
  // True when totals grown by (logical, stored) stay inside the 64-bit range.
  bool totals_fit(int64_t logical, int64_t stored) const;
  // Recomputes the offsets of extents_[from ...].
  void recompute(size_t from);

  std::vector<Extent> extents_;
  size_t cached_ = npos;
};

}  // namespace quorvan
