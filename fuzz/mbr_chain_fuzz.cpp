// The MBR read with its chain of extended boot records over arbitrary disk bytes (the input is the whole
// disk, 512-byte sectors): the walk ends, every partition lies inside the disk, and the chain is cut at its
// cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "storage/partition_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvan;
  size_t reads = 0;
  const DiskBytes read = [&](uint64_t offset, std::span<std::byte> out) {
    ++reads;
    if (offset > size || out.size() > size - offset) return false;
    std::memcpy(out.data(), data + offset, out.size());
    return true;
  };
  std::vector<std::string> problems;
  const auto table = read_partition_table(read, size, 512, &problems);
  if (reads > kMaxLogicalPartitions + 200) std::abort();
  if (!table) return 0;
  uint32_t logical = 0;
  for (const TablePartition& p : table->partitions) {
    if (p.size == 0 && p.declared_size != 0) std::abort();
    if (p.offset >= size || p.size > size - p.offset) std::abort();
    if (p.size > p.declared_size) std::abort();
    if (p.logical) ++logical;
  }
  if (logical > kMaxLogicalPartitions) std::abort();
  return 0;
}
