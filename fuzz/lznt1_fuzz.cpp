// The LZNT1 decoder over arbitrary bytes. The first two bytes choose the output capacity (up to 64 KiB,
// one compression unit of 4096-byte clusters); the rest is the compressed input. Checks that the
// decoder stays inside its output (guard bytes on both sides) and never claims more than it may.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fs/ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  constexpr size_t kGuard = 32;
  std::vector<std::byte> buffer(capacity + 2 * kGuard, std::byte{0xA5});
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data) + 2, size - 2);
  const quorvan::Lznt1Result r = quorvan::lznt1_decompress(input, std::span(buffer).subspan(kGuard, capacity));
  if (r.produced > capacity) std::abort();
  for (size_t i = 0; i < kGuard; ++i) {
    if (buffer[i] != std::byte{0xA5} || buffer[kGuard + capacity + i] != std::byte{0xA5}) std::abort();
  }
  return 0;
}
