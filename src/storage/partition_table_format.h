// The on-disk structures of the two partition-table schemes read by storage/partition_table.h: the MBR
// sector (also the layout of every extended boot record of the logical chain) and the GPT header and
// entry. All fields little-endian; sizes and key offsets are asserted below.
//
// Only layouts live here; the checks that decide whether a sector holds a sound table are in
// partition_table.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::part_format {

inline constexpr uint16_t kBootSignature = 0xAA55;  // at 510 of an MBR or EBR sector
inline constexpr uint8_t kTypeEmpty = 0x00;
inline constexpr uint8_t kTypeExtendedChs = 0x05;
inline constexpr uint8_t kTypeExtendedLba = 0x0F;
inline constexpr uint8_t kTypeLinuxExtended = 0x85;
inline constexpr uint8_t kTypeGptProtective = 0xEE;

// One of the four slots of an MBR or EBR.
struct MbrEntry {
  uint8_t status;          // 0x00  0x80 active
  uint8_t chs_first[3];    // 0x01  ignored: LBA only
  uint8_t type;            // 0x04  system indicator
  uint8_t chs_last[3];     // 0x05  ignored
  le32 first_lba;          // 0x08  MBR: from the disk's start; EBR: see partition_table.cpp
  le32 sector_count;       // 0x0C
};
static_assert(sizeof(MbrEntry) == 16);
static_assert(offsetof(MbrEntry, type) == 4 && offsetof(MbrEntry, first_lba) == 8);

// The first 512 bytes of an MBR or EBR sector (a sector may be longer; the rest is not read).
struct MbrSector {
  uint8_t boot_code[440];  // 0x000
  le32 disk_signature;     // 0x1B8
  le16 reserved;           // 0x1BC
  MbrEntry entries[4];     // 0x1BE
  le16 signature;          // 0x1FE  kBootSignature
};
static_assert(sizeof(MbrSector) == 512);
static_assert(offsetof(MbrSector, entries) == 0x1BE && offsetof(MbrSector, signature) == 0x1FE);

inline constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
inline constexpr uint32_t kGptMinHeaderSize = 92;
inline constexpr uint32_t kGptMinEntrySize = 128;

// The GPT header, at LBA 1 (primary) and at the disk's last LBA (backup). `header_size` bytes of the
// sector are covered by `header_crc` (computed with that field zero).
struct GptHeader {
  uint8_t signature[8];     // 0x00  "EFI PART"
  le32 revision;            // 0x08  0x00010000
  le32 header_size;         // 0x0C  92 .. sector size
  le32 header_crc;          // 0x10  CRC-32 of header_size bytes, this field zero
  le32 reserved;            // 0x14
  le64 my_lba;              // 0x18  where this copy lies
  le64 alternate_lba;       // 0x20  where the other copy lies
  le64 first_usable_lba;    // 0x28
  le64 last_usable_lba;     // 0x30
  uint8_t disk_guid[16];    // 0x38
  le64 entries_lba;         // 0x48  first sector of the entry array of this copy
  le32 entry_count;         // 0x50
  le32 entry_size;          // 0x54  128 * 2^n
  le32 entries_crc;         // 0x58  CRC-32 of entry_count * entry_size bytes
};
static_assert(sizeof(GptHeader) == 92);
static_assert(offsetof(GptHeader, header_crc) == 0x10 && offsetof(GptHeader, entries_lba) == 0x48 &&
              offsetof(GptHeader, entries_crc) == 0x58);

// One entry of the GPT entry array (the first 128 bytes; longer entries carry more the reader ignores).
struct GptEntry {
  uint8_t type_guid[16];    // 0x00  all zero: unused slot
  uint8_t unique_guid[16];  // 0x10
  le64 first_lba;           // 0x20
  le64 last_lba;            // 0x28  inclusive
  le64 attributes;          // 0x30
  le16 name[36];            // 0x38  UTF-16LE, zero-padded
};
static_assert(sizeof(GptEntry) == 128);
static_assert(offsetof(GptEntry, first_lba) == 0x20 && offsetof(GptEntry, name) == 0x38);

inline constexpr uint8_t kTypeFreeBsd = 0xA5;
inline constexpr uint8_t kTypeOpenBsd = 0xA6;
inline constexpr uint8_t kTypeNetBsd = 0xA9;
inline constexpr uint32_t kBsdMagic = 0x82564557;
inline constexpr uint32_t kBsdMaxPartitions = 16;

// One partition slot of a BSD disk label.
struct BsdPartition {
  le32 size;      // 0x00  sectors
  le32 offset;    // 0x04  sectors; from the disk's start (older labels) or the slice's (newer)
  le32 fsize;     // 0x08  fragment size (not read)
  uint8_t fstype; // 0x0C  file-system type (item 514)
  uint8_t frag;   // 0x0D
  le16 cpg;       // 0x0E
};
static_assert(sizeof(BsdPartition) == 16);

// The BSD disk label in the second sector of a BSD slice of an MBR. Only the fields the reader uses are
// named; the geometry between them is kept as bytes.
struct BsdLabel {
  le32 magic;               // 0x00  kBsdMagic
  uint8_t type_names[36];   // 0x04  drive type, subtype, type name, pack name (not read)
  le32 sector_size;         // 0x28
  uint8_t geometry[88];     // 0x2C  geometry, timings, flags, drive data, spares (not read)
  le32 magic2;              // 0x84  kBsdMagic
  le16 checksum;            // 0x88  (not checked: labels edited by hand often carry a stale one)
  le16 partition_count;     // 0x8A
  le32 boot_area_size;      // 0x8C
  le32 superblock_size;     // 0x90
  BsdPartition partitions[kBsdMaxPartitions];  // 0x94  the first partition_count are meant
};
static_assert(offsetof(BsdLabel, sector_size) == 0x28 && offsetof(BsdLabel, magic2) == 0x84 &&
              offsetof(BsdLabel, partition_count) == 0x8A && offsetof(BsdLabel, partitions) == 0x94);
static_assert(sizeof(BsdLabel) == 0x94 + 16 * kBsdMaxPartitions);

}  // namespace quorvan::part_format
