/*
 * Decodes FAT entries from a source reader into raw values and answers entry, chain-run and
 * statistics queries on them. The constructor reads 12- and 16-bit tables whole into whole_,
 * unpacking the packed 12-bit pairs; 32-bit tables are served instead by window_for, from a
 * four-slot least-recently-used cache filled by load_window. raw gives the masked value from
 * either form, and entry and run lift reserved values into the shared 32-bit range through
 * normalize. Lookups on a 32-bit table change the cache, so even reads change the object.
 */
#include "fs/fat/fat_table.h"

#include <algorithm>
#include <cstring>

#include "fs/fat/fat_le.h"

namespace quorvan::fat {

namespace {

constexpr uint32_t kMaxEntries12 = 4096;
constexpr uint32_t kMaxEntries16 = 65536;
constexpr uint32_t kMaxEntries32 = 0x0FFFFFF0;

}  // namespace

FatTable::FatTable(Ref<Reader> source, uint32_t width, int64_t size) : source_(std::move(source)), width_(width) {
  if (!source_ || size <= 0) return;
  const auto usize = static_cast<uint64_t>(size);
  switch (width_) {
    case 12: {
      // Two 12-bit entries take 3 bytes: a 9-byte FAT gives 6 entries.
      count_ = static_cast<uint32_t>(std::min<uint64_t>(usize * 2 / 3, kMaxEntries12));
      // Entry i lies in bytes i*3/2 and the one after it.
      const uint32_t bytes = count_ == 0 ? 0 : (count_ - 1) * 3 / 2 + 2;
      std::vector<std::byte> buf(bytes);
      const uint32_t got = bytes == 0 ? 0 : source_->read(buf.data(), 0, bytes);
      whole_.resize(count_);
      for (uint32_t i = 0; i < count_; ++i) {
        const uint32_t at = i * 3 / 2;
        // An entry whose bytes were not read becomes 0xFF7, which normalizes to kFatBad.
        if (at + 2 > got) {
          whole_[i] = 0xFF7;
          continue;
        }
        const uint16_t v = load_le16(buf.data() + at);
        // Odd entries are the high 12 bits of their 16-bit word, even entries the low 12: entry 1
        // loads bytes 1 and 2 and shifts right by 4.
        whole_[i] = (i & 1) != 0 ? v >> 4 : v & 0x0FFF;
      }
      valid_ = count_ >= 2 && got == bytes;
      break;
    }
    case 16: {
      count_ = static_cast<uint32_t>(std::min<uint64_t>(usize / 2, kMaxEntries16));
      const uint32_t bytes = count_ * 2;
      std::vector<std::byte> buf(bytes);
      const uint32_t got = bytes == 0 ? 0 : source_->read(buf.data(), 0, bytes);
      whole_.resize(count_);
      for (uint32_t i = 0; i < count_; ++i) whole_[i] = i * 2 + 2 <= got ? load_le16(buf.data() + i * 2) : 0xFFF7;
      valid_ = count_ >= 2 && got == bytes;
      break;
    }
    case 32: {
      count_ = static_cast<uint32_t>(std::min<uint64_t>(usize / 4, kMaxEntries32));
      // Fewer than 2 entries leaves the table invalid with no window loaded.
      if (count_ < 2) return;
      // Only the first window is read here, so validity depends on it alone; later windows load on
      // demand.
      valid_ = load_window(windows_[0], 0);
      windows_[0].last_use = ++use_counter_;
      last_window_ = &windows_[0];
      break;
    }
    default:
      break;
  }
}

FatTable::~FatTable() = default;

bool FatTable::load_window(Window& w, uint32_t first) {
  // The window at the table's end may be partial: with 10000 entries the window at 8192 holds
  // 1808.
  const uint32_t n = std::min(kWindowEntries, count_ - first);
  w.entries.resize(kWindowEntries);
  w.first = first;
  w.count = n;
  std::vector<std::byte> buf(size_t{n} * 4);
  const uint32_t got = source_->read(buf.data(), int64_t{first} * 4, n * 4);
  for (uint32_t i = 0; i < n; ++i)
    w.entries[i] = i * 4 + 4 <= got ? load_le32(buf.data() + size_t{i} * 4) & 0x0FFFFFFF : 0x0FFFFFF7;
  return got == n * 4;
}

FatTable::Window& FatTable::window_for(uint32_t index) {
  // Windows are aligned to kWindowEntries: index 9000 falls in the window starting at 8192.
  const uint32_t first = index / kWindowEntries * kWindowEntries;
  if (last_window_ != nullptr && last_window_->first == first) {
    last_window_->last_use = ++use_counter_;
    return *last_window_;
  }
  // Empty windows keep last_use 0 and so are filled before any loaded window is replaced.
  Window* victim = &windows_[0];
  for (Window& w : windows_) {
    if (w.first == first) {
      w.last_use = ++use_counter_;
      last_window_ = &w;
      return w;
    }
    if (w.last_use < victim->last_use) victim = &w;
  }
  load_window(*victim, first);
  victim->last_use = ++use_counter_;
  last_window_ = victim;
  return *victim;
}

uint32_t FatTable::raw(uint32_t index) {
  // Out-of-range indexes give 0 here; entry checks the range itself and reports kFatBad.
  if (index >= count_) return 0;
  if (width_ != 32) return whole_[index];
  Window& w = window_for(index);
  return w.entries[index - w.first];
}

uint32_t FatTable::normalize(uint32_t v) const {
  switch (width_) {
    // Example: the 12-bit end-of-chain value 0xFFF becomes 0xFFFFFFFF, and 0xFF7 becomes kFatBad.
    case 12: return v >= 0xFF0 ? v | 0xFFFFF000 : v;
    case 16: return v >= 0xFFF0 ? v | 0xFFFF0000 : v;
    default: return v >= 0x0FFFFFF0 ? v | 0xF0000000 : v;
  }
}

uint32_t FatTable::entry(uint32_t index) {
  if (index >= count_) return kFatBad;
  return normalize(raw(index));
}

FatTable::Run FatTable::run(uint32_t start) {
  if (start <= 1) return {0, 0};
  if (start >= count_) return {start, 0};
  if (width_ != 32) {
    // Example on a 12-bit table with entries 5 -> 6, 6 -> 7 and 7 = 0xFFF: run(5) stops at 7 and
    // gives (0xFFFFFFFF, 3).
    uint32_t i = start;
    while (whole_[i] == i + 1 && i + 1 < count_) ++i;
    return {normalize(whole_[i]), i - start + 1};
  }
  Window& w = window_for(start);
  const uint32_t end = w.first + w.count;
  // For 32-bit the walk is bounded by the window end, so a contiguous chain crossing a window
  // boundary comes back in several runs.
  uint32_t i = start;
  while (w.entries[i - w.first] == i + 1 && i + 1 < end) ++i;
  return {normalize(w.entries[i - w.first]), i - start + 1};
}

FatStatistics FatTable::statistics() {
  FatStatistics s;
  s.total = count_;
  const uint32_t threshold = width_ == 12 ? 0xFF0 : width_ == 16 ? 0xFFF0 : 0x0FFFFFF0;
  // Each non-free entry is compared with its neighbour; reserved counts raw values at or above the
  // width's reserved threshold.
  for (uint32_t i = 0; i + 1 < count_; ++i) {
    const uint32_t e = raw(i);
    if (e == 0) continue;
    const uint32_t next = raw(i + 1);
    if (e >= threshold) ++s.reserved;
    if (next == e + 1) ++s.successors;
    if (next == e) ++s.equal;
    if (next < e) ++s.descending;
  }
  return s;
}

FatTable::RunAt FatTable::run_at(uint32_t index) {
  RunAt r;
  if (index >= count_) return r;
  const uint32_t e = raw(index);
  // Example: index 10 holding 15 gives base 4; an entry of 10 or less gives -1.
  r.base = e < index + 1 ? -1 : int64_t{e} - int64_t{index} - 1;
  // Counts raw values from index on that each exceed the one before by 1: 15, 16, 17 gives length
  // 3.
  r.length = 1;
  while (index + r.length < count_ && raw(index + r.length) == raw(index + r.length - 1) + 1) ++r.length;
  return r;
}

}  // namespace quorvan::fat
