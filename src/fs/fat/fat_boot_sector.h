// The FAT boot sector: the fields the reader and the recognizers use.
//
// The first 36 bytes are common to FAT12, FAT16 and FAT32. From offset 36 on, the two families lay out
// different fields over the same bytes, so the sector is described twice: `FatBootSector16` and
// `FatBootSector32` share the common head and differ in their tail. Recognition looks at both, since
// a damaged sector may carry evidence of either. The signature word at offset 510 is not part of
// either view: real volumes formatted by old tools sometimes lack it, so nothing depends on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/fat/fat_le.h"

namespace quorvan::fat {

struct FatBootSectorCommon {
  uint8_t jump[3];           // 0  jump instruction
  char oem_name[8];          // 3  "NTFS    " marks an NTFS sector
  le_u16 bytes_per_sector;   // 11
  le_u8 sectors_per_cluster; // 13
  le_u16 reserved_sectors;   // 14 sectors before the first FAT
  le_u8 fat_count;           // 16
  le_u16 root_entries;       // 17 FAT12/16 root folder entries (0 on FAT32)
  le_u16 total_sectors16;    // 19 0: use total_sectors32
  le_u8 media;               // 21
  le_u16 sectors_per_fat16;  // 22 FAT12/16 (0 on FAT32)
  le_u16 sectors_per_track;  // 24
  le_u16 heads;              // 26
  le_u32 hidden_sectors;     // 28
  le_u32 total_sectors32;    // 32
};
static_assert(sizeof(FatBootSectorCommon) == 36);
static_assert(alignof(FatBootSectorCommon) == 1);
static_assert(offsetof(FatBootSectorCommon, oem_name) == 3);
static_assert(offsetof(FatBootSectorCommon, bytes_per_sector) == 11);
static_assert(offsetof(FatBootSectorCommon, sectors_per_cluster) == 13);
static_assert(offsetof(FatBootSectorCommon, fat_count) == 16);
static_assert(offsetof(FatBootSectorCommon, root_entries) == 17);
static_assert(offsetof(FatBootSectorCommon, total_sectors16) == 19);
static_assert(offsetof(FatBootSectorCommon, sectors_per_fat16) == 22);
static_assert(offsetof(FatBootSectorCommon, total_sectors32) == 32);

// FAT12 and FAT16: the extended boot record follows the common head.
struct FatBootSector16 {
  FatBootSectorCommon common;  // 0
  le_u8 drive_number;          // 36
  le_u8 reserved;              // 37
  le_u8 ext_signature;         // 38 0x29 when the fields below are present
  le_u32 serial_number;        // 39
  char label[11];              // 43
  char fs_type[8];             // 54 "FAT12   ", "FAT16   " or "FAT     "
};
static_assert(sizeof(FatBootSector16) == 62);
static_assert(offsetof(FatBootSector16, ext_signature) == 38);
static_assert(offsetof(FatBootSector16, fs_type) == 54);

// FAT32: the FAT size, version and root cluster come first, the extended boot record after them.
struct FatBootSector32 {
  FatBootSectorCommon common;  // 0
  le_u32 sectors_per_fat32;    // 36
  le_u16 ext_flags;            // 40 mirroring and active FAT
  le_u8 version_low;           // 42 first version byte
  le_u8 version_high;          // 43 second version byte
  le_u32 root_cluster;         // 44
  le_u16 fsinfo_sector;        // 48
  le_u16 backup_boot_sector;   // 50
  uint8_t reserved[12];        // 52
  le_u8 drive_number;          // 64
  le_u8 reserved1;             // 65
  le_u8 ext_signature;         // 66 0x29 when the fields below are present
  le_u32 serial_number;        // 67
  char label[11];              // 71
  char fs_type[8];             // 82 "FAT32   "
};
static_assert(sizeof(FatBootSector32) == 90);
static_assert(offsetof(FatBootSector32, sectors_per_fat32) == 36);
static_assert(offsetof(FatBootSector32, version_low) == 42);
static_assert(offsetof(FatBootSector32, version_high) == 43);
static_assert(offsetof(FatBootSector32, root_cluster) == 44);
static_assert(offsetof(FatBootSector32, ext_signature) == 66);
static_assert(offsetof(FatBootSector32, fs_type) == 82);

// The number of bytes recognition needs: the larger of the two views.
inline constexpr size_t kBootSectorMinimum = sizeof(FatBootSector32);

}  // namespace quorvan::fat
