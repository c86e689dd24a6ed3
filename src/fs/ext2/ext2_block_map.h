// The data map of one inode: the byte stream of a file laid onto the volume as an `ExtentMap`, built
// from the inode's block pointers (12 direct, then single, double and triple indirect blocks) or from its
// extent tree (ext4). Holes (zero pointers, gaps between extents) and uninitialised extents become sparse
// extents that read as zeros; contiguous blocks become one plain extent; the map stops at the file's size.
//
// Nothing from the disk is trusted: pointers beyond the volume, extents that run backwards or overlap,
// tree nodes with a bad header or depth are dropped and counted as damage; the number of tree nodes and
// indirect blocks visited is bounded, and no map grows past the blocks the size needs.
//
// Thread rules: none of its own; a builder and its source belong to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fs/ext2/ext2_structures.h"
#include "storage/extent_map.h"

namespace quorvan::ext2 {

// Where the map builder reads indirect blocks and tree nodes.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Fills `out` (one block) with block `block`; false when it cannot be read.
  virtual bool read_block(uint64_t block, std::span<std::byte> out) = 0;
};

struct BlockMapInput {
  uint32_t block_size = 1024;
  uint64_t blocks_count = 0;  // blocks of the volume; pointers at or past it are damage
  uint64_t size = 0;          // the file's size in bytes (already clamped to the capacity)
};

struct BlockMap {
  ExtentMap map;               // logical size = the input size (holes and the tail sparse)
  uint64_t mapped_blocks = 0;  // blocks that lie on the volume (plain extents)
  std::string damage;          // the first damage met, empty when none
};

// The largest file size the inode's kind of map can address: (12 + p + p^2 + p^3) blocks for block
// pointers, 2^32 blocks for an extent tree.
uint64_t map_capacity(uint32_t block_size, bool extents);

// Maps through the 15 block pointers of the inode's block area.
BlockMap map_block_pointers(std::span<const std::byte, kBlockAreaSize> area, const BlockMapInput& in,
                            BlockSource& source);
// Maps through the extent tree whose root is the inode's block area.
BlockMap map_extent_tree(std::span<const std::byte, kBlockAreaSize> area, const BlockMapInput& in,
                         BlockSource& source);

// One parsed extent-tree node: its header and up to `entries` 12-byte records after it. False when the
// magic is wrong, the entry count exceeds the maximum or the bytes, or the depth exceeds 5.
bool parse_extent_node(std::span<const std::byte> bytes, ExtentHeader& header);

}  // namespace quorvan::ext2
