// The Ext2 folder-block parser over arbitrary bytes: every entry it yields lies inside the block, and the
// parse ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fs/ext2/ext2_folder_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto block = std::as_bytes(std::span(data, size));
  quorvan::ext2::FolderBlockParser parser;
  parser.reset(block);
  quorvan::ext2::ParsedFolderEntry e;
  size_t count = 0;
  while (parser.next(e)) {
    if (e.length < 8 || e.offset + e.length > size) std::abort();
    if (e.name.data() < block.data() || e.name.data() + e.name.size() > block.data() + block.size()) std::abort();
    // Each entry consumes at least 8 bytes of one range; ranges nest inside the block.
    if (++count > size) std::abort();
  }
  return 0;
}
