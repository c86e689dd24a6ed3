/*
 * Builds the byte pieces of the raw form of an encrypted file, and ends extended-attribute chains
 * in place. file_header and stream_header produce the leading records, each marked with a
 * four-unit UTF-16 tag from tag(). data_segment_header combines padding_for, size_exponent and
 * round_up_block to size one data segment, and metadata_segment_header fills only its leading
 * fields. stream_bytes limits how many bytes of a stream go into the form. terminate_ea_chain
 * follows the 32-bit next-entry offsets and zeroes the last sound one.
 */
#include "recovery/raw_forms.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvan::efs_raw {

namespace {

Tag tag(const char (&text)[5]) {
  Tag t{};
  // The literal's fifth char is its NUL, which is not copied; each of the four ASCII characters is
  // widened to one 16-bit unit.
  for (size_t i = 0; i < 4; ++i) t[i].set(static_cast<uint16_t>(text[i]));
  return t;  // the fifth unit stays 0: the terminator
}

void put_u16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFF));
  out.push_back(static_cast<std::byte>(v >> 8));
}

}  // namespace

FileHeader file_header() {
  FileHeader h{};
  h.version.set(kVersion);
  h.magic = tag("ROBS");
  return h;
}

std::vector<std::byte> stream_header(bool metadata, std::u16string_view name) {
  std::vector<std::byte> name_part;
  if (metadata) {
    put_u16(name_part, kMetadataName);
  } else {
    put_u16(name_part, u':');
    for (char16_t c : name) put_u16(name_part, static_cast<uint16_t>(c));
    for (char16_t c : std::u16string_view(u":$DATA")) put_u16(name_part, static_cast<uint16_t>(c));
  }
  StreamHeader h{};
  h.length.set(static_cast<uint32_t>(sizeof(StreamHeader) + name_part.size()));
  h.magic = tag("NTFS");
  h.name_length.set(static_cast<uint32_t>(name_part.size()));
  std::vector<std::byte> out(sizeof h + name_part.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::copy(name_part.begin(), name_part.end(), out.begin() + static_cast<std::ptrdiff_t>(sizeof h));
  return out;
}

uint32_t padding_for(size_t placed) {
  // Counts the 16 header bytes before the padding so that the data lands on the next 512 boundary.
  // Example: placed 100 gives 396, and 100+16+396 = 512; placed 480 gives 16, which is below the
  // 32 still needed for the header, so it becomes 528 (480+16+528 = 1024).
  uint32_t p = 496 - static_cast<uint32_t>(placed % kBlock);
  if (p < 32) p += kBlock;
  return p;
}

uint8_t size_exponent(uint32_t data_length) {
  for (uint8_t e = 11; e <= 16; ++e)
    if ((uint64_t{1} << e) - kBlock >= data_length) return e;
  return 16;
}

SegmentHeader data_segment_header(uint32_t data_length, size_t placed) {
  SegmentHeader h{};
  const uint32_t padding = padding_for(placed);
  h.length.set(static_cast<uint32_t>(16 + padding + round_up_block(data_length)));
  h.magic = tag("GURE");
  h.padding.set(padding);
  h.data_length.set(data_length);
  h.data_length_again.set(data_length);
  h.exponent = h.exponent_again = size_exponent(data_length);
  h.flags.set(kSegmentFlags);
  return h;
}

SegmentHeader metadata_segment_header(uint32_t data_length) {
  SegmentHeader h{};
  // Metadata segments have no padding, so only the 16 leading header bytes count toward the
  // length.
  h.length.set(static_cast<uint32_t>(16 + round_up_block(data_length)));
  h.magic = tag("GURE");
  return h;
}

int64_t stream_bytes(int64_t size, int64_t readable) {
  if (size <= 0) return 0;
  // A negative readable count means no limit is known, and the size is returned unrounded.
  if (readable < 0) return size;
  // Near INT64_MAX rounding up could overflow, so such a size is kept as it is. Example: size 1000
  // and readable 800 round to 1024, then min gives 800.
  const int64_t rounded =
      size > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(kBlock) ? size
                                                                                 : static_cast<int64_t>(round_up_block(static_cast<uint64_t>(size)));
  return std::min(rounded, readable);
}

}  // namespace quorvan::efs_raw

namespace quorvan {

size_t terminate_ea_chain(std::span<std::byte> data) {
  size_t pos = 0;
  size_t last = std::numeric_limits<size_t>::max();
  uint32_t last_offset = 0;
  while (data.size() - pos >= 4) {
    le32 next;
    std::memcpy(&next, data.data() + pos, sizeof next);
    const uint32_t n = next.get();
    // An offset of 0 or one reaching past the end ends the walk; the entry at pos is not counted
    // as sound.
    if (n == 0 || n > data.size() - pos) break;
    last = pos;
    last_offset = n;
    pos += n;
  }
  // Not even the first entry was sound: nothing is written and nothing is handed on.
  if (last == std::numeric_limits<size_t>::max()) return 0;
  const le32 zero{};
  std::memcpy(data.data() + last, &zero, sizeof zero);
  // Example: 64 bytes with offsets 16, 24, 0: the walk records entries at 0 and 16 and stops at
  // 40, zeroes the offset at 16 and returns 16+24 = 40.
  return last + last_offset;
}

}  // namespace quorvan
