// One MFT record from arbitrary bytes: header checks, fixups and the attribute walk. Every yielded
// attribute's spans lie inside the record buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fs/ntfs/mft_record.h"

namespace {
bool inside(std::span<const std::byte> part, std::span<const std::byte> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  quorvan::ntfs::MftRecordCursor cursor;
  if (!cursor.load(std::as_bytes(std::span(data, size)), 1)) return 0;
  const auto whole = cursor.bytes();
  size_t count = 0;
  while (cursor.next()) {
    const auto& a = cursor.attribute();
    if (!inside(a.bytes, whole) || !inside(a.name, a.bytes) || !inside(a.content, a.bytes)) std::abort();
    if (a.name.size() != 2 * static_cast<size_t>(a.name_length)) std::abort();
    if (++count > size) std::abort();  // the walk always advances
  }
  return 0;
}
