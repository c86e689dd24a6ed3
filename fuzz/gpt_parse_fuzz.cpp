// The GPT parse over arbitrary bytes: the header check and the entry-array parse straight from the input,
// then the whole read (primary, backup at the last LBA, both sector sizes) over the input as a disk.
// Partitions always lie inside the disk; the array read stays under its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "storage/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvan;
  const auto bytes = std::as_bytes(std::span(data, size));

  // The first 512 bytes as a header at LBA 1, the rest as its entry array.
  if (size >= 512) {
    std::string problem;
    if (const auto header = parse_gpt_header(bytes.first(512), 1, problem)) {
      const auto array_bytes = gpt_array_bytes(*header);
      if (array_bytes && *array_bytes > kMaxGptArrayBytes) std::abort();
      std::vector<std::string> problems;
      const auto parts = parse_gpt_entries(bytes.subspan(512), *header, 512, size, problems);
      for (const TablePartition& p : parts)
        if (p.offset >= size || p.size > size - p.offset) std::abort();
    }
  }

  const DiskBytes read = [&](uint64_t offset, std::span<std::byte> out) {
    if (out.size() > kMaxGptArrayBytes + 4096) std::abort();
    if (offset > size || out.size() > size - offset) return false;
    std::memcpy(out.data(), data + offset, out.size());
    return true;
  };
  for (uint32_t hint : {0u, 4096u}) {
    const auto table = read_partition_table(read, size, hint);
    if (!table) continue;
    for (const TablePartition& p : table->partitions)
      if (p.offset >= size || p.size > size - p.offset) std::abort();
  }
  return 0;
}
