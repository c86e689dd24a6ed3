// The short entry of a FAT folder: one 32-byte slot naming a file or folder by its 8.3 name.
//
// Every slot that is not a long-name slot (fs/fat/fat_lfn_slot.h) is read as a short entry. Deleted
// entries keep their layout with 0xE5 in byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fat/fat_le.h"

namespace quorvan::fat {

inline constexpr size_t kSlotSize = 32;

namespace fat_attr {
inline constexpr uint8_t kReadOnly = 0x01;
inline constexpr uint8_t kHidden = 0x02;
inline constexpr uint8_t kSystem = 0x04;
inline constexpr uint8_t kVolumeLabel = 0x08;
inline constexpr uint8_t kFolder = 0x10;
inline constexpr uint8_t kArchive = 0x20;
inline constexpr uint8_t kLongName = 0x0F;
}  // namespace fat_attr

// Bits of byte 12 of a short entry: the shown case of its name.
inline constexpr uint8_t kLowerCaseBase = 0x08;
inline constexpr uint8_t kLowerCaseExtension = 0x10;

inline constexpr uint8_t kDeletedMark = 0xE5;  // byte 0 of a deleted slot
inline constexpr uint8_t kKanjiE5 = 0x05;      // byte 0 standing for a real 0xE5 character

struct FatDirEntry {
  uint8_t name[11];          // 0  base name (0-7) and extension (8-10), blank-padded, OEM code page
  le_u8 attributes;          // 11
  le_u8 case_flags;          // 12 kLowerCaseBase | kLowerCaseExtension
  le_u8 create_time_10ms;    // 13 0..199
  le_u16 create_time;        // 14
  le_u16 create_date;        // 16
  le_u16 access_date;        // 18
  le_u16 first_cluster_high; // 20 FAT32 only
  le_u16 modify_time;        // 22
  le_u16 modify_date;        // 24
  le_u16 first_cluster_low;  // 26
  le_u32 size;               // 28
};
static_assert(sizeof(FatDirEntry) == kSlotSize);
static_assert(alignof(FatDirEntry) == 1);
static_assert(offsetof(FatDirEntry, attributes) == 11);
static_assert(offsetof(FatDirEntry, create_time_10ms) == 13);
static_assert(offsetof(FatDirEntry, create_time) == 14);
static_assert(offsetof(FatDirEntry, create_date) == 16);
static_assert(offsetof(FatDirEntry, access_date) == 18);
static_assert(offsetof(FatDirEntry, first_cluster_high) == 20);
static_assert(offsetof(FatDirEntry, modify_time) == 22);
static_assert(offsetof(FatDirEntry, modify_date) == 24);
static_assert(offsetof(FatDirEntry, first_cluster_low) == 26);
static_assert(offsetof(FatDirEntry, size) == 28);

// The first cluster of a short entry (the high word counts on FAT32 only).
inline uint32_t slot_first_cluster(const std::byte* slot, bool fat32) {
  const uint32_t high = fat32 ? static_cast<uint32_t>(load_le16(slot + 20)) << 16 : 0;
  return high + load_le16(slot + 26);
}

// The long-name checksum of the 11 name bytes.
inline uint8_t short_name_checksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

}  // namespace quorvan::fat
