// The Ext2 data map from arbitrary bytes: the first 60 bytes are an inode's block area (read once as block
// pointers and once as an extent tree), the next 12 the file size and volume size, the rest the blocks
// of a small volume that indirect blocks and tree nodes come from. The map always covers exactly the
// size and never points past the volume.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fs/ext2/ext2_block_map.h"

namespace {

class BytesSource final : public quorvan::ext2::BlockSource {
 public:
  BytesSource(std::span<const std::byte> bytes, uint32_t block_size) : bytes_(bytes), block_size_(block_size) {}
  bool read_block(uint64_t block, std::span<std::byte> out) override {
    const uint64_t at = block * block_size_;
    if (block >= bytes_.size() / block_size_ + 1 || at >= bytes_.size()) return false;
    const size_t n = std::min<size_t>(out.size(), bytes_.size() - at);
    std::memcpy(out.data(), bytes_.data() + at, n);
    std::memset(out.data() + n, 0, out.size() - n);
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  uint32_t block_size_;
};

void check(const quorvan::ext2::BlockMap& m, const quorvan::ext2::BlockMapInput& in) {
  if (m.map.logical_size() != static_cast<int64_t>(in.size)) std::abort();
  for (const auto& e : m.map)
    if (e.kind == quorvan::extent_kind::kPlain &&
        static_cast<uint64_t>(e.position + e.logical_length) > in.blocks_count * in.block_size)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 72) return 0;
  const auto bytes = std::as_bytes(std::span(data, size));
  std::array<std::byte, quorvan::ext2::kBlockAreaSize> area{};
  std::memcpy(area.data(), bytes.data(), area.size());
  uint64_t file_size = 0;
  uint32_t volume = 0;
  std::memcpy(&file_size, bytes.data() + 60, 8);
  std::memcpy(&volume, bytes.data() + 68, 4);
  const uint32_t block_size = 1024u << (volume & 3);
  quorvan::ext2::BlockMapInput in;
  in.block_size = block_size;
  in.blocks_count = (volume >> 2) % 100000 + 1;
  // Bounded so that each input stays quick: at most 64 Mi blocks of map.
  in.size = file_size % (uint64_t{block_size} << 16);
  BytesSource source(bytes.subspan(72), block_size);
  check(quorvan::ext2::map_block_pointers(area, in, source), in);
  check(quorvan::ext2::map_extent_tree(area, in, source), in);
  return 0;
}
