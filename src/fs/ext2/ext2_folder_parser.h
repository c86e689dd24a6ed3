// The folder-entry parser of one folder block. Entries never cross a block, so each block is parsed on
// its own: the first range is the whole block and holds the live entries; whenever an entry's length is
// larger than the entry needs (its name rounded up to 4 bytes plus 8), the space behind it is a range of
// deleted entries (the kernel deletes an entry by growing the one before it), which is parsed next. The
// parser takes ranges last in, first out, so deleted entries follow the entry whose slack holds them.
//
// Every length is clipped to its range; an entry shorter than 8 bytes ends its range; in a deleted range
// an entry whose name does not fit ends the range, in the live range the name is cut to the entry.
//
// Thread rules: none of its own. The parser views a block the caller keeps alive until the next reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvan::ext2 {

struct ParsedFolderEntry {
  uint32_t inode = 0;
  uint32_t offset = 0;       // in the block
  uint32_t length = 0;       // entry length after clipping
  uint8_t file_type = 0;     // 0x80 set for an entry of a deleted range
  std::span<const std::byte> name;

  bool deleted() const { return (file_type & 0x80) != 0; }
};

class FolderBlockParser {
 public:
  // Starts on a block: one live range over all of it. Without `slack` no deleted ranges are opened (the
  // index blocks of a hashed folder hold index records behind their entries, not old entries).
  void reset(std::span<const std::byte> block, bool slack = true);
  // The next entry; false when every range is parsed.
  bool next(ParsedFolderEntry& out);

 private:
  struct Range {
    uint32_t start = 0;
    uint32_t end = 0;
    bool deleted = false;
  };
  std::span<const std::byte> block_;
  std::vector<Range> ranges_;
  bool slack_ = true;
};

}  // namespace quorvan::ext2
