// The common CRC-32: reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, final complement.
// Boot-sector fingerprints and scan-information chunks use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvan {

uint32_t crc32(std::span<const std::byte> data);
// Continues a CRC over another piece: crc32_update(crc32(a), b) == crc32(a + b).
uint32_t crc32_update(uint32_t crc, std::span<const std::byte> data);

}  // namespace quorvan
