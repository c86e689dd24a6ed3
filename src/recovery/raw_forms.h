// The byte forms the restorer writes besides plain data: the raw form of an encrypted file (dumped to
// the ".$efs" side file) and the terminated chain of extended-attribute entries.
//
// Raw form of an encrypted file:
//   file header (20 bytes)
//   per stream, the encryption metadata stream first and then every data stream:
//     stream header (28 bytes) + name part
//       metadata stream: name part = the single 16-bit value 0x1910
//       data stream:     name part = ':' + stream name + ":$DATA" (UTF-16)
//     the stream's bytes in segments, one per 65536 bytes:
//       data stream:     segment header (48 bytes), padding - 32 zero bytes, data, zeros up to a
//                        multiple of 512. The padding is chosen so that the data starts 512 bytes into
//                        the output piece; the first segment's piece also holds the stream header.
//       metadata stream: the first 16 bytes of the segment header (padding 0), data, zeros up to a
//                        multiple of 512.
// A stream's byte count is its size rounded up to a multiple of 512, but never beyond what its reader
// can read.
//
// Extended attributes: a chain of entries, each starting with the 32-bit offset of the next. The chain
// handed to the target ends at the last entry whose offset stays inside the data; that entry's offset
// becomes 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fs/little_endian.h"

namespace quorvan::efs_raw {

inline constexpr uint32_t kVersion = 256;
inline constexpr size_t kSegmentBytes = 65536;  // stream bytes per segment
inline constexpr size_t kBlock = 512;
inline constexpr uint16_t kMetadataName = 0x1910;
inline constexpr uint32_t kSegmentFlags = 0x1010B;

// A five-unit UTF-16 tag with its terminating zero ("ROBS", "NTFS", "GURE").
using Tag = std::array<le16, 5>;

struct FileHeader {
  le32 version;                  // 0   256
  Tag magic;                     // 4   "ROBS"
  std::array<uint8_t, 6> zero;   // 14
};
static_assert(sizeof(FileHeader) == 20);
static_assert(offsetof(FileHeader, magic) == 4);

struct StreamHeader {
  le32 length;                   // 0   28 + the name part
  Tag magic;                     // 4   "NTFS"
  std::array<uint8_t, 10> zero;  // 14
  le32 name_length;              // 24  bytes of the name part that follows
};
static_assert(sizeof(StreamHeader) == 28);
static_assert(offsetof(StreamHeader, name_length) == 24);

struct SegmentHeader {
  le32 length;                   // 0   16 + padding + data length rounded up to 512
  Tag magic;                     // 4   "GURE"
  std::array<uint8_t, 10> zero;  // 14
  le32 padding;                  // 24  the metadata stream: 0
  le32 data_length;              // 28
  le32 data_length_again;        // 32
  std::array<uint8_t, 2> zero2;  // 36
  uint8_t exponent;              // 38  see size_exponent
  uint8_t exponent_again;        // 39
  le32 flags;                    // 40  0x1010B
  std::array<uint8_t, 4> zero3;  // 44
};
static_assert(sizeof(SegmentHeader) == 48);
static_assert(offsetof(SegmentHeader, padding) == 24);
static_assert(offsetof(SegmentHeader, data_length) == 28);
static_assert(offsetof(SegmentHeader, exponent) == 38);
static_assert(offsetof(SegmentHeader, flags) == 40);
inline constexpr size_t kMetadataSegmentHeaderBytes = 16;

FileHeader file_header();
// The stream header followed by its name part.
std::vector<std::byte> stream_header(bool metadata, std::u16string_view name);
// The header of one data segment of `data_length` bytes whose piece already holds `placed` bytes.
SegmentHeader data_segment_header(uint32_t data_length, size_t placed);
// The header of one metadata segment (only its first 16 bytes are written).
SegmentHeader metadata_segment_header(uint32_t data_length);
// The padding that makes the data start on a 512-byte boundary of the piece after `placed` bytes and
// the 16 bytes of the header that count before the padding; never below 32 (the rest of the header).
uint32_t padding_for(size_t placed);
// The smallest of 11 to 16 whose power of two minus 512 reaches the length, else 16.
uint8_t size_exponent(uint32_t data_length);
// The bytes of a stream that go into the raw form: `size` rounded up to 512, at most `readable`.
int64_t stream_bytes(int64_t size, int64_t readable);
inline uint64_t round_up_block(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

}  // namespace quorvan::efs_raw

namespace quorvan {

// Ends the chain of extended-attribute entries in `data` (see the header comment) and returns the
// number of bytes to hand on: the position of the last sound entry plus its old offset; 0 when not
// even the first entry is sound (then nothing is changed).
size_t terminate_ea_chain(std::span<std::byte> data);

}  // namespace quorvan
