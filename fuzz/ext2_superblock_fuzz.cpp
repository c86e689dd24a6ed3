// The Ext2 superblock parse over arbitrary bytes: an accepted superblock always gives a block size, counts
// and group count inside the ranges the reader relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fs/ext2/ext2_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto p = quorvan::ext2::parse_superblock(bytes);
  if (!p) return 0;
  const uint32_t block = p->block_size.get();
  if (block < 1024 || block > 65536 || (block & (block - 1)) != 0) std::abort();
  if (p->blocks_per_group.get() == 0 || p->inodes_per_group.get() == 0 || p->inodes_count.get() == 0) std::abort();
  const uint32_t inode = p->inode_size.get();
  if (inode < 128 || inode > block) std::abort();
  if (p->volume_size.get() < 0) std::abort();
  const auto f = quorvan::ext2::parse_features(bytes);
  if (f.descriptor_size < 32 || f.descriptor_size > 1024) std::abort();
  return 0;
}
