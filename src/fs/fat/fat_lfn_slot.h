// The long-name slot of a FAT folder: 13 UTF-16 characters of a long name, stored in slots that precede
// the short entry they belong to, the last part of the name first.
//
// A slot whose attribute byte is 0x0F and whose first-cluster word (offset 26) is 0 is a long-name
// slot. The sequence byte counts the slots from 1 upward with 0x40 on the last one; deleting the entry
// overwrites it with 0xE5, which is why the reader's continuation test looks at bit 0x80.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_le.h"

namespace quorvan::fat {

struct FatLfnSlot {
  le_u8 sequence;           // 0  1..20, 0x40 on the last slot of a name; 0xE5 when deleted
  le_u16 chars1[5];         // 1  characters 1-5 (UTF-16)
  le_u8 attributes;         // 11 0x0F
  le_u8 type;               // 12 0
  le_u8 checksum;           // 13 checksum of the short name it belongs to
  le_u16 chars2[6];         // 14 characters 6-11
  le_u16 first_cluster;     // 26 0
  le_u16 chars3[2];         // 28 characters 12-13
};
static_assert(sizeof(FatLfnSlot) == kSlotSize);
static_assert(offsetof(FatLfnSlot, attributes) == 11);
static_assert(offsetof(FatLfnSlot, checksum) == 13);
static_assert(offsetof(FatLfnSlot, chars2) == 14);
static_assert(offsetof(FatLfnSlot, first_cluster) == 26);
static_assert(offsetof(FatLfnSlot, chars3) == 28);

inline constexpr size_t kLfnCharsPerSlot = 13;

// Whether a 32-byte slot is a long-name slot.
inline bool is_lfn_slot(const std::byte* slot) {
  return static_cast<uint8_t>(slot[11]) == fat_attr::kLongName && load_le16(slot + 26) == 0;
}

}  // namespace quorvan::fat
