/*
 * Turns raw superblock bytes into the stored `Ext2Parameters` record and the reader's
 * `Ext2Features`, and reads a stored record back. `parse_superblock` accepts a superblock only
 * when its magic, block size, counts and two independently derived group counts agree, plus extra
 * checks on revision 1 and later. `parse_features` re-reads the same superblock for fields the
 * record does not hold, and `group_count` is the shared ceiling division behind the group checks.
 */
#include "fs/ext2/ext2_parameters.h"

#include <algorithm>
#include <cstring>

#include "fs/ext2/ext2_structures.h"

namespace quorvan::ext2 {

// Ceiling division over the blocks after the first data block, e.g. 8193 blocks, first data block
// 1, 8192 per group: 8192 used blocks give 1 group, while 8194 would give 2.
uint64_t group_count(uint64_t blocks, uint32_t first_data_block, uint32_t blocks_per_group) {
  if (blocks_per_group == 0 || blocks <= first_data_block) return 0;
  const uint64_t used = blocks - first_data_block;
  return used / blocks_per_group + (used % blocks_per_group != 0 ? 1 : 0);
}

std::optional<Ext2Parameters> parse_superblock(std::span<const std::byte> bytes) {
  Superblock s;
  if (bytes.size() < kSuperblockSize || !load_from(bytes, s)) return std::nullopt;
  if (s.magic.get() != kSuperblockMagic) return std::nullopt;
  const uint32_t log = s.log_block_size.get();
  // Accepts shifts 0 to 6, block sizes 1024 to 65536 bytes.
  if (log > 6) return std::nullopt;
  const uint32_t block_size = 1024u << log;
  const uint32_t blocks = s.blocks_count.get();
  const uint32_t inodes = s.inodes_count.get();
  const uint32_t per_group = s.blocks_per_group.get();
  const uint32_t inodes_per_group = s.inodes_per_group.get();
  if (blocks == 0 || inodes == 0 || per_group == 0 || inodes_per_group == 0) return std::nullopt;
  // The first data block is not part of any group: with 1 KiB blocks a volume of k full groups has
  // k x blocks-per-group + 1 blocks.
  const uint32_t first_data = s.first_data_block.get();
  // On 64-bit volumes the full block count drives the group check and the volume size, while the
  // record's blocks_count keeps only the low 32 bits.
  uint64_t all_blocks = blocks;
  if ((s.feature_incompat.get() & feature::kIncompat64Bit) != 0)
    all_blocks |= static_cast<uint64_t>(s.blocks_count_hi.get()) << 32;
  const uint64_t groups = group_count(all_blocks, first_data, per_group);
  // The same ceiling count taken from the inodes; a superblock whose two counts differ is rejected
  // as inconsistent.
  const uint64_t groups_by_inodes = inodes / inodes_per_group + (inodes % inodes_per_group != 0 ? 1 : 0);
  if (groups == 0 || groups != groups_by_inodes) return std::nullopt;

  Ext2Parameters p{};
  p.block_size.set(block_size);
  p.superblock_offset.set(static_cast<uint32_t>(kSuperblockOffset));
  p.blocks_count.set(blocks);
  p.inodes_count.set(inodes);
  // The block count is capped at 2^47 before multiplying by the block size.
  p.volume_size.set(static_cast<int64_t>(std::min<uint64_t>(all_blocks, uint64_t{1} << 47) * block_size));
  p.blocks_per_group.set(per_group);
  p.inodes_per_group.set(inodes_per_group);
  const uint32_t revision = s.revision.get();
  // Revision 0 superblocks carry no first-inode, inode-size or group fields, so fixed values are
  // stored and the UUID and volume name stay zero.
  if (revision == 0) {
    p.first_inode.set(11);
    p.inode_size.set(128);
    p.block_group.set(0xFFFF);
  } else {
    const uint32_t first = s.first_inode.get();
    const uint32_t inode_size = s.inode_size.get();
    // An inode size must be a power of two between 128 and the block size; `x & (x - 1)` is zero
    // only for powers of two.
    if (first == 0 || inode_size < 128 || inode_size > block_size || (inode_size & (inode_size - 1)) != 0)
      return std::nullopt;
    if (s.block_group.get() > groups) return std::nullopt;
    p.first_inode.set(first);
    p.inode_size.set(static_cast<uint16_t>(inode_size));
    p.block_group.set(s.block_group.get());
    std::memcpy(p.uuid, s.uuid, sizeof(p.uuid));
    std::memcpy(p.volume_name, s.volume_name, sizeof(p.volume_name));
  }
  p.major_version.set(revision);
  p.minor_version.set(s.minor_revision.get());
  p.creator_os.set(s.creator_os.get());
  // Superblock times are Unix seconds; the record stores them as FILETIME so the property pages
  // can show them as dates.
  p.mount_time.set(unix_to_filetime(s.mount_time.get()));
  p.write_time.set(unix_to_filetime(s.write_time.get()));
  p.check_time.set(unix_to_filetime(s.check_time.get()));
  p.mount_count.set(s.mount_count.get());
  return p;
}

// On a revision 0 superblock only the first data block and the low block count are filled; the
// feature words stay zero and the descriptor size stays 32.
Ext2Features parse_features(std::span<const std::byte> bytes) {
  Ext2Features f;
  Superblock s;
  if (!load_from(bytes, s)) return f;
  f.first_data_block = s.first_data_block.get();
  f.blocks_count = s.blocks_count.get();
  if (s.revision.get() == 0) return f;
  f.compat = s.feature_compat.get();
  f.incompat = s.feature_incompat.get();
  f.ro_compat = s.feature_ro_compat.get();
  if ((f.incompat & feature::kIncompat64Bit) != 0) {
    f.blocks_count |= static_cast<uint64_t>(s.blocks_count_hi.get()) << 32;
    const uint32_t size = s.desc_size.get();
    // A missing or malformed descriptor size falls back to 64, the smallest size a 64-bit volume
    // uses.
    f.descriptor_size = (size >= 64 && size <= 1024 && (size & (size - 1)) == 0) ? size : 64;
  }
  return f;
}

// Returns nullopt when load_from refuses the bytes, e.g. a record shorter than the structure.
std::optional<Ext2Parameters> parse_parameters(std::span<const std::byte> bytes) {
  Ext2Parameters p;
  if (!load_from(bytes, p)) return std::nullopt;
  return p;
}

}  // namespace quorvan::ext2
