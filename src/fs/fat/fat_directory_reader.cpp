/*
 * Reads one folder's data as a run of 32-byte slots and turns each short entry, with any long-name
 * slots before it, into one entry with its name, times, size and first cluster. The data is loaded
 * into one aligned buffer at most a block at a time. `next_entry` walks that buffer, steps over
 * blocks that can't be read or don't look like folder slots, and hands each slot to `parse_slot`.
 * Long-name slots wait in `pending_` until a short entry completes them or a slot breaks the run.
 * The parsed entry stays in members until the next call.
 */
#include "fs/fat/fat_directory_reader.h"

#include <algorithm>
#include <new>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "fs/fat/fat_block_analysis.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_le.h"
#include "fs/fat/fat_lfn_slot.h"
#include "fs/fat/fat_time.h"

namespace quorvan::fat {

namespace {

constexpr uint32_t kWarning = logflag::kFat | logflag::kWarning;  // 0x2004
// The block buffer is allocated with this alignment, and `AlignedDelete` must free it with the
// same value.
constexpr std::align_val_t kAlignment{4096};

}  // namespace

void FatDirectoryReader::AlignedDelete::operator()(std::byte* p) const { ::operator delete[](p, kAlignment); }

FatDirectoryReader::FatDirectoryReader(Ref<Reader> stream, uint64_t data_size, bool fat32, uint32_t highest_cluster,
                                       uint32_t folder_id)
    : stream_(std::move(stream)),
      data_size_(data_size),
      fat32_(fat32),
      highest_cluster_(highest_cluster),
      folder_id_(folder_id),
      block_(static_cast<std::byte*>(::operator new[](kBlockSize, kAlignment))) {
  pending_.reserve(21);
  if (stream_) {
    const int64_t stream_size = stream_->size();
    if (stream_size >= 0) data_size_ = std::min<uint64_t>(data_size_, static_cast<uint64_t>(stream_size));
    // The reader is only usable when the first block loads whole; a failed or empty first read
    // leaves `next_entry` returning false at once.
    usable_ = read_block(0) == BlockRead::Ok;
  }
}

FatDirectoryReader::~FatDirectoryReader() = default;

FatDirectoryReader::BlockRead FatDirectoryReader::read_block(uint64_t position) {
  block_length_ = 0;
  block_position_ = position;
  if (position >= data_size_) return BlockRead::End;
  // Only whole slots are requested: with 4200 bytes of data and position 4096, want is 104 and the
  // request is 96, three slots.
  const auto want = static_cast<uint32_t>(std::min<uint64_t>(data_size_ - position, kBlockSize));
  if (want < kSlotSize) return BlockRead::End;
  const uint32_t request = want / kSlotSize * kSlotSize;
  const uint32_t got = stream_->read(block_.get(), static_cast<int64_t>(position), request);
  // A short read still sets `block_length_` to the request, so the next block starts after the
  // unreadable span rather than at the same position.
  if (got < kSlotSize) {
    // The data goes on past this block: a bad sector inside a folder. Step over it like a foreign
    // block, so that the rest of the folder is still read.
    block_length_ = request;
    return BlockRead::Unreadable;
  }
  block_length_ = got / kSlotSize * kSlotSize;
  return BlockRead::Ok;
}

int32_t FatDirectoryReader::score_block() const {
  return score_folder_block({block_.get(), block_length_}, fat32_, highest_cluster_);
}

void FatDirectoryReader::rewind() {
  // Block 0 is read again only when another block is loaded or nothing is; otherwise the buffer
  // still holds it.
  if (block_position_ != 0 || block_length_ == 0) usable_ = read_block(0) == BlockRead::Ok;
  slot_offset_ = 0;
  skipped_ = 0;
  pending_.clear();
}

bool FatDirectoryReader::next_entry() {
  if (!usable_) return false;
  for (;;) {
    while (slot_offset_ >= block_length_) {
      // Advancing by at least one slot makes sure the position always moves forward, even if the
      // loaded length were zero.
      const uint64_t next = block_position_ + std::max<uint32_t>(block_length_, kSlotSize);
      const BlockRead result = read_block(next);
      if (result == BlockRead::End) {
        usable_ = false;
        return false;
      }
      slot_offset_ = 0;
      // Unreadable blocks and those scoring below `kSkipBelow` both count toward `skipped_`; a
      // good block resets the count.
      if (result == BlockRead::Unreadable || score_block() < kSkipBelow) {
        if (++skipped_ > kMaxSkipped) {
          usable_ = false;
          return false;
        }
        slot_offset_ = block_length_;  // move past it
        continue;
      }
      skipped_ = 0;
    }
    const std::byte* slot = block_.get() + slot_offset_;
    slot_offset_ += kSlotSize;
    // Long-name slots and empty short slots return false, so the loop goes on to the next slot.
    if (parse_slot(slot)) return true;
  }
}

bool FatDirectoryReader::continues(uint8_t checksum, uint8_t sequence, const LfnRecord& last) {
  if (checksum != last.checksum) return false;
  if ((sequence & 0x80) != (last.sequence & 0x80)) return false;
  if ((last.sequence & 0x80) != 0) return true;
  // Ordinals must not rise by more than one step down: last 3 then 2 gives 0 and continues, last 3
  // then 1 gives 1 and breaks the run.
  return (last.sequence & 0x3F) - (sequence & 0x3F) - 1 <= 0;
}

bool FatDirectoryReader::parse_slot(const std::byte* slot) {
  if (is_lfn_slot(slot)) {
    parse_lfn(slot);
    return false;
  }
  return parse_short(slot);
}

void FatDirectoryReader::parse_lfn(const std::byte* slot) {
  LfnRecord r{};
  // The 13 UTF-16 characters of a long-name slot lie at these byte offsets, split over three
  // fields.
  static constexpr uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  r.used = 13;
  for (int i = 0; i < 13; ++i) {
    r.chars[i] = static_cast<char16_t>(load_le16(slot + kOffsets[i]));
    // `used` stops at the first 0x0000 terminator or 0xFFFF padding; a full slot keeps 13.
    if (r.used == 13 && (r.chars[i] == 0x0000 || r.chars[i] == 0xFFFF)) r.used = static_cast<uint8_t>(i);
  }
  r.checksum = static_cast<uint8_t>(slot[13]);
  r.sequence = static_cast<uint8_t>(slot[0]);
  if (!pending_.empty() && !continues(r.checksum, r.sequence, pending_.back())) {
    log_event(kWarning, "%s",
              format_message(msg::m47384, static_cast<int>(pending_.size()), static_cast<int>(folder_id_)).c_str());
    pending_.clear();
  }
  pending_.push_back(r);
}

bool FatDirectoryReader::parse_short(const std::byte* slot) {
  uint8_t name11[11];
  for (int i = 0; i < 11; ++i) name11[i] = static_cast<uint8_t>(slot[i]);
  // Base and extension, each up to its first NUL or blank.
  uint8_t short_name[12];
  size_t n = 0;
  for (int i = 0; i < 8 && name11[i] != 0 && name11[i] != ' '; ++i) short_name[n++] = name11[i];
  // An empty base means the first byte is 0 or a blank.
  if (n == 0) return false;  // an empty slot or the end marker: nothing completed, pending slots stay
  const size_t base_length = n;
  if (name11[8] != 0 && name11[8] != ' ') {
    short_name[n++] = '.';
    for (int i = 8; i < 11 && name11[i] != 0 && name11[i] != ' '; ++i) short_name[n++] = name11[i];
  }
  // Byte 12: the case the name is shown in (base and extension each all lower case or all upper case).
  const auto case_flags = static_cast<uint8_t>(slot[12]);
  for (size_t i = 0; i < n; ++i) {
    const bool lower = i < base_length ? (case_flags & kLowerCaseBase) != 0 : (case_flags & kLowerCaseExtension) != 0;
    if (lower && short_name[i] >= 'A' && short_name[i] <= 'Z') short_name[i] = static_cast<uint8_t>(short_name[i] + 32);
  }
  // A deleted entry gets a 0 first character, so `exists_` is false and the caller flags the lost
  // character; a first byte of `kKanjiE5` stands for a real character with the deleted mark's
  // value.
  if (short_name[0] == kDeletedMark)
    short_name[0] = 0;  // the first character of a deleted entry is lost
  else if (short_name[0] == kKanjiE5)
    short_name[0] = kDeletedMark;
  exists_ = short_name[0] != 0;

  entry_.attributes = static_cast<uint8_t>(slot[11]);
  entry_.size = load_le32(slot + 28);
  entry_.first_cluster = slot_first_cluster(slot, fat32_);
  entry_.creation_time = dos_time_to_local(load_le16(slot + 16), load_le16(slot + 14));
  // Byte 13 counts 10 ms steps of creation time; each step is 100000 units of 100 ns.
  if (entry_.creation_time != 0) entry_.creation_time += uint64_t{static_cast<uint8_t>(slot[13])} * 100000;
  entry_.modification_time = dos_time_to_local(load_le16(slot + 24), load_le16(slot + 22));
  entry_.access_time = dos_time_to_local(load_le16(slot + 18), 0);
  slot_ = slot;

  if (!pending_.empty()) {
    const LfnRecord& last = pending_.back();
    const uint8_t checksum = exists_ ? short_name_checksum(name11) : last.checksum;
    // The expected sequence is one below the last pending ordinal, so the ordinal test always
    // passes; the checksum and the deleted bit 0x80 decide. A deleted entry reuses the pending
    // checksum, so only the deleted bit must agree.
    const auto sequence = static_cast<uint8_t>((((last.sequence & 0x3F) - 1) & 0xFF) | (exists_ ? 0 : 0x80));
    if (!continues(checksum, sequence, last)) {
      log_event(kWarning, "%s",
                format_message(msg::m47385, static_cast<int>(pending_.size()), static_cast<int>(folder_id_)).c_str());
      pending_.clear();
    }
  }

  name_length_ = 0;
  long_name_ = !pending_.empty();
  if (!pending_.empty()) {
    // Long-name slots lie on disk from the last part of the name to the first, so the pending list
    // is read backwards; the name is cut at `kMaxNameLength`.
    for (auto it = pending_.rbegin(); it != pending_.rend() && name_length_ < kMaxNameLength; ++it) {
      const size_t take = std::min<size_t>(it->used, kMaxNameLength - name_length_);
      std::copy_n(it->chars, take, name_ + name_length_);
      name_length_ += take;
    }
    pending_.clear();
    return true;
  }

  // ASCII needs no code-page conversion; everything else goes through the OEM code page.
  bool ascii = true;
  for (size_t i = 0; i < n; ++i) ascii = ascii && short_name[i] < 0x80;
  if (ascii) {
    for (size_t i = 0; i < n; ++i) name_[i] = static_cast<char16_t>(short_name[i]);
    name_length_ = n;
  } else {
    const std::u16string decoded = decode_oem({reinterpret_cast<const std::byte*>(short_name), n});
    name_length_ = std::min<size_t>(decoded.size(), kMaxNameLength);
    std::copy_n(decoded.begin(), name_length_, name_);
  }
  return true;
}

}  // namespace quorvan::fat
