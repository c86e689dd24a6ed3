/*
 * Turns a 512-byte NTFS boot sector into volume geometry, and reads stored geometry items back.
 * The checks run in order: size, OEM name, signature, cluster size, record size. The first one
 * that fails sets the reason and returns with no info. `parse_boot_sector` keeps only the info,
 * and `parse_boot_info` zero-pads a short stored item to the full 40 bytes.
 */
#include "fs/ntfs/ntfs_boot_info.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fs/ntfs/ntfs_boot_sector.h"

namespace quorvan::ntfs {

namespace {

// value x factor as a signed 64-bit position, or -1 when it does not fit.
int64_t scaled(uint64_t value, uint32_t factor) {
  // A zero factor gives 0 without dividing; for example 2^60 x 16 exceeds int64 and yields -1.
  if (factor != 0 && value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / factor) return -1;
  return static_cast<int64_t>(value * factor);
}

}  // namespace

BootParse parse_boot_sector_detailed(std::span<const std::byte> sector) {
  BootParse r;
  NtfsBootSector b;
  // A failing `load_from` is reported as TooShort as well.
  if (sector.size() < sizeof(NtfsBootSector) || !load_from(sector, b)) {
    r.reason = BootReject::TooShort;
    return r;
  }
  if (std::memcmp(b.oem_name, kNtfsOemName, sizeof(kNtfsOemName)) != 0) {
    r.reason = BootReject::NoOemName;
    return r;
  }
  if (b.signature.get() != kBootSignature) {
    r.reason = BootReject::NoSignature;
    return r;
  }
  const uint32_t sector_size = b.bytes_per_sector.get();
  // For example, 512-byte sectors x 8 sectors per cluster gives 4096.
  const uint32_t cluster = sector_size * b.sectors_per_cluster.get();
  if (!is_power_of_two(cluster) || cluster < 256 || cluster > 65536) {
    r.reason = BootReject::BadClusterSize;
    return r;
  }
  // Read as signed, so 0xF6 becomes -10.
  const int8_t per_record = b.clusters_per_record.get();
  uint64_t record = 0;
  if (per_record < 0) {
    // Negative values give the record size as a power of two (0xF6 = -10: 1024 bytes; 0xF4: 4096 on
    // volumes with clusters above 4 KiB). Values that give no valid size fall back to 1024.
    const int shift = -static_cast<int>(per_record);
    // Shifts 8 to 14 give 256 to 16384, so only a positive count can fail the check below.
    record = (shift >= 8 && shift <= 14) ? (uint64_t{1} << shift) : 1024;
  } else {
    // For example 1 x 4096 gives 4096, while 2 x 65536 = 131072 exceeds 16384 and is refused; a
    // zero count gives 0, which is not a power of two.
    record = static_cast<uint64_t>(per_record) * cluster;
  }
  if (!is_power_of_two(record) || record < 256 || record > 16384) {
    r.reason = BootReject::BadRecordSize;
    return r;
  }
  NtfsBootInfo info{};
  info.cluster_size.set(cluster);
  info.record_size.set(static_cast<uint32_t>(record));
  info.mft_position.set(scaled(b.mft_cluster.get(), cluster));
  info.mirror_position.set(scaled(b.mft_mirror_cluster.get(), cluster));
  const uint64_t index = static_cast<uint64_t>(b.clusters_per_index_block.get()) * cluster;
  info.index_block_size.set(index <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(index) : 0);
  info.sector_size.set(sector_size);
  info.volume_size.set(scaled(b.total_sectors.get(), sector_size));
  r.info = info;
  return r;
}

std::optional<NtfsBootInfo> parse_boot_sector(std::span<const std::byte> sector) {
  return parse_boot_sector_detailed(sector).info;
}

const char* boot_reject_text(BootReject reason) {
  switch (reason) {
    case BootReject::None: return "NTFS boot sector";
    case BootReject::TooShort: return "fewer than 512 bytes";
    case BootReject::NoOemName: return "no NTFS OEM name";
    case BootReject::NoSignature: return "no 0xAA55 signature";
    case BootReject::BadClusterSize: return "cluster size not a power of two from 256 to 65536";
    case BootReject::BadRecordSize: return "record size not a power of two from 256 to 16384";
  }
  // Reached only for values outside the enumerators.
  return "?";
}

std::optional<NtfsBootInfo> parse_boot_info(std::span<const std::byte> bytes, size_t minimum) {
  // A rebuilt item read with minimum 24 passes here, and bytes 24 to 39 stay zero, so index block
  // size, sector size and volume size read as 0.
  if (bytes.size() < minimum) return std::nullopt;
  std::array<std::byte, kBootInfoSize> full{};
  // Input beyond 40 bytes is ignored.
  std::copy_n(bytes.begin(), std::min(bytes.size(), full.size()), full.begin());
  NtfsBootInfo info;
  load_from(full, info);
  return info;
}

}  // namespace quorvan::ntfs
