/*
 * Judges raw blocks by content alone. `analyze_fat_block_as` reads a block as FAT entries of one
 * width through `EntryView` and rejects it unless enough neighbouring entries chain to each other.
 * It then groups runs of consecutive values by the cluster number they imply for the block's first
 * entry and returns the largest group; `analyze_fat_block` tries 32, 16 and 12 bits in turn.
 * `score_folder_block` walks a block in 32-byte slots, fills `FolderBlockCounts` and folds the
 * counters into one weighted score.
 */
#include "fs/fat/fat_block_analysis.h"

#include <algorithm>
#include <vector>

#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_le.h"
#include "fs/fat/fat_lfn_slot.h"
#include "fs/fat/fat_time.h"

namespace quorvan::fat {

namespace {

// A view of a byte block as a FAT of one width.
struct EntryView {
  const std::byte* p;
  size_t count;
  uint32_t width;

  EntryView(std::span<const std::byte> block, uint32_t w) : p(block.data()), count(0), width(w) {
    switch (w) {
      case 32: count = block.size() / 4; break;
      case 16: count = block.size() / 2; break;
      // FAT12 packs two entries into three bytes, so 300 bytes hold 200 entries; the division
      // rounds down.
      default: count = block.size() * 2 / 3; break;
    }
  }
  uint32_t operator[](size_t i) const {
    switch (width) {
      case 32: return load_le32(p + i * 4) & 0x0FFFFFFF;
      case 16: return load_le16(p + i * 2);
      default: {
        // Entry i starts at byte i*3/2: entry 2 (byte 3) keeps the low 12 bits, entry 3 (byte 4)
        // drops the low nibble that belongs to entry 2.
        const uint16_t v = load_le16(p + i * 3 / 2);
        return (i & 1) != 0 ? v >> 4 : v & 0x0FFF;
      }
    }
  }
  uint32_t reserved_threshold() const {
    switch (width) {
      case 32: return 0x0FFFFFF0;
      case 16: return 0xFFF0;
      default: return 0xFF0;
    }
  }
};

}  // namespace

std::optional<FatBlockAnalysis> analyze_fat_block_as(std::span<const std::byte> block, uint32_t width) {
  const EntryView v(block, width);
  const size_t n = v.count;
  if (n < 2) return std::nullopt;
  FatStatistics s;
  s.total = n;
  const uint32_t threshold = v.reserved_threshold();
  // Each entry but the last is compared with its successor; zero entries add to no counter but
  // `total`.
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t e = v[i];
    if (e == 0) continue;
    const uint32_t next = v[i + 1];
    if (e >= threshold) ++s.reserved;
    if (next == e + 1) ++s.successors;
    if (next == e) ++s.equal;
    if (next < e) ++s.descending;
  }
  // Also keeps the later divisions by `s.successors` away from zero.
  if (s.successors == 0) return std::nullopt;
  // Integer percentages: with 100 entries, 25 successors and 6 reserved this test sees 31 and
  // passes; the last two tests measure against successors, not entries.
  if ((s.successors + s.reserved) * 100 / n <= 29) return std::nullopt;
  if (s.successors * 100 / n <= 19) return std::nullopt;
  if (s.equal * 100 / s.successors > 5) return std::nullopt;
  if (s.descending * 100 / s.successors > 50) return std::nullopt;

  // Tally the runs by the cluster number their first entry implies for entry 0 of the block. A block
  // holds at most a few thousand entries, so the tallies stay a short list.
  struct Tally {
    int64_t base;
    uint64_t length;
  };
  std::vector<Tally> tallies;
  size_t k = 0;
  while (k < n) {
    const uint32_t e = v[k];
    // A run starting at entry k with value e implies the block begins at cluster e - k - 1 (entry
    // 10 holding 110 gives 99); a base that would be negative becomes -1 and is not tallied.
    const int64_t base = e < k + 1 ? -1 : static_cast<int64_t>(e) - static_cast<int64_t>(k) - 1;
    size_t len = 1;
    while (k + len < n && v[k + len] == v[k + len - 1] + 1) ++len;
    // Single entries are not runs; `k` still advances past each run, so every entry is visited
    // once.
    if (len > 1 && base != -1) {
      auto it = std::find_if(tallies.begin(), tallies.end(), [base](const Tally& t) { return t.base == base; });
      if (it == tallies.end())
        tallies.push_back({base, len});
      else
        it->length += len;
    }
    k += len;
  }
  // `>=` lets a later tally win a tie.
  const Tally* best = nullptr;
  for (const Tally& t : tallies)
    if (best == nullptr || t.length >= best->length) best = &t;
  if (best == nullptr) return std::nullopt;
  // The winning base must cover at least half of the successor count; its entry count becomes the
  // quality.
  if (best->length * 100 / s.successors <= 49) return std::nullopt;
  return FatBlockAnalysis{width, best->base, best->length};
}

std::optional<FatBlockAnalysis> analyze_fat_block(std::span<const std::byte> block) {
  for (uint32_t width : {32u, 16u, 12u})
    if (auto r = analyze_fat_block_as(block, width)) return r;
  return std::nullopt;
}

namespace {

bool invalid_name_byte(uint8_t b) {
  if (b <= 0x20) return true;
  switch (b) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// Bad characters of a blank-padded name part: invalid bytes before the first blank, any byte but a
// blank after it.
uint32_t bad_chars_in(const std::byte* p, size_t n) {
  uint32_t bad = 0;
  bool blank_seen = false;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(p[i]);
    if (blank_seen) {
      if (b != ' ') ++bad;
    } else if (b == ' ') {
      blank_seen = true;
    } else if (invalid_name_byte(b)) {
      ++bad;
    }
  }
  return bad;
}

bool all_zero(const std::byte* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != std::byte{0}) return false;
  return true;
}

bool blanks(const std::byte* p, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (static_cast<uint8_t>(p[i]) != ' ') return false;
  return true;
}

}  // namespace

int32_t score_folder_block(std::span<const std::byte> block, bool fat32, uint32_t highest_cluster,
                           FolderBlockCounts& c) {
  c = FolderBlockCounts{};
  bool previous_zero = false;
  // `off` never passes the block size, so the subtraction cannot wrap; a trailing partial slot is
  // ignored.
  for (size_t off = 0; block.size() - off >= kSlotSize; off += kSlotSize) {
    const std::byte* slot = block.data() + off;
    ++c.total;
    // Zero slots count toward `total` only and mark a gap, so the next used slot adds to
    // `after_gap`.
    if (all_zero(slot, kSlotSize)) {
      previous_zero = true;
      continue;
    }
    ++c.used;
    if (previous_zero) ++c.after_gap;
    previous_zero = false;
    if (is_lfn_slot(slot)) {
      ++c.long_names;
      continue;
    }
    const uint32_t cluster = slot_first_cluster(slot, fat32);
    const uint32_t size = load_le32(slot + 28);
    // A cluster past the highest one is bad; so is cluster 0 or 1 on an entry with a nonzero size.
    if (cluster > highest_cluster || (cluster < 2 && size != 0)) ++c.bad_clusters;
    const auto attributes = static_cast<uint8_t>(slot[11]);
    if ((attributes & 0xC8) != 0) ++c.bad_attributes;

    // "." counts only at offset 0 and ".." only at offset 32, both skipping the name and date
    // checks; a "." elsewhere is remembered by offset and checked like any entry.
    if (blanks(slot, 2, 8) && (attributes & fat_attr::kFolder) != 0) {
      const auto b0 = static_cast<uint8_t>(slot[0]);
      const auto b1 = static_cast<uint8_t>(slot[1]);
      if (b0 == '.' && b1 == ' ') {
        if (c.first_dot_offset < 0) {
          c.first_dot_offset = static_cast<int64_t>(off);
          c.first_dot_cluster = cluster;
        }
        if (off == 0) {
          ++c.dot_entries;
          continue;
        }
      } else if (b0 == '.' && b1 == '.' && off == kSlotSize) {
        ++c.dot_entries;
        continue;
      }
    }

    const auto first = static_cast<uint8_t>(slot[0]);
    // 0x05 stands for a real 0xE5 and is accepted; 0xE5 itself passes the test, so deleted entries
    // cost nothing.
    if (invalid_name_byte(first) && first != kKanjiE5) ++c.bad_chars;
    c.bad_chars += bad_chars_in(slot + 1, 7);
    c.bad_chars += bad_chars_in(slot + 8, 3);

    if (dos_time_to_local(load_le16(slot + 24), load_le16(slot + 22)) == 0 || attributes >= 0x64) ++c.bad_dates;
  }

  // Fewer than two used short slots give a fixed -300.
  if (c.total == 0 || c.used < c.long_names + 2) return -300;
  const auto s = static_cast<int64_t>(c.used - c.long_names);
  // Penalties are scaled by short slots, long names by all slots: 10 used slots, 4 of them long
  // names, and 3 bad characters give s = 6 and a cost of 3*150/6 = 75.
  int64_t score = -(int64_t{c.bad_dates} * 143) / s - (int64_t{c.bad_chars} * 150) / s -
                  (int64_t{c.bad_attributes} * 115) / s - (int64_t{c.bad_clusters} * 100) / s +
                  (int64_t{c.long_names} * 300) / c.total + int64_t{c.dot_entries} * 100;
  if (c.first_dot_offset == 0)
    score += 100;
  else if (c.first_dot_offset > 0)
    score -= 100;
  return static_cast<int32_t>(score);
}

int32_t score_folder_block(std::span<const std::byte> block, bool fat32, uint32_t highest_cluster) {
  FolderBlockCounts counts;
  return score_folder_block(block, fat32, highest_cluster, counts);
}

}  // namespace quorvan::fat
