#include "fs/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace quorvan {

namespace {

constexpr uint16_t kChunkSizeMask = 0x0FFF;
constexpr uint16_t kChunkCompressed = 0x8000;

uint16_t load_u16(const std::byte* p) {
  return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8));
}

// The split of a back-reference token when `t` (> 0) bytes of the chunk were produced: the displacement
// needs enough bits to reach back t bytes, at least 4; the length gets the rest of the 16.
unsigned displacement_shift(size_t t) {
  unsigned shift = 12;
  for (size_t x = t - 1; x > 15; x >>= 1) --shift;
  return shift;
}

enum class ChunkEnd { Done, OutputFull, Invalid };

// Decodes one compressed chunk [in, in_end) into out[produced ...]: at most 4096 bytes, and never past
// out.size() (reaching it ends the whole decoding successfully). `produced` advances by what was written.
ChunkEnd decode_chunk(const std::byte* in, const std::byte* in_end, std::span<std::byte> out, size_t& produced) {
  std::byte* const base = out.data() + produced;
  const size_t room = out.size() - produced;
  size_t t = 0;  // bytes produced by this chunk
  ChunkEnd end = ChunkEnd::Done;
  while (in < in_end && end == ChunkEnd::Done) {
    const auto flags = static_cast<uint8_t>(*in++);
    for (unsigned bit = 0; bit < 8 && in < in_end; ++bit) {
      if (t == room) {
        end = ChunkEnd::OutputFull;
        break;
      }
      if (t >= kLznt1ChunkSize) return ChunkEnd::Invalid;  // a chunk stands for at most 4096 bytes
      if ((flags & (1u << bit)) == 0) {
        base[t++] = *in++;
        continue;
      }
      if (in_end - in < 2 || t == 0) return ChunkEnd::Invalid;
      const uint16_t token = load_u16(in);
      in += 2;
      const unsigned shift = displacement_shift(t);
      const size_t displacement = (static_cast<size_t>(token) >> shift) + 1;
      const size_t length = (static_cast<size_t>(token) & ((size_t{1} << shift) - 1)) + 3;
      if (displacement > t) return ChunkEnd::Invalid;  // before the chunk's first byte
      if (length > room - t) {
        // The output fills inside this copy: what fits is produced and decoding ends there.
        for (; t < room; ++t) base[t] = base[t - displacement];
        end = ChunkEnd::OutputFull;
        break;
      }
      if (length > kLznt1ChunkSize - t) return ChunkEnd::Invalid;
      if (displacement >= length) {
        std::memcpy(base + t, base + t - displacement, length);  // the source ends before the target starts
        t += length;
      } else {
        for (const size_t stop = t + length; t < stop; ++t) base[t] = base[t - displacement];  // repeats
      }
    }
  }
  produced += t;
  if (t == room) end = ChunkEnd::OutputFull;
  return end;
}

}  // namespace

Lznt1Result lznt1_decompress(std::span<const std::byte> input, std::span<std::byte> output) {
  Lznt1Result r;
  const std::byte* in = input.data();
  const std::byte* const in_end = input.data() + input.size();
  while (in_end - in >= 2 && r.produced < output.size()) {
    const uint16_t header = load_u16(in);
    if ((header & kChunkSizeMask) == 0) break;  // end of the data
    const size_t data_length = static_cast<size_t>(header & kChunkSizeMask) + 1;
    in += 2;
    if ((header & kChunkCompressed) == 0) {
      // A stored chunk: 4096 literal bytes, whatever the length field says.
      if (static_cast<size_t>(in_end - in) < kLznt1ChunkSize || output.size() - r.produced < kLznt1ChunkSize) {
        r.status = Lznt1Status::InvalidData;
        return r;
      }
      std::memcpy(output.data() + r.produced, in, kLznt1ChunkSize);
      r.produced += kLznt1ChunkSize;
      in += kLznt1ChunkSize;
      continue;
    }
    if (data_length > static_cast<size_t>(in_end - in)) {
      r.status = Lznt1Status::InvalidData;
      return r;
    }
    const ChunkEnd end = decode_chunk(in, in + data_length, output, r.produced);
    if (end == ChunkEnd::Invalid) {
      r.status = Lznt1Status::InvalidData;
      return r;
    }
    if (end == ChunkEnd::OutputFull) break;
    in += data_length;
  }
  return r;
}

}  // namespace quorvan
