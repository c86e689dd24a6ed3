/*
 * Splits one folder block into entries: `reset` sets up a stack of byte ranges starting with the
 * whole block as the live range, and each `next` call takes the top range, decodes one entry from
 * its start, moves that range past it and, when the entry is longer than it needs, pushes the
 * leftover bytes as a deleted range. The pushed range sits on top of the stack, so entries
 * recovered from slack come out right after the entry that holds them, before the live range
 * continues. The parser keeps only a view of the block; the caller must keep the bytes alive until
 * the next reset.
 */
#include "fs/ext2/ext2_folder_parser.h"

#include <algorithm>
#include <limits>

#include "fs/ext2/ext2_structures.h"

namespace quorvan::ext2 {

void FolderBlockParser::reset(std::span<const std::byte> block, bool slack) {
  slack_ = slack;
  // Offsets and lengths are held as uint32_t, so a longer span is cut to that range to keep every
  // start and end representable.
  block_ = block.size() > std::numeric_limits<uint32_t>::max() ? block.first(std::numeric_limits<uint32_t>::max())
                                                               : block;
  ranges_.clear();
  ranges_.push_back({0, static_cast<uint32_t>(block_.size()), false});
}

bool FolderBlockParser::next(ParsedFolderEntry& out) {
  while (!ranges_.empty()) {
    Range& r = ranges_.back();
    if (r.end - r.start < sizeof(FolderEntryHead)) {
      ranges_.pop_back();
      continue;
    }
    FolderEntryHead h;
    load_from(block_.subspan(r.start), h);
    // A stored length running past the range end is clipped, so an entry can never reach into the
    // next range.
    const uint32_t length = std::min<uint32_t>(h.entry_length.get(), r.end - r.start);
    if (length < sizeof(FolderEntryHead)) {
      ranges_.pop_back();
      continue;
    }
    uint32_t name_length = h.name_length.get();
    // A name longer than the entry marks a deleted range as garbage and ends it; in the live range
    // the entry is kept and only its name is shortened.
    if (length < name_length + sizeof(FolderEntryHead)) {
      if (r.deleted) {
        ranges_.pop_back();
        continue;
      }
      name_length = length - static_cast<uint32_t>(sizeof(FolderEntryHead));
    }
    const uint32_t start = r.start;
    const bool deleted = r.deleted;
    // The range is advanced before anything is pushed, because push_back may reallocate ranges_
    // and leave r dangling.
    r.start += length;
    out.inode = h.inode.get();
    out.offset = start;
    out.length = length;
    out.file_type = static_cast<uint8_t>(deleted ? (h.file_type.get() | 0x80) : (h.file_type.get() & 0x7F));
    out.name = block_.subspan(start + sizeof(FolderEntryHead), name_length);
    // The entry's own size; room behind it for another entry is a deleted range (parsed next).
    const uint32_t own = ((name_length + 11) / 4) * 4;
    // The rest of the entry is opened only if it can hold a header and a short name (12 bytes):
    // with own 16, a length of 24 opens nothing, a length of 40 opens the 24 bytes at start + 16.
    if (slack_ && own + 12 <= length) ranges_.push_back({start + own, start + length, true});
    return true;
  }
  return false;
}

}  // namespace quorvan::ext2
