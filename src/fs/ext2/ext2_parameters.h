// `Ext2Parameters`: the geometry of an Ext2 volume as item 1 of kind 'EXT2' (written by the probe) and
// item 2 (a partition rebuilt from scan results) store it, 108 bytes packed; `parse_superblock`, the
// quiet superblock check that derives it; and `Ext2Features`, what the reader additionally takes from
// the superblock itself when the volume is opened (first data block, feature bits, descriptor size,
// the high word of the block count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fs/little_endian.h"

namespace quorvan::ext2 {

// Items of kind 'EXT2'.
namespace ext2_item {
inline constexpr uint32_t kDetected = 1;
inline constexpr uint32_t kRebuilt = 2;
}  // namespace ext2_item

struct Ext2Parameters {
  le32 block_size;           // 0   bytes
  le32 superblock_offset;    // 4   1024
  le32 blocks_count;         // 8
  le32 inodes_count;         // 12
  les64 volume_size;         // 16  blocks x block size
  le32 blocks_per_group;     // 24
  le32 inodes_per_group;     // 28
  le32 first_inode;          // 32  first non-reserved inode (11 for revision 0)
  le16 inode_size;           // 36  128 for revision 0
  le16 block_group;          // 38  group of the superblock (0xFFFF for revision 0)
  le32 major_version;        // 40
  le16 minor_version;        // 44
  le32 creator_os;           // 46
  les64 mount_time;          // 50  FILETIME
  les64 write_time;          // 58  FILETIME
  les64 check_time;          // 66  FILETIME
  le16 mount_count;          // 74
  uint8_t uuid[16];          // 76  zero for revision 0
  uint8_t volume_name[16];   // 92  zero for revision 0
};
static_assert(sizeof(Ext2Parameters) == 108);
static_assert(alignof(Ext2Parameters) == 1);
static_assert(offsetof(Ext2Parameters, volume_size) == 16);
static_assert(offsetof(Ext2Parameters, first_inode) == 32);
static_assert(offsetof(Ext2Parameters, major_version) == 40);
static_assert(offsetof(Ext2Parameters, creator_os) == 46);
static_assert(offsetof(Ext2Parameters, mount_time) == 50);
static_assert(offsetof(Ext2Parameters, mount_count) == 74);
static_assert(offsetof(Ext2Parameters, uuid) == 76);
static_assert(offsetof(Ext2Parameters, volume_name) == 92);

inline constexpr size_t kParametersSize = sizeof(Ext2Parameters);

// What the reader takes from the superblock beyond the parameters.
struct Ext2Features {
  uint32_t first_data_block = 0;
  uint32_t compat = 0;
  uint32_t incompat = 0;
  uint32_t ro_compat = 0;
  uint32_t descriptor_size = 32;  // 64-bit feature: the superblock's size (at least 64)
  uint64_t blocks_count = 0;      // with the high word of the 64-bit feature
};

// The group count of a volume: ceil((blocks - first data block) / blocks per group); 0 when there are
// no groups.
uint64_t group_count(uint64_t blocks, uint32_t first_data_block, uint32_t blocks_per_group);

// Checks at least 1024 superblock bytes: the magic, a block size from 1024 to 65536, non-zero counts, the
// group count from the blocks equal to the one from the inodes; revision 1 and later also need a first
// inode and an inode size (a power of two from 128 to the block size) and a superblock group inside the
// groups. Quiet.
std::optional<Ext2Parameters> parse_superblock(std::span<const std::byte> bytes);
// The extra fields of a superblock that `parse_superblock` accepted.
Ext2Features parse_features(std::span<const std::byte> bytes);

// Reads a stored parameter item (at least 108 bytes).
std::optional<Ext2Parameters> parse_parameters(std::span<const std::byte> bytes);

// Seconds since 1970-01-01 as FILETIME (100 ns units since 1601-01-01).
inline int64_t unix_to_filetime(uint32_t seconds) {
  return (static_cast<int64_t>(seconds) + 11644473600LL) * 10000000LL;
}

}  // namespace quorvan::ext2
