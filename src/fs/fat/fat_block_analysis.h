// Content tests of raw blocks: does a block look like part of a FAT, or like a folder's slots?
//
// Both work on bytes alone, never log, and accept any length (a block shorter than one entry or slot
// simply fails or scores low). The combined FAT view, the folder reader and the scanner's recognizers
// use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvan::fat {

// The five counts of a FAT block (or table) that the analysis judges: entries compared with their
// successor, zero entries skipped.
struct FatStatistics {
  uint64_t total = 0;       // entries
  uint64_t reserved = 0;    // at or above the width's reserved threshold
  uint64_t successors = 0;  // next entry = entry + 1
  uint64_t equal = 0;       // next entry = entry
  uint64_t descending = 0;  // next entry < entry
};

struct FatBlockAnalysis {
  uint32_t width = 0;        // 12, 16 or 32
  int64_t base_cluster = 0;  // the cluster number the block's first entry describes
  uint64_t quality = 0;      // entries inside runs that agree on that base
};

// Tries the widths 32, 16 and 12 in that order; the first that passes is returned.
std::optional<FatBlockAnalysis> analyze_fat_block(std::span<const std::byte> block);
// The same for one width only (the test a width has to pass inside `analyze_fat_block`).
std::optional<FatBlockAnalysis> analyze_fat_block_as(std::span<const std::byte> block, uint32_t width);

// The counters behind a folder block's score.
struct FolderBlockCounts {
  uint32_t total = 0;
  uint32_t used = 0;
  uint32_t after_gap = 0;
  uint32_t long_names = 0;
  uint32_t bad_dates = 0;
  uint32_t bad_chars = 0;
  uint32_t bad_attributes = 0;
  uint32_t bad_clusters = 0;
  uint32_t dot_entries = 0;
  int64_t first_dot_offset = -1;  // slot offset of the first "." found; -1 when none
  uint32_t first_dot_cluster = 0;
};

// A signed score of how much the block looks like folder slots: -300 for blocks with fewer than two
// used short slots; around 0 for plausible slots; +100 and more for a folder's first block.
int32_t score_folder_block(std::span<const std::byte> block, bool fat32, uint32_t highest_cluster);
int32_t score_folder_block(std::span<const std::byte> block, bool fat32, uint32_t highest_cluster,
                           FolderBlockCounts& counts);

}  // namespace quorvan::fat
