// `FatParameters`: the geometry of a FAT volume as the reader uses it, and the boot-sector recognition
// that derives it (`recognize`).
//
// The parameters are a packed 66-byte little-endian record. The probe stores it as item 1 of kind
// 'FATX'; the reconstruction of recognized partitions stores the first 52 bytes as item 2. Offsets
// are byte positions inside the volume.
//
// Recognition is quiet: it never logs. `recognize_detailed` tells why a sector was turned down and
// which evidence it found, for debug traces and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fs/fat/fat_le.h"
#include "storage/fourcc.h"

namespace quorvan::fat {

// Items of kind 'FATX'.
namespace fatx_item {
inline constexpr uint32_t kDetected = 1;   // 66 bytes: parameters from the boot sector at the drive's start
inline constexpr uint32_t kRebuilt = 2;    // 52 bytes: parameters of a partition rebuilt from scan results
}  // namespace fatx_item

// Values of the active-copy field.
namespace active_copy {
inline constexpr uint32_t kDisabled = 0;  // no FAT: files are read as contiguous clusters
inline constexpr uint32_t kAuto = 1;      // the combined view chooses each FAT sector
// n >= 2: copy n - 2, counted from 0
}  // namespace active_copy

struct FatParameters {
  le_u32 fat_bits;          // 0  12, 16 or 32
  le_u32 cluster_size;      // 4  bytes
  le_i64 cluster0_offset;   // 8  data area start minus two clusters
  le_u64 root;              // 16 FAT32: root cluster; FAT12/16: byte offset of the root folder
  le_u32 root_length;       // 24 FAT12/16: root entries x 32; FAT32: 0 (the root is a cluster chain)
  le_i64 first_fat_offset;  // 28
  le_i64 fat_size;          // 36 bytes of one FAT
  le_u32 fat_count;         // 44
  le_u32 active_copy;       // 48 see active_copy::
  // ---- the rebuilt-partition record ends here (52 bytes) ----
  le_u32 sector_size;       // 52
  le_u8 major_version;      // 56 FAT32 version byte at boot offset 42 (0 for FAT12/16)
  le_u8 minor_version;      // 57 FAT32 version byte at boot offset 43 (0 for FAT12/16)
  le_i64 volume_size;       // 58 bytes
};
static_assert(sizeof(FatParameters) == 66);
static_assert(alignof(FatParameters) == 1);
static_assert(offsetof(FatParameters, cluster_size) == 4);
static_assert(offsetof(FatParameters, cluster0_offset) == 8);
static_assert(offsetof(FatParameters, root) == 16);
static_assert(offsetof(FatParameters, root_length) == 24);
static_assert(offsetof(FatParameters, first_fat_offset) == 28);
static_assert(offsetof(FatParameters, fat_size) == 36);
static_assert(offsetof(FatParameters, fat_count) == 44);
static_assert(offsetof(FatParameters, active_copy) == 48);
static_assert(offsetof(FatParameters, sector_size) == 52);
static_assert(offsetof(FatParameters, major_version) == 56);
static_assert(offsetof(FatParameters, minor_version) == 57);
static_assert(offsetof(FatParameters, volume_size) == 58);

inline constexpr size_t kParametersSize = sizeof(FatParameters);  // item 1
inline constexpr size_t kRebuiltParametersSize = 52;              // item 2

// Parses a parameter record of at least `minimum` bytes; the bytes past a shorter record are zero.
std::optional<FatParameters> parse_parameters(std::span<const std::byte> bytes, size_t minimum = kParametersSize);

enum class RejectReason {
  None,
  TooShort,         // fewer than 90 bytes
  NtfsOem,          // OEM name "NTFS    "
  NoEvidence,       // too few FAT signs
  BadSectorSize,    // 0 or not a power of two
  BadClusterSize,   // 0 or not a power of two
  NoVolumeSize,     // total sectors 0
  Implausible,      // the evidence did not survive the plausibility checks
  EntryWidth,       // the FAT's bits per cluster fit no FAT width
};

struct Recognition {
  std::optional<FatParameters> parameters;
  RejectReason reason = RejectReason::None;
  int fat32_evidence = 0;  // c: "FAT" at 82, 0x29 at 66
  int fat_evidence = 0;    // i: "FAT" at 54, 0x29 at 38 (plus the geometry point in normal mode)
  int64_t bits_per_entry = 0;  // the estimate e, when it was computed
};

// Boot-sector recognition. Normal mode (strict false) is the probe's; strict mode demands two signs
// of FAT without the benefit of the doubt (the scanner uses both).
std::optional<FatParameters> recognize(std::span<const std::byte> sector, bool strict);
Recognition recognize_detailed(std::span<const std::byte> sector, bool strict);
const char* reject_reason_text(RejectReason reason);

// The volume label of a boot sector's extended record (FAT32 when the 16-bit FAT size is 0), blanks at
// the end removed; empty without the record (signature 0x29), for "NO NAME" and for a short sector.
// Control characters come back as they are stored: callers escape what they print.
std::string boot_sector_label(std::span<const std::byte> sector);

}  // namespace quorvan::fat
