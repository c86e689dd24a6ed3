// The on-disk structures of Ext2, ext3 and ext4 that the reader uses: the superblock, the group
// descriptor (32 bytes, or 64 on volumes with the 64-bit feature), the inode (128 bytes, with the extra
// fields of larger inodes), the folder entry and the nodes of an extent tree. All fields are
// little-endian; copy a structure out of its buffer with `load_from` after checking the length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/little_endian.h"

namespace quorvan::ext2 {

inline constexpr uint16_t kSuperblockMagic = 0xEF53;
inline constexpr int64_t kSuperblockOffset = 1024;
inline constexpr size_t kSuperblockSize = 1024;

// Feature bits of the superblock.
namespace feature {
inline constexpr uint32_t kCompatHasJournal = 0x0004;
inline constexpr uint32_t kIncompatCompression = 0x0001;
inline constexpr uint32_t kIncompatFiletype = 0x0002;
inline constexpr uint32_t kIncompatRecover = 0x0004;
inline constexpr uint32_t kIncompatJournalDev = 0x0008;
inline constexpr uint32_t kIncompatMetaBg = 0x0010;
inline constexpr uint32_t kIncompatExtents = 0x0040;
inline constexpr uint32_t kIncompat64Bit = 0x0080;
inline constexpr uint32_t kIncompatMmp = 0x0100;
inline constexpr uint32_t kIncompatFlexBg = 0x0200;
inline constexpr uint32_t kIncompatEaInode = 0x0400;
inline constexpr uint32_t kIncompatDirData = 0x1000;
inline constexpr uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr uint32_t kIncompatLargeDir = 0x4000;
inline constexpr uint32_t kIncompatInlineData = 0x8000;
inline constexpr uint32_t kIncompatEncrypt = 0x10000;
inline constexpr uint32_t kIncompatCasefold = 0x20000;
// What the reader handles; any other incompatible bit is named in the log.
inline constexpr uint32_t kIncompatKnown = kIncompatFiletype | kIncompatRecover | kIncompatExtents | kIncompat64Bit |
                                           kIncompatMmp | kIncompatFlexBg | kIncompatCsumSeed | kIncompatLargeDir |
                                           kIncompatInlineData;
inline constexpr uint32_t kRoCompatLargeFile = 0x0002;
inline constexpr uint32_t kRoCompatHugeFile = 0x0008;
inline constexpr uint32_t kRoCompatGroupChecksum = 0x0010;
inline constexpr uint32_t kRoCompatMetadataChecksum = 0x0400;
}  // namespace feature

struct Superblock {
  le32 inodes_count;          // 0
  le32 blocks_count;          // 4   low 32 bits
  le32 reserved_blocks;       // 8
  le32 free_blocks;           // 12
  le32 free_inodes;           // 16
  le32 first_data_block;      // 20  1 for 1 KiB blocks, else 0
  le32 log_block_size;        // 24  block size = 1024 << this
  le32 log_cluster_size;      // 28
  le32 blocks_per_group;      // 32
  le32 clusters_per_group;    // 36
  le32 inodes_per_group;      // 40
  le32 mount_time;            // 44  seconds since 1970-01-01
  le32 write_time;            // 48
  le16 mount_count;           // 52
  le16 max_mount_count;       // 54
  le16 magic;                 // 56  0xEF53
  le16 state;                 // 58
  le16 errors;                // 60
  le16 minor_revision;        // 62
  le32 check_time;            // 64
  le32 check_interval;        // 68
  le32 creator_os;            // 72
  le32 revision;              // 76
  le16 reserved_uid;          // 80
  le16 reserved_gid;          // 82
  le32 first_inode;           // 84  revision >= 1
  le16 inode_size;            // 88  revision >= 1
  le16 block_group;           // 90  group holding this copy (revision >= 1)
  le32 feature_compat;        // 92
  le32 feature_incompat;      // 96
  le32 feature_ro_compat;     // 100
  uint8_t uuid[16];           // 104
  uint8_t volume_name[16];    // 120
  uint8_t unused136[118];     // 136 last mount path, bitmap algorithm, preallocation, journal fields, hash seed
  le16 desc_size;             // 254 group descriptor size (64-bit feature)
  uint8_t unused256[80];      // 256 mount options, meta_bg, mkfs time, journal backup
  le32 blocks_count_hi;       // 336 high 32 bits (64-bit feature)
  uint8_t unused340[684];     // 340
};
static_assert(sizeof(Superblock) == kSuperblockSize);
static_assert(alignof(Superblock) == 1);
static_assert(offsetof(Superblock, log_block_size) == 24);
static_assert(offsetof(Superblock, inodes_per_group) == 40);
static_assert(offsetof(Superblock, magic) == 56);
static_assert(offsetof(Superblock, creator_os) == 72);
static_assert(offsetof(Superblock, first_inode) == 84);
static_assert(offsetof(Superblock, feature_incompat) == 96);
static_assert(offsetof(Superblock, uuid) == 104);
static_assert(offsetof(Superblock, volume_name) == 120);
static_assert(offsetof(Superblock, desc_size) == 254);
static_assert(offsetof(Superblock, blocks_count_hi) == 336);

// One group's descriptor; the high words exist only in 64-byte descriptors.
struct GroupDescriptor {
  le32 block_bitmap;      // 0
  le32 inode_bitmap;      // 4
  le32 inode_table;       // 8   first block of the group's inode table (low 32 bits)
  le16 free_blocks;       // 12
  le16 free_inodes;       // 14
  le16 used_folders;      // 16
  le16 flags;             // 18  0x1: inode table not initialised
  uint8_t unused20[8];    // 20  exclude bitmap, bitmap checksums
  le16 itable_unused;     // 28  inodes at the table's end never used (with group checksums)
  le16 checksum;          // 30
  // ---- 32 bytes; the rest only in 64-byte descriptors ----
  le32 block_bitmap_hi;   // 32
  le32 inode_bitmap_hi;   // 36
  le32 inode_table_hi;    // 40  high 32 bits of the inode table block
  uint8_t unused44[6];    // 44
  le16 itable_unused_hi;  // 50
  uint8_t unused52[12];   // 52
};
static_assert(sizeof(GroupDescriptor) == 64);
static_assert(offsetof(GroupDescriptor, inode_table) == 8);
static_assert(offsetof(GroupDescriptor, inode_table_hi) == 40);
static_assert(offsetof(GroupDescriptor, flags) == 18);
static_assert(offsetof(GroupDescriptor, itable_unused) == 28);
static_assert(offsetof(GroupDescriptor, itable_unused_hi) == 50);
inline constexpr uint16_t kGroupInodesUninitialised = 0x0001;
inline constexpr size_t kGroupDescriptorSize = 32;

// Inode modes (mode & 0xF000).
namespace mode {
inline constexpr uint16_t kTypeMask = 0xF000;
inline constexpr uint16_t kFifo = 0x1000;
inline constexpr uint16_t kCharDevice = 0x2000;
inline constexpr uint16_t kFolder = 0x4000;
inline constexpr uint16_t kBlockDevice = 0x6000;
inline constexpr uint16_t kRegular = 0x8000;
inline constexpr uint16_t kSymlink = 0xA000;
inline constexpr uint16_t kSocket = 0xC000;
inline constexpr uint16_t kOwnerWrite = 0x0080;
}  // namespace mode

// Inode flags.
namespace inode_flag {
inline constexpr uint32_t kIndexedFolder = 0x1000;   // a hashed folder: block 0 and index nodes hold an index
inline constexpr uint32_t kHugeFile = 0x40000;       // sector count in blocks
inline constexpr uint32_t kExtents = 0x80000;        // block area holds an extent tree
inline constexpr uint32_t kInlineData = 0x10000000;  // data in the block area and the "system.data" attribute
}  // namespace inode_flag

inline constexpr size_t kBlockPointers = 15;  // 12 direct, single, double, triple indirect
inline constexpr size_t kDirectBlocks = 12;
inline constexpr size_t kBlockAreaSize = 60;

struct Inode {
  le16 mode;              // 0
  le16 uid;               // 2
  le32 size;              // 4   low 32 bits
  le32 access_time;       // 8
  le32 change_time;       // 12
  le32 modification_time; // 16
  le32 deletion_time;     // 20  non-zero once deleted
  le16 gid;               // 24
  le16 links_count;       // 26
  le32 sectors;           // 28  512-byte units (blocks with the huge-file flag)
  le32 flags;             // 32
  le32 osd1;              // 36
  le32 block[kBlockPointers];  // 40  block pointers, extent tree or inline data
  le32 generation;        // 100
  le32 file_acl;          // 104
  le32 size_high;         // 108 high 32 bits of a regular file's size (large-file feature)
  le32 fragment_address;  // 112
  le16 sectors_high;      // 116
  uint8_t unused118[10];  // 118
  // ---- 128 bytes; the extra fields follow in larger inodes ----
};
static_assert(sizeof(Inode) == 128);
static_assert(offsetof(Inode, size) == 4);
static_assert(offsetof(Inode, deletion_time) == 20);
static_assert(offsetof(Inode, links_count) == 26);
static_assert(offsetof(Inode, sectors) == 28);
static_assert(offsetof(Inode, flags) == 32);
static_assert(offsetof(Inode, block) == 40);
static_assert(offsetof(Inode, size_high) == 108);
static_assert(offsetof(Inode, sectors_high) == 116);

inline constexpr size_t kInodeBaseSize = 128;

// The extra fields of an inode larger than 128 bytes, at offset 128.
struct InodeExtra {
  le16 extra_size;        // 128 bytes of extra fields in use, counted from 128
  le16 checksum_high;     // 130
  le32 change_time_extra; // 132
  le32 mod_time_extra;    // 136
  le32 access_time_extra; // 140
  le32 creation_time;     // 144
  le32 creation_extra;    // 148
};
static_assert(sizeof(InodeExtra) == 24);

// In-inode extended attributes: a magic word right after the extra fields, then entries.
inline constexpr uint32_t kXattrMagic = 0xEA020000;
struct XattrEntry {
  Le<uint8_t> name_length;  // 0
  Le<uint8_t> name_index;   // 1  7: "system."
  le16 value_offset;        // 2  from the first entry
  le32 value_inode;         // 4
  le32 value_size;          // 8
  le32 hash;                // 12
  // name at 16, padded to 4 bytes
};
static_assert(sizeof(XattrEntry) == 16);
inline constexpr uint8_t kXattrSystemIndex = 7;

// A folder entry: 8 bytes of header and the name.
struct FolderEntryHead {
  le32 inode;               // 0
  le16 entry_length;        // 4
  Le<uint8_t> name_length;  // 6
  Le<uint8_t> file_type;    // 7  (high byte of the name length without the file-type feature)
};
static_assert(sizeof(FolderEntryHead) == 8);

// Extent tree nodes (in the inode's block area, or a whole block below it).
inline constexpr uint16_t kExtentMagic = 0xF30A;
inline constexpr uint16_t kMaxExtentDepth = 5;
inline constexpr uint16_t kUninitializedLength = 32768;  // lengths above this: an uninitialised extent

struct ExtentHeader {
  le16 magic;        // 0
  le16 entries;      // 2
  le16 max_entries;  // 4
  le16 depth;        // 6  0: leaves follow
  le32 generation;   // 8
};
static_assert(sizeof(ExtentHeader) == 12);

struct ExtentIndex {
  le32 first_block;  // 0  logical block
  le32 leaf_low;     // 4  block of the next level
  le16 leaf_high;    // 8
  le16 unused;       // 10
};
static_assert(sizeof(ExtentIndex) == 12);

struct ExtentLeaf {
  le32 first_block;  // 0  logical block
  le16 length;       // 4  blocks; above 32768 an uninitialised extent of (length - 32768)
  le16 start_high;   // 6
  le32 start_low;    // 8
};
static_assert(sizeof(ExtentLeaf) == 12);

}  // namespace quorvan::ext2
