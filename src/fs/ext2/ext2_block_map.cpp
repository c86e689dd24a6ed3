/*
 * Turns an Ext2FS inode's block area into an extent map of the file's data, either from the
 * classic direct and indirect block pointers or from an extent tree. Both walkers feed
 * logical-to-physical runs into one MapBuilder, which fills holes with sparse extents, merges
 * physically contiguous runs, and cuts the map to the file size in `finish`. Damage is recorded as
 * the first message only, and the walk keeps whatever was mapped before it. One reusable buffer
 * per tree level keeps reads from allocating a vector for each block.
 */
#include "fs/ext2/ext2_block_map.h"

#include <algorithm>
#include <limits>

namespace quorvan::ext2 {

namespace {

// Upper bound on indirect blocks and tree nodes read for one file.
constexpr uint64_t kMaxMetadataBlocks = 1u << 20;

// Runs must arrive in ascending logical order; `next_` is the first logical block not yet covered
// and `limit_` the block count the size needs.
class MapBuilder {
 public:
  MapBuilder(const BlockMapInput& in) : in_(in) {
    // Rounds up: size 5000 with 4096-byte blocks gives limit 2.
    limit_ = in.size / in.block_size + (in.size % in.block_size != 0 ? 1 : 0);
  }

  bool full() const { return next_ >= limit_; }
  uint64_t next() const { return next_; }

  // Only the first message is kept, so later damage caused by the first does not hide it.
  void damage(std::string what) {
    if (result_.damage.empty()) result_.damage = std::move(what);
  }

  // Adds `count` blocks at logical block `logical` stored from `physical` (zero: reads as zeros).
  void add(uint64_t logical, uint64_t physical, uint64_t count, bool zeros) {
    // Blocks at or past `limit_` lie beyond the file size and are dropped without damage; a run
    // starting below `next_` is dropped and recorded as damage.
    if (count == 0 || logical >= limit_) return;
    if (logical < next_) {
      damage("extents overlap or run backwards");
      return;
    }
    // Clamps the run to the file; the volume check uses the clamped count, written as a
    // subtraction so `physical + count` cannot overflow.
    count = std::min(count, limit_ - logical);
    if (!zeros && (physical >= in_.blocks_count || count > in_.blocks_count - physical)) {
      damage("block beyond the volume");
      return;
    }
    // The gap between the previous run and this one becomes a hole.
    if (logical > next_) sparse(logical - next_);
    const int64_t bs = in_.block_size;
    const int64_t length = static_cast<int64_t>(count) * bs;
    if (zeros) {
      sparse(count);
    } else {
      const int64_t position = static_cast<int64_t>(physical) * bs;
      ExtentMap& m = result_.map;
      // Merges with the previous plain extent when this run starts where it ends on disk, so
      // consecutive blocks make a single extent.
      if (!m.empty() && m[m.size() - 1].kind == extent_kind::kPlain &&
          m[m.size() - 1].position + m[m.size() - 1].logical_length == position) {
        const Extent& last = m[m.size() - 1];
        m.replace(m.size() - 1, Extent::plain(last.position, last.logical_length + length));
      } else {
        m.append_plain(position, length);
      }
      result_.mapped_blocks += count;
    }
    next_ = logical + count;
  }

  BlockMap finish() {
    // Pads the tail with a hole, then trims because the map covers whole blocks.
    if (next_ < limit_) sparse(limit_ - next_);
    // The last block is cut to the size.
    const int64_t size = static_cast<int64_t>(in_.size);
    ExtentMap& m = result_.map;
    while (!m.empty() && m.logical_size() > size) {
      const Extent last = m[m.size() - 1];
      // Example: size 5000, one plain extent of 8192 bytes at offset 0 gives keep 5000, so it
      // becomes 5000 bytes; an extent starting at or past the size is removed and the loop checks
      // the one before it.
      const int64_t keep = size - last.logical_offset;
      if (keep <= 0) {
        m.remove(m.size() - 1);
        continue;
      }
      m.replace(m.size() - 1,
                last.kind == extent_kind::kSparse ? Extent::sparse(keep) : Extent::plain(last.position, keep));
    }
    return std::move(result_);
  }

  // Counts a metadata block read; false once the bound is reached.
  bool visit() {
    // The count is shared by the whole walk of one file, so a cyclic or huge tree stops after 2^20
    // metadata blocks.
    if (++visited_ > kMaxMetadataBlocks) {
      damage("too many indirect blocks");
      return false;
    }
    return true;
  }

 private:
  void sparse(uint64_t blocks) {
    const int64_t length = static_cast<int64_t>(blocks) * in_.block_size;
    ExtentMap& m = result_.map;
    if (!m.empty() && m[m.size() - 1].kind == extent_kind::kSparse) {
      m.replace(m.size() - 1, Extent::sparse(m[m.size() - 1].logical_length + length));
    } else {
      m.append_sparse(length);
    }
    next_ += blocks;
  }

  const BlockMapInput in_;
  BlockMap result_;
  uint64_t limit_ = 0;
  uint64_t next_ = 0;
  uint64_t visited_ = 0;
};

// Little-endian 32-bit value at byte offset `off`.
uint32_t u32_at(std::span<const std::byte> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Pointers at `level` (0: data blocks) cover pointers^level blocks each.
void walk_indirect(MapBuilder& b, BlockSource& source, uint64_t block, int level, uint64_t first_logical,
                   const BlockMapInput& in, std::vector<std::vector<std::byte>>& buffers) {
  // Example: 1024-byte blocks give 256 pointers, so at level 1 each pointer covers 256 data
  // blocks.
  const uint64_t per = in.block_size / 4;
  uint64_t span = 1;
  for (int i = 0; i < level; ++i) span *= per;
  if (block >= in.blocks_count) {
    b.damage("indirect block beyond the volume");
    return;
  }
  if (!b.visit()) return;
  // Each level has its own buffer because the loop below keeps reading this one after recursing.
  std::vector<std::byte>& buf = buffers[static_cast<size_t>(level)];
  buf.resize(in.block_size);
  if (!source.read_block(block, buf)) {
    b.damage("indirect block not readable");
    return;
  }
  for (uint64_t i = 0; i < per; ++i) {
    const uint64_t logical = first_logical + i * span;
    if (b.full() || logical >= b.next() + std::numeric_limits<uint64_t>::max() / 2) return;
    const uint32_t p = u32_at(buf, static_cast<size_t>(i * 4));
    // A zero pointer is a hole; it is filled in later by the next `add` or by `finish`.
    if (p == 0) continue;
    if (level == 0) {
      b.add(logical, p, 1, false);
    } else {
      walk_indirect(b, source, p, level - 1, logical, in, buffers);
      // The recursion reused the buffers of lower levels only; this level's buffer is intact.
    }
  }
}

// `expected_depth` is -1 for the root in the inode, whose depth is taken as read; each child must
// have exactly its parent's depth minus one.
void walk_extents(MapBuilder& b, BlockSource& source, std::span<const std::byte> node, int expected_depth,
                  const BlockMapInput& in, std::vector<std::vector<std::byte>>& buffers) {
  ExtentHeader h;
  if (!parse_extent_node(node, h)) {
    b.damage("extent node with a bad header");
    return;
  }
  const int depth = h.depth.get();
  if (expected_depth >= 0 && depth != expected_depth) {
    b.damage("extent node at the wrong depth");
    return;
  }
  const size_t entries = h.entries.get();
  for (size_t i = 0; i < entries && !b.full(); ++i) {
    // Entries are 12 bytes after the header; `parse_extent_node` has already checked they fit in
    // `node`.
    const auto record = node.subspan(sizeof(ExtentHeader) + i * 12, 12);
    if (depth == 0) {
      ExtentLeaf leaf;
      load_from(record, leaf);
      uint32_t length = leaf.length.get();
      bool zeros = false;
      // A length above `kUninitializedLength` marks an uninitialized extent, which is read as
      // zeros.
      if (length > kUninitializedLength) {
        length -= kUninitializedLength;
        zeros = true;
      }
      const uint64_t start = (static_cast<uint64_t>(leaf.start_high.get()) << 32) | leaf.start_low.get();
      // `add` skips the volume check for zero runs, so it is made here.
      if (zeros && (start >= in.blocks_count || length > in.blocks_count - start)) {
        b.damage("block beyond the volume");
        continue;
      }
      b.add(leaf.first_block.get(), start, length, zeros);
    } else {
      ExtentIndex index;
      load_from(record, index);
      const uint64_t child = (static_cast<uint64_t>(index.leaf_high.get()) << 32) | index.leaf_low.get();
      if (child >= in.blocks_count) {
        b.damage("extent node beyond the volume");
        continue;
      }
      if (!b.visit()) return;
      // Nodes at depth d are read into buffer d, so a node never overwrites its parent's buffer;
      // depth is at most `kMaxExtentDepth`, which sizes the vector.
      std::vector<std::byte>& buf = buffers[static_cast<size_t>(depth - 1)];
      buf.resize(in.block_size);
      if (!source.read_block(child, buf)) {
        b.damage("extent node not readable");
        continue;
      }
      walk_extents(b, source, buf, depth - 1, in, buffers);
    }
  }
}

}  // namespace

uint64_t map_capacity(uint32_t block_size, bool extents) {
  // Extent trees address 2^32 logical blocks.
  if (extents) return (uint64_t{1} << 32) * block_size;
  const uint64_t p = block_size / 4;
  // Direct blocks plus single, double and triple indirect: with 1024-byte blocks p is 256, giving
  // kDirectBlocks + 256 + 65536 + 16777216 blocks.
  return (kDirectBlocks + p + p * p + p * p * p) * block_size;
}

bool parse_extent_node(std::span<const std::byte> bytes, ExtentHeader& header) {
  if (!load_from(bytes, header)) return false;
  if (header.magic.get() != kExtentMagic || header.depth.get() > kMaxExtentDepth) return false;
  const size_t entries = header.entries.get();
  if (entries > header.max_entries.get()) return false;
  // Also requires the entries to fit in the bytes given, so a declared `max_entries` larger than
  // the node cannot cause reads past it.
  return entries <= (bytes.size() - sizeof(ExtentHeader)) / 12;
}

BlockMap map_block_pointers(std::span<const std::byte, kBlockAreaSize> area, const BlockMapInput& in,
                            BlockSource& source) {
  MapBuilder b(in);
  std::vector<std::vector<std::byte>> buffers(3);
  for (size_t i = 0; i < kDirectBlocks && !b.full(); ++i) {
    const uint32_t p = u32_at(area, i * 4);
    if (p != 0) b.add(i, p, 1, false);
  }
  const uint64_t per = in.block_size / 4;
  uint64_t first = kDirectBlocks;
  uint64_t span = per;
  // Levels 0 to 2 are the single, double and triple indirect pointers stored right after the
  // direct ones; `first` is the first logical block each covers.
  for (int level = 0; level < 3 && !b.full(); ++level) {
    const uint32_t p = u32_at(area, (kDirectBlocks + static_cast<size_t>(level)) * 4);
    if (p != 0) walk_indirect(b, source, p, level, first, in, buffers);
    first += span;
    span *= per;
  }
  return b.finish();
}

BlockMap map_extent_tree(std::span<const std::byte, kBlockAreaSize> area, const BlockMapInput& in,
                         BlockSource& source) {
  MapBuilder b(in);
  std::vector<std::vector<std::byte>> buffers(kMaxExtentDepth);
  walk_extents(b, source, area, -1, in, buffers);
  return b.finish();
}

}  // namespace quorvan::ext2
