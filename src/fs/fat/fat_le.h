// Little-endian helpers of the FAT structures: short names for the shared field wrappers
// (fs/little_endian.h) and loads for slots the caller has already bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/little_endian.h"

namespace quorvan::fat {

using le_u8 = Le<uint8_t>;
using le_u16 = le16;
using le_u32 = le32;
using le_u64 = le64;
using le_i64 = les64;

// Copies the front of `bytes` into a structure of Le fields; false when there are too few bytes.
template <class T>
bool load_struct(std::span<const std::byte> bytes, T& out) {
  static_assert(alignof(T) == 1);
  return load_from(bytes, out);
}

inline uint16_t load_le16(const std::byte* p) {
  return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t load_le32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace quorvan::fat
