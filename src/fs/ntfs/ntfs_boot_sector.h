// The NTFS boot sector (the first 512 bytes of the volume): the fields the reader uses. Everything
// between the BIOS parameter fields and the signature that NTFS does not use is kept as opaque bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::ntfs {

struct NtfsBootSector {
  uint8_t jump[3];                       // 0   jump instruction
  char oem_name[8];                      // 3   "NTFS    "
  le16 bytes_per_sector;                 // 11
  Le<uint8_t> sectors_per_cluster;       // 13
  uint8_t unused14[26];                  // 14  reserved sectors, media, geometry, hidden sectors (unused)
  le64 total_sectors;                    // 40
  le64 mft_cluster;                      // 48
  le64 mft_mirror_cluster;               // 56
  Le<int8_t> clusters_per_record;        // 64  negative: a record of 2^-n bytes
  uint8_t unused65[3];                   // 65
  le32 clusters_per_index_block;         // 68  read as a full 32-bit value
  le64 serial_number;                    // 72
  le32 checksum;                         // 80
  uint8_t boot_code[426];                // 84
  le16 signature;                        // 510 0xAA55
};
static_assert(sizeof(NtfsBootSector) == 512);
static_assert(alignof(NtfsBootSector) == 1);
static_assert(offsetof(NtfsBootSector, oem_name) == 3);
static_assert(offsetof(NtfsBootSector, bytes_per_sector) == 11);
static_assert(offsetof(NtfsBootSector, sectors_per_cluster) == 13);
static_assert(offsetof(NtfsBootSector, total_sectors) == 40);
static_assert(offsetof(NtfsBootSector, mft_cluster) == 48);
static_assert(offsetof(NtfsBootSector, mft_mirror_cluster) == 56);
static_assert(offsetof(NtfsBootSector, clusters_per_record) == 64);
static_assert(offsetof(NtfsBootSector, clusters_per_index_block) == 68);
static_assert(offsetof(NtfsBootSector, signature) == 510);

inline constexpr char kNtfsOemName[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
inline constexpr uint16_t kBootSignature = 0xAA55;

}  // namespace quorvan::ntfs
