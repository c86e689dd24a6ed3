/*
 * Turns a FAT boot sector into FatParameters. recognize_detailed scores signs of FAT12/16 and
 * FAT32, and derives the geometry from the shared fields and the fields of the chosen width. It
 * then rejects implausible layouts and checks the FAT's size against the entry width, recording
 * why it refused a sector. recognize keeps only the parameters, parse_parameters reads a stored
 * record, and the label and reason-text helpers serve display; nothing here logs or keeps state.
 */
#include "fs/fat/fat_parameters.h"

#include <algorithm>
#include <cstring>

#include "fs/fat/fat_boot_sector.h"

namespace quorvan::fat {

namespace {

// Zero is excluded, so a sector or cluster size of 0 fails the later power-of-two checks.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool holds_fat_text(const char* p) { return std::memcmp(p, "FAT", 3) == 0; }

}  // namespace

std::optional<FatParameters> parse_parameters(std::span<const std::byte> bytes, size_t minimum) {
  // Copies at most sizeof(FatParameters) bytes and p{} zeroes the rest, so a 52-byte item 2 comes
  // back with sector size, versions and volume size all 0.
  if (bytes.size() < minimum) return std::nullopt;
  FatParameters p{};
  std::memcpy(&p, bytes.data(), std::min(bytes.size(), sizeof(p)));
  return p;
}

Recognition recognize_detailed(std::span<const std::byte> sector, bool strict) {
  Recognition r;
  FatBootSector16 b16{};
  FatBootSector32 b32{};
  // Both layouts are loaded from the same bytes; a sector shorter than either structure is refused
  // before any field is read.
  if (!load_struct(sector, b32) || !load_struct(sector, b16)) {
    r.reason = RejectReason::TooShort;
    return r;
  }
  const FatBootSectorCommon& c = b32.common;
  // Returns a copy of r with only the reason set, so parameters stays empty on every rejection.
  auto reject = [&r](RejectReason reason) {
    r.reason = reason;
    return r;
  };

  if (std::memcmp(c.oem_name, "NTFS    ", 8) == 0) return reject(RejectReason::NtfsOem);

  // Each count gets one point for "FAT" in its layout's type field and one for the 0x29 extended
  // signature, so each lies in 0 to 2.
  int fat32 = (holds_fat_text(b32.fs_type) ? 1 : 0) + (b32.ext_signature.get() == 0x29 ? 1 : 0);
  int fat = (holds_fat_text(b16.fs_type) ? 1 : 0) + (b16.ext_signature.get() == 0x29 ? 1 : 0);
  const uint32_t spc = c.sectors_per_cluster.get();
  // The geometry point needs every condition below: a 512-byte sector, a power-of-two cluster of
  // at most 128 sectors, root entries, 1 to 127 FATs and a nonzero 16-bit FAT size.
  if (!strict && fat32 == 0 && fat < 2) {
    // Old formatters wrote no extended boot record; a geometry that looks like a FAT12/16 floppy or
    // disk counts as one sign.
    if (is_power_of_two(spc) && spc <= 128 && c.bytes_per_sector.get() == 512 && c.root_entries.get() != 0) {
      const uint32_t fats = c.fat_count.get();
      if (fats >= 1 && fats <= 127 && c.sectors_per_fat16.get() != 0) ++fat;
    }
  }
  r.fat32_evidence = fat32;
  r.fat_evidence = fat;
  int d = std::max(fat32, fat);
  // Normal mode lends one point, so a single sign is enough there; strict mode needs two signs of
  // the same width.
  if (d + (strict ? 0 : 1) < 2) return reject(RejectReason::NoEvidence);

  // A tie between the two counts is read as FAT12/16.
  const bool wide = fat32 > fat;
  const uint64_t sector_size = c.bytes_per_sector.get();
  const uint64_t cluster_size = sector_size * spc;
  // The 32-bit total is used only when the 16-bit total is 0.
  const uint64_t total = c.total_sectors16.get() != 0 ? c.total_sectors16.get() : c.total_sectors32.get();
  const int64_t volume_size = static_cast<int64_t>(sector_size * total);
  const int64_t first_fat = static_cast<int64_t>(c.reserved_sectors.get() * sector_size);
  const uint32_t fats = c.fat_count.get();

  FatParameters p{};
  p.fat_bits.set(wide ? 32 : 16);
  p.cluster_size.set(static_cast<uint32_t>(cluster_size));
  p.first_fat_offset.set(first_fat);
  p.fat_count.set(fats);
  p.active_copy.set(active_copy::kAuto);
  p.sector_size.set(static_cast<uint32_t>(sector_size));
  p.volume_size.set(volume_size);
  int64_t fat_size = 0;
  int64_t cluster0 = 0;
  if (wide) {
    fat_size = static_cast<int64_t>(uint64_t{b32.sectors_per_fat32.get()} * sector_size);
    p.major_version.set(b32.version_low.get());
    p.minor_version.set(b32.version_high.get());
    p.root.set(b32.root_cluster.get());
    p.root_length.set(0);
    // Cluster numbers start at 2, so the data area start (after the reserved sectors and every
    // FAT) is moved back two clusters. The FAT32 root is the cluster the boot sector names, with
    // length 0.
    cluster0 = first_fat + int64_t{fats} * fat_size - 2 * static_cast<int64_t>(cluster_size);
  } else {
    fat_size = static_cast<int64_t>(uint64_t{c.sectors_per_fat16.get()} * sector_size);
    // On FAT12/16 the fixed root folder follows the last FAT, and the data area follows the root
    // at 32 bytes per root entry.
    const int64_t root_offset = first_fat + int64_t{fats} * fat_size;
    const uint32_t root_length = uint32_t{c.root_entries.get()} * 32;
    p.root.set(static_cast<uint64_t>(root_offset));
    p.root_length.set(root_length);
    cluster0 = root_offset + root_length - 2 * static_cast<int64_t>(cluster_size);
  }
  p.fat_size.set(fat_size);
  p.cluster0_offset.set(cluster0);

  // These checks run before r.parameters is set, so a rejection carries no parameters even though
  // p is filled.
  if (!is_power_of_two(sector_size)) return reject(RejectReason::BadSectorSize);
  if (!is_power_of_two(cluster_size)) return reject(RejectReason::BadClusterSize);
  if (volume_size == 0) return reject(RejectReason::NoVolumeSize);

  // Each implausible trait costs one point. With the single sign that normal mode accepts, any one
  // of them rejects the sector.
  if (sector_size < 256 || sector_size > 4096) --d;
  if (cluster0 > volume_size) --d;
  if (fats > 128) --d;
  if (d <= 0) return reject(RejectReason::Implausible);

  // The rounded number of FAT bits per cluster of the volume. Computed wide: the factors come from
  // the disk and their product can pass 64 bits on a damaged sector.
  const unsigned __int128 product = static_cast<unsigned __int128>(cluster_size) * static_cast<uint64_t>(fat_size) * 16;
  // Twice the FAT bits per cluster, halved with rounding. A 1.44 MB floppy has 512-byte clusters,
  // a 4608-byte FAT and 1474560 bytes: 512 × 4608 × 16 / 1474560 = 25, and (25 + 1) / 2 = 13. A 64
  // MiB volume with 2048-byte clusters and a 65536-byte FAT gives (32 + 1) / 2 = 16.
  const auto e = static_cast<int64_t>(std::min<unsigned __int128>(
      (product / static_cast<uint64_t>(volume_size) + 1) / 2, static_cast<unsigned __int128>(INT64_MAX)));
  r.bits_per_entry = e;
  if (wide) {
    if (e < 30 || e > 40) return reject(RejectReason::EntryWidth);
  } else {
    if (e < 10 || e > 20) return reject(RejectReason::EntryWidth);
    // For FAT12/16 the estimate picks the width: up to 14 bits means 12 (the floppy's 13), and 15
    // to 20 means 16.
    p.fat_bits.set(e <= 14 ? 12 : 16);
  }
  r.parameters = p;
  return r;
}

std::optional<FatParameters> recognize(std::span<const std::byte> sector, bool strict) {
  return recognize_detailed(sector, strict).parameters;
}

const char* reject_reason_text(RejectReason reason) {
  switch (reason) {
    case RejectReason::None: return "recognized";
    case RejectReason::TooShort: return "fewer than 90 bytes";
    case RejectReason::NtfsOem: return "OEM name of NTFS";
    case RejectReason::NoEvidence: return "no FAT signature";
    case RejectReason::BadSectorSize: return "sector size not a power of two";
    case RejectReason::BadClusterSize: return "cluster size not a power of two";
    case RejectReason::NoVolumeSize: return "no total sectors";
    case RejectReason::Implausible: return "implausible geometry";
    case RejectReason::EntryWidth: return "FAT size fits no entry width";
  }
  return "";
}

std::string boot_sector_label(std::span<const std::byte> sector) {
  FatBootSector32 b32{};
  FatBootSector16 b16{};
  if (!load_struct(sector, b32) || !load_struct(sector, b16)) return {};
  // The layout is chosen here by the 16-bit FAT size alone, independent of recognition: 0 selects
  // the FAT32 fields.
  const bool fat32 = b16.common.sectors_per_fat16.get() == 0;
  const uint8_t signature = fat32 ? b32.ext_signature.get() : b16.ext_signature.get();
  if (signature != 0x29) return {};
  // The label field is 11 bytes. Trailing blanks and NULs are trimmed before the "NO NAME" test,
  // so a padded "NO NAME" also yields an empty string.
  std::string label(fat32 ? b32.label : b16.label, 11);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
  return label == "NO NAME" ? std::string() : label;
}

}  // namespace quorvan::fat
