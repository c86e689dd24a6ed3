/*
 * Builds the byte source a FAT table is read from: either one FAT copy mapped straight from the
 * drive, or a combined view that picks, for each 512-byte FAT sector, the copy it is read from.
 * make_fat_source chooses between the two by the active-copy value. In the view, raw_read first
 * hands every undecided sector of the requested range to decide, in runs, and then serves the
 * range by joining neighbouring sectors with the same choice into one drive read. The decision map
 * is filled once per sector and used by every later read; decide uses batch_ as reused scratch.
 */
#include "fs/fat/fat_source.h"

#include <algorithm>
#include <cstring>

#include "core/crc32.h"
#include "fs/fat/fat_block_analysis.h"
#include "storage/drive.h"
#include "storage/extent_reader.h"

namespace quorvan::fat {

FatCombinedView::FatCombinedView(Ref<Reader> drive_reader, const FatGeometry& geometry)
    : Reader(drive_reader ? drive_reader->drive_ptr() : nullptr, false),
      drive_reader_(std::move(drive_reader)),
      geometry_(geometry),
      size_(std::clamp<int64_t>(geometry.fat_size, 0, kMaxFatBytes)) {
  if (!drive_reader_ || size_ == 0 || geometry_.fat_count == 0) {
    set_valid(false);
    return;
  }
  // One decision per started sector, all undecided at first: a size of 1000 bytes gives 2 entries.
  decisions_.assign(static_cast<size_t>((size_ + kFatSectorSize - 1) / kFatSectorSize), kUndecided);
}

FatCombinedView::~FatCombinedView() = default;

uint8_t FatCombinedView::decision(uint64_t sector) const {
  std::lock_guard lock(transfer_mutex());
  return sector < decisions_.size() ? decisions_[sector] : kNoCopy;
}

void FatCombinedView::decide(uint64_t first, uint64_t end) {
  const uint32_t copies = geometry_.fat_count;
  const uint64_t sectors = end - first;
  const size_t stride = static_cast<size_t>(sectors) * kFatSectorSize;
  batch_.assign(stride * copies, std::byte{0});
  const int64_t position = static_cast<int64_t>(first) * kFatSectorSize;
  // The last batch is cut at the view's end: with size_ 1000 and first 1, position is 512 and
  // length 488 rather than 512.
  const auto length = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(stride), size_ - position));
  std::vector<uint32_t> got(copies, 0);
  for (uint32_t c = 0; c < copies; ++c) {
    int64_t at = 0;
    // A copy whose offset overflows or goes negative is not read, so its got stays 0 and the loop
    // below treats all of its sectors as unreadable.
    if (__builtin_mul_overflow(static_cast<int64_t>(c), geometry_.fat_size, &at) ||
        __builtin_add_overflow(at, geometry_.first_fat_offset, &at) || __builtin_add_overflow(at, position, &at) ||
        at < 0)
      continue;
    got[c] = drive_reader_->read(batch_.data() + c * stride, at, length);
  }

  std::vector<uint32_t> crcs(copies);
  for (uint64_t s = 0; s < sectors; ++s) {
    const size_t offset = static_cast<size_t>(s) * kFatSectorSize;
    // Only the view's last sector can be short: 488 bytes in the example above.
    const size_t bytes = std::min<size_t>(kFatSectorSize, length - offset);
    const uint64_t sector = first + s;
    // A 12-bit FAT's entries straddle sector boundaries: skip to the first whole entry pair.
    const size_t skip = geometry_.width == 12 ? static_cast<size_t>(sector % 3) : 0;
    int best = -1;
    uint64_t best_quality = 0;
    int first_readable = -1;
    bool readable_agree = true;
    for (uint32_t c = 0; c < copies; ++c) {
      // got counts bytes from the batch start, so a read that stopped early also rules out every
      // later sector of this copy.
      if (got[c] < offset + bytes) continue;  // this copy's sector could not be read
      const std::byte* p = batch_.data() + c * stride + offset;
      crcs[c] = crc32({p, bytes});
      if (first_readable < 0)
        first_readable = static_cast<int>(c);
      else if (crcs[c] != crcs[static_cast<size_t>(first_readable)])
        readable_agree = false;
      if (bytes <= skip) continue;
      const auto a = analyze_fat_block({p + skip, bytes - skip});
      // The comparison is strict, so on equal quality the lower-numbered copy is kept.
      if (a && a->width == geometry_.width && (best < 0 || a->quality > best_quality)) {
        best = static_cast<int>(c);
        best_quality = a->quality;
      }
    }
    uint8_t choice = kNoCopy;
    if (best >= 0)
      choice = static_cast<uint8_t>(best);
    else if (first_readable >= 0 && readable_agree)
      // Copies that agree (or a single copy) are the best evidence there is, even when the sector does
      // not look like a FAT block: a sector of scattered chains still holds real chains.
      choice = static_cast<uint8_t>(first_readable);
    decisions_[static_cast<size_t>(sector)] = choice;
  }
}

uint32_t FatCombinedView::raw_read(void* buffer, int64_t position, uint32_t size) {
  // Reads that start at or past the view's end return 0 bytes.
  if (position >= size_) return 0;
  size = static_cast<uint32_t>(std::min<int64_t>(size, size_ - position));
  const uint64_t first_sector = static_cast<uint64_t>(position) / kFatSectorSize;
  // Rounds up to cover a partly requested last sector: position 100 with size 1000 ends at byte
  // 1100, giving end_sector 3.
  const uint64_t end_sector = (static_cast<uint64_t>(position) + size + kFatSectorSize - 1) / kFatSectorSize;
  for (uint64_t s = first_sector; s < end_sector;) {
    if (decisions_[static_cast<size_t>(s)] != kUndecided) {
      ++s;
      continue;
    }
    // Collects a run of neighbouring undecided sectors, at most kMaxBatch long, so that each copy
    // is read once per run.
    uint64_t e = s + 1;
    while (e < end_sector && e - s < kMaxBatch && decisions_[static_cast<size_t>(e)] == kUndecided) ++e;
    decide(s, e);
    s = e;
  }

  auto* out = static_cast<std::byte*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    const int64_t at = position + done;
    const uint64_t sector = static_cast<uint64_t>(at) / kFatSectorSize;
    // All sectors in the range are decided by now, so copy is either a copy number or kNoCopy.
    const uint8_t copy = decisions_[static_cast<size_t>(sector)];
    // Extend over the following sectors read from the same copy.
    uint64_t end = sector + 1;
    while (end < end_sector && decisions_[static_cast<size_t>(end)] == copy) ++end;
    // With position 100, size 1000 and sectors 0 to 2 all from copy 0, piece is min(1536, 1100) -
    // 100 = 1000: one read covers the whole request.
    const auto piece = static_cast<uint32_t>(
        std::min<int64_t>(static_cast<int64_t>(end) * kFatSectorSize, position + size) - at);
    if (copy == kNoCopy) {
      std::memset(out + done, 0, piece);
    } else {
      int64_t from = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(copy), geometry_.fat_size, &from) ||
          __builtin_add_overflow(from, geometry_.first_fat_offset, &from) || __builtin_add_overflow(from, at, &from)) {
        set_last_error(error_code::kReadFault);
        return done;
      }
      const uint32_t got = drive_reader_->read(out + done, from, piece);
      done += got;
      // A short drive read ends the call, returning the bytes done so far and keeping the drive
      // reader's error when it has one.
      if (got < piece) {
        set_last_error(drive_reader_->last_error() != 0 ? drive_reader_->last_error() : error_code::kReadFault);
        return done;
      }
      // done already holds the bytes read, so the shared done += piece below is skipped.
      continue;
    }
    done += piece;
  }
  return done;
}

Ref<Reader> make_fat_source(const Ref<Reader>& drive_reader, const FatGeometry& geometry, uint32_t active) {
  if (!drive_reader || active == 0 || geometry.fat_size <= 0 || geometry.fat_count == 0) return nullptr;
  // Active values 2 to fat_count + 1 name copies 0 to fat_count - 1; anything above falls back to
  // the combined view.
  if (active >= geometry.fat_count + 2) active = 1;
  if (active == 1) return make_valid<FatCombinedView>(drive_reader, geometry);
  const int64_t copy = active - 2;
  int64_t start = 0;
  if (__builtin_mul_overflow(copy, geometry.fat_size, &start) ||
      __builtin_add_overflow(start, geometry.first_fat_offset, &start) || start < 0)
    return nullptr;
  // Reads the copy over one plain extent, cut at kMaxFatBytes just as the combined view is.
  const int64_t size = std::min(geometry.fat_size, kMaxFatBytes);
  ExtentMap map;
  if (!map.append_plain(start, size)) return nullptr;
  return ExtentReader::create(drive_reader->drive_ptr(), false, drive_reader, std::move(map), size);
}

}  // namespace quorvan::fat
