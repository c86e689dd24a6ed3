/*
 * Computes the CRC-32 with zlib's crc32, feeding the span in pieces that zlib's length type can
 * hold and carrying the running value from one piece to the next.
 */
#include "core/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quorvan {

uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data) {
  uLong c = crc;
  const auto* p = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  while (left > 0) {  // zlib takes 32-bit lengths
    // A span longer than uInt's maximum takes several calls here.
    const auto n = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32(std::span<const std::byte> data) { return crc32_update(0, data); }

}  // namespace quorvan
