// The FAT block analysis and the folder block score over arbitrary bytes. The first byte chooses the
// FAT32 flag and the highest cluster of the score; the rest is the block. Checks the analysis's answer
// is one of the three widths with a quality no larger than the block's entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fs/fat/fat_block_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> block(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  if (const auto a = quorvan::fat::analyze_fat_block(block)) {
    if (a->width != 12 && a->width != 16 && a->width != 32) std::abort();
    if (a->quality > block.size() * 2 / 3 + 1) std::abort();
    if (a->base_cluster < 0) std::abort();
  }
  const bool fat32 = (data[0] & 1) != 0;
  const uint32_t highest = (data[0] & 2) != 0 ? 0x0FFFFFFF : static_cast<uint32_t>(data[0]) * 64;
  quorvan::fat::FolderBlockCounts counts;
  (void)quorvan::fat::score_folder_block(block, fat32, highest, counts);
  if (counts.used > counts.total || counts.long_names > counts.used) std::abort();
  return 0;
}
