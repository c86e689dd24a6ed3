// `NtfsBootInfo`: the geometry of an NTFS volume as the reader uses it (40 bytes, stored as item 1 of
// kind 'NTFS' by the probe; the first 24 bytes are also the form a partition rebuilt from scan results
// stores as item 2), and the boot-sector parse that derives it.
//
// The parse is quiet (no log records); `parse_boot_sector_detailed` says why a sector was turned down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fs/little_endian.h"

namespace quorvan::ntfs {

// Items of kind 'NTFS'.
namespace ntfs_item {
inline constexpr uint32_t kDetected = 1;  // 40 bytes: NtfsBootInfo from the boot sector at the drive's start
inline constexpr uint32_t kRebuilt = 2;   // 24 bytes: the head of NtfsBootInfo for a rebuilt partition
}  // namespace ntfs_item

struct NtfsBootInfo {
  le32 cluster_size;       // 0  bytes per sector x sectors per cluster
  le32 record_size;        // 4  MFT record size in bytes
  les64 mft_position;      // 8  bytes from the volume start; negative: unknown
  les64 mirror_position;   // 16 bytes from the volume start; negative: unknown
  // ---- the rebuilt-partition record ends here (24 bytes) ----
  le32 index_block_size;   // 24 clusters per index block x cluster size (0 when it does not fit 32 bits)
  le32 sector_size;        // 28 bytes per sector
  les64 volume_size;       // 32 total sectors x sector size
};
static_assert(sizeof(NtfsBootInfo) == 40);
static_assert(alignof(NtfsBootInfo) == 1);
static_assert(offsetof(NtfsBootInfo, record_size) == 4);
static_assert(offsetof(NtfsBootInfo, mft_position) == 8);
static_assert(offsetof(NtfsBootInfo, mirror_position) == 16);
static_assert(offsetof(NtfsBootInfo, index_block_size) == 24);
static_assert(offsetof(NtfsBootInfo, sector_size) == 28);
static_assert(offsetof(NtfsBootInfo, volume_size) == 32);

inline constexpr size_t kBootInfoSize = sizeof(NtfsBootInfo);
inline constexpr size_t kRebuiltBootInfoSize = 24;

enum class BootReject {
  None,
  TooShort,        // fewer than 512 bytes
  NoOemName,       // bytes 3..10 are not "NTFS    "
  NoSignature,     // the word at 510 is not 0xAA55
  BadClusterSize,  // not a power of two from 256 to 65536
  BadRecordSize,   // not a power of two from 256 to 16384
};

struct BootParse {
  std::optional<NtfsBootInfo> info;
  BootReject reason = BootReject::None;
};

// The boot-sector parse. A negative clusters-per-record value n gives a record of 2^-n bytes when that
// is a valid record size (0xF6 gives 1024 whatever the cluster size), and 1024 otherwise. Positions and
// the volume size that do not fit a signed 64-bit value are stored as -1 (unknown).
std::optional<NtfsBootInfo> parse_boot_sector(std::span<const std::byte> sector);
BootParse parse_boot_sector_detailed(std::span<const std::byte> sector);
const char* boot_reject_text(BootReject reason);

// Reads a stored boot-info item of at least `minimum` bytes; the bytes past a shorter item are zero.
std::optional<NtfsBootInfo> parse_boot_info(std::span<const std::byte> bytes, size_t minimum = kBootInfoSize);

inline bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace quorvan::ntfs
