// FAT boot-sector recognition over arbitrary bytes, in both modes. Checks that an accepted sector gives
// parameters the reader can rely on: a power-of-two sector and cluster size, a width of 12, 16 or 32, a
// positive volume size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fs/fat/fat_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  for (bool strict : {false, true}) {
    const auto r = quorvan::fat::recognize_detailed(bytes, strict);
    if (!r.parameters) continue;
    const auto& p = *r.parameters;
    const uint32_t bits = p.fat_bits.get();
    const uint32_t sector = p.sector_size.get();
    const uint32_t cluster = p.cluster_size.get();
    if (bits != 12 && bits != 16 && bits != 32) std::abort();
    if (sector == 0 || (sector & (sector - 1)) != 0) std::abort();
    if (cluster == 0 || (cluster & (cluster - 1)) != 0) std::abort();
    if (p.volume_size.get() <= 0) std::abort();
  }
  return 0;
}
