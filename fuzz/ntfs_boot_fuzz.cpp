// The NTFS boot-sector parse over arbitrary bytes: a parsed sector always gives sizes inside the
// ranges the reader relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fs/ntfs/ntfs_boot_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto info = quorvan::ntfs::parse_boot_sector(bytes);
  if (!info) return 0;
  const uint32_t cluster = info->cluster_size.get();
  const uint32_t record = info->record_size.get();
  if (cluster < 256 || cluster > 65536 || (cluster & (cluster - 1)) != 0) std::abort();
  if (record < 256 || record > 16384 || (record & (record - 1)) != 0) std::abort();
  if (info->mft_position.get() < -1 || info->mirror_position.get() < -1) std::abort();
  return 0;
}
