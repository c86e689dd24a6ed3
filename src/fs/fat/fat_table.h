// `FatTable`: one FAT held for lookups.
//
// Three forms, chosen by the width:
// - 12-bit and 16-bit: the whole FAT is read at construction and kept decoded in memory. Only the
//   entries a cluster number of that width can name are kept (4096 and 65536): a FAT size taken from
//   a damaged boot sector can be far larger, and entries past those can never be reached by a chain.
// - 32-bit: entry count min(size / 4, 0x0FFFFFF0), low 28 bits of each entry. Entries are read through
//   four windows of 8192 entries (32 KiB), aligned to multiples of 8192; a missing window replaces the
//   least recently used one, so a FAT of hundreds of megabytes is never loaded at once.
//
// Values are normalized to 32 bits: the reserved values of each width (0xFF0.., 0xFFF0.., 0x0FFFFFF0..)
// get all higher bits set, so that every form reports 0xFFFFFFF0-0xFFFFFFF6 as reserved, 0xFFFFFFF7 as
// bad and 0xFFFFFFF8 and above as end of chain. FAT bytes that cannot be read count as bad clusters.
//
// A table is valid when it has at least 2 entries and its data (for 32-bit: the first window) was read
// completely.
//
// Thread rules: none; the window cache changes on every lookup. A table belongs to one file system,
// which is used by one thread at a time. The source reader is kept for the table's life.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/fat/fat_block_analysis.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan::fat {

inline constexpr uint32_t kFatReservedFirst = 0xFFFFFFF0;
inline constexpr uint32_t kFatBad = 0xFFFFFFF7;
inline constexpr uint32_t kFatEndOfChain = 0xFFFFFFF8;

class FatTable {
 public:
  static constexpr uint32_t kWindowEntries = 8192;
  static constexpr size_t kWindowCount = 4;

  // Reads (or, for 32-bit, starts to read) the FAT of `size` bytes from `source`.
  FatTable(Ref<Reader> source, uint32_t width, int64_t size);
  ~FatTable();
  FatTable(const FatTable&) = delete;
  FatTable& operator=(const FatTable&) = delete;

  bool is_valid() const { return valid_; }
  uint32_t width() const { return width_; }
  uint32_t entry_count() const { return count_; }

  // The normalized entry; kFatBad for an index beyond the table.
  uint32_t entry(uint32_t index);

  struct Run {
    uint32_t value = 0;   // the last entry read (normalized)
    uint32_t length = 0;  // entries read
    friend bool operator==(const Run&, const Run&) = default;
  };
  // From `start` on, counts entries while each equals its own cluster number + 1 (for 32-bit, only
  // inside one window). Start <= 1: (0, 0); start at or past the end: (start, 0). A free cluster gives
  // (0, 1), the last cluster of a chain (end of chain, 1), a contiguous chain of k clusters (next, k).
  Run run(uint32_t start);

  // The five counts of the whole table (see FatStatistics).
  FatStatistics statistics();

  struct RunAt {
    int64_t base = -1;    // entry - index - 1, or -1 when the entry is below index + 1
    uint32_t length = 0;  // entries from index on, each equal to the one before + 1
  };
  RunAt run_at(uint32_t index);

 private:
  struct Window {
    uint32_t first = UINT32_MAX;  // first entry held; UINT32_MAX when empty
    uint32_t count = 0;
    uint64_t last_use = 0;
    std::vector<uint32_t> entries;  // raw 28-bit values
  };

  uint32_t raw(uint32_t index);  // masked to the width, not normalized
  uint32_t normalize(uint32_t raw) const;
  Window& window_for(uint32_t index);
  bool load_window(Window& w, uint32_t first);

  Ref<Reader> source_;
  uint32_t width_;
  uint32_t count_ = 0;
  bool valid_ = false;
  std::vector<uint32_t> whole_;  // 12/16-bit: every entry, raw
  std::array<Window, kWindowCount> windows_;
  uint64_t use_counter_ = 0;
  Window* last_window_ = nullptr;
};

}  // namespace quorvan::fat
