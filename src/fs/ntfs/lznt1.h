// LZNT1, the compression of NTFS compressed attributes: a bounded decoder.
//
// Format. The compressed data is a sequence of chunks, each standing for (at most) 4096 bytes of output.
// A chunk starts with a little-endian u16 header:
//   bits 0..11  the chunk's data length - 1 (the data follows the header);
//   bit  15     set: the data is compressed; clear: the chunk holds 4096 literal bytes.
// A header of 0 ends the data (the rest of a unit's clusters is padding).
// Compressed data is a series of groups: one flag byte, then up to eight tokens, lowest flag bit first.
// A 0 bit is one literal byte. A 1 bit is a little-endian u16 back-reference into the chunk's own
// output: with t bytes already produced in the chunk, the displacement takes as many high bits as are
// needed to count back t bytes (at least 4, at most 12) and the length the remaining low bits;
// displacement = high + 1, length = low + 3. Copies run byte by byte, so an overlapping copy repeats.
//
// Bounds. The decoder takes the input and output as spans and never reads or writes outside them. A
// back-reference that reaches before the chunk's first byte, a token that would carry a chunk past 4096
// bytes of output, a chunk whose data runs past the input, and a 4096-byte literal chunk that does not
// fit the input or the output are invalid data. Output ends, successfully, as soon as the output span
// is full; bytes of the output past what was produced are left untouched.
//
// Thread rules: a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvan {

inline constexpr size_t kLznt1ChunkSize = 4096;

enum class Lznt1Status : uint8_t {
  Ok,           // decoded up to a 0 header, the end of the input, or a full output
  InvalidData,  // see above; `produced` tells how far the output is sound
};

struct Lznt1Result {
  Lznt1Status status = Lznt1Status::Ok;
  size_t produced = 0;  // bytes written at the front of the output
  bool ok() const { return status == Lznt1Status::Ok; }
};

// Decodes `input` into `output`. Logs nothing: the caller reports "Invalid data to decompress".
Lznt1Result lznt1_decompress(std::span<const std::byte> input, std::span<std::byte> output);

}  // namespace quorvan
