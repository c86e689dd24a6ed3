// The Ext2 structures parsed from hand-made bytes: the superblock checks (magic, group counts, revision 0
// defaults, the first data block of 1 KiB volumes), the folder-block parser with its slack ranges, and the
// data map through block pointers and extent trees (holes, contiguous runs, uninitialised extents, damage).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "fs/ext2/ext2_block_map.h"
#include "fs/ext2/ext2_file_system.h"
#include "fs/ext2/ext2_folder_parser.h"
#include "fs/ext2/ext2_parameters.h"

namespace quorvan::ext2 {
namespace {

void put16(std::vector<std::byte>& b, size_t off, uint16_t v) {
  b[off] = static_cast<std::byte>(v);
  b[off + 1] = static_cast<std::byte>(v >> 8);
}
void put32(std::vector<std::byte>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + static_cast<size_t>(i)] = static_cast<std::byte>(v >> (8 * i));
}

// A revision-1 superblock of 8193 blocks of 1 KiB in one group of 8192 blocks (plus the first data block).
std::vector<std::byte> superblock() {
  std::vector<std::byte> s(1024);
  put32(s, 0, 2048);   // inodes
  put32(s, 4, 8193);   // blocks
  put32(s, 20, 1);     // first data block
  put32(s, 24, 0);     // 1 KiB
  put32(s, 32, 8192);  // blocks per group
  put32(s, 40, 2048);  // inodes per group
  put32(s, 44, 1000);  // mount time
  put16(s, 56, 0xEF53);
  put32(s, 76, 1);
  put32(s, 84, 11);
  put16(s, 88, 256);
  std::memcpy(s.data() + 120, "label", 5);
  return s;
}

TEST(Ext2SuperblockTest, ChecksAndFillsTheParameters) {
  auto s = superblock();
  auto p = parse_superblock(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->block_size.get(), 1024u);
  EXPECT_EQ(p->superblock_offset.get(), 1024u);
  EXPECT_EQ(p->volume_size.get(), 8193 * 1024);
  EXPECT_EQ(p->inode_size.get(), 256u);
  EXPECT_EQ(p->first_inode.get(), 11u);
  EXPECT_EQ(p->mount_time.get(), (1000 + 11644473600LL) * 10000000LL);
  EXPECT_EQ(std::memcmp(p->volume_name, "label", 5), 0);

  // Revision 0: fixed first inode, inode size and group; no name.
  put32(s, 76, 0);
  put32(s, 84, 0);
  put16(s, 88, 0);
  p = parse_superblock(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first_inode.get(), 11u);
  EXPECT_EQ(p->inode_size.get(), 128u);
  EXPECT_EQ(p->block_group.get(), 0xFFFFu);
  EXPECT_EQ(p->volume_name[0], 0);

  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    int width;
  } rejected[] = {
      {"magic", 56, 0xEF54, 2},
      {"groups by blocks differ from groups by inodes", 40, 1024, 4},
      {"no blocks per group", 32, 0, 4},
      {"no inodes", 0, 0, 4},
      {"block size beyond 64 KiB", 24, 7, 4},
      {"revision 1 without an inode size", 88, 0, 2},
      {"inode size not a power of two", 88, 200, 2},
  };
  for (const Case& c : rejected) {
    auto bad = superblock();
    if (c.width == 2) put16(bad, c.offset, static_cast<uint16_t>(c.value));
    else put32(bad, c.offset, c.value);
    EXPECT_FALSE(parse_superblock(bad)) << c.what;
  }
  const auto whole = superblock();
  EXPECT_FALSE(parse_superblock(std::span<const std::byte>(whole).first(1000)));
}

TEST(Ext2SuperblockTest, GroupCountLeavesOutTheFirstDataBlock) {
  EXPECT_EQ(group_count(8193, 1, 8192), 1u);
  EXPECT_EQ(group_count(8194, 1, 8192), 2u);
  EXPECT_EQ(group_count(32768, 0, 32768), 1u);
  EXPECT_EQ(group_count(1, 1, 8192), 0u);
}

TEST(Ext2NamesTest, ReservedInodesAndLostOnes) {
  EXPECT_EQ(inode_name(1), u"$BadBlocks");
  EXPECT_EQ(inode_name(6), u"$Undelete");
  EXPECT_EQ(inode_name(7), u"$Inode7");
  EXPECT_EQ(inode_name(4096), u"$Inode4096");
}

// A folder block: ".", "..", then entries; `entries` gives (inode, entry length, name).
std::vector<std::byte> folder_block(size_t size,
                                    const std::vector<std::tuple<uint32_t, uint16_t, std::string>>& entries) {
  std::vector<std::byte> b(size);
  size_t off = 0;
  for (const auto& [inode, length, name] : entries) {
    put32(b, off, inode);
    put16(b, off + 4, length);
    b[off + 6] = static_cast<std::byte>(name.size());
    b[off + 7] = std::byte{1};
    std::memcpy(b.data() + off + 8, name.data(), name.size());
    off += length;
  }
  return b;
}

std::vector<std::string> parse_all(std::span<const std::byte> block) {
  FolderBlockParser p;
  p.reset(block);
  std::vector<std::string> out;
  ParsedFolderEntry e;
  while (p.next(e)) {
    std::string name(reinterpret_cast<const char*>(e.name.data()), e.name.size());
    out.push_back((e.deleted() ? "-" : "+") + name + ":" + std::to_string(e.inode));
  }
  return out;
}

TEST(Ext2FolderParserTest, DeletedEntriesComeFromTheSlackRightAfterTheirEntry) {
  // "gone.txt" (inode 13) was deleted: "a.txt" grew over its 16 bytes. "z" follows live.
  auto b = folder_block(1024, {{2, 12, "."}, {2, 12, ".."}, {12, 32, "a.txt"}, {14, 968, "z"}});
  put32(b, 24 + 16, 13);
  put16(b, 24 + 20, 16);
  b[24 + 22] = std::byte{8};
  std::memcpy(b.data() + 24 + 24, "gone.txt", 8);
  EXPECT_EQ(parse_all(b), (std::vector<std::string>{"+.:2", "+..:2", "+a.txt:12", "-gone.txt:13", "+z:14"}));
}

TEST(Ext2FolderParserTest, LengthsAreClippedAndBadEntriesEndTheirRange) {
  // A live entry whose name runs past its length keeps what fits; one shorter than 8 ends the block.
  auto b = folder_block(64, {{2, 12, "."}, {2, 12, ".."}, {5, 12, "abcdefgh"}});
  EXPECT_EQ(parse_all(b), (std::vector<std::string>{"+.:2", "+..:2", "+abcd:5"}));
  // An entry length past the block is clipped: the parse ends at the block's end.
  auto c = folder_block(64, {{2, 12, "."}, {7, 60000, "x"}});
  EXPECT_EQ(parse_all(c), (std::vector<std::string>{"+.:2", "+x:7", }));
  // In slack, an entry whose name does not fit is dropped.
  auto d = folder_block(64, {{2, 12, "."}, {2, 52, ".."}});
  put32(d, 24, 9);
  put16(d, 28, 12);
  d[30] = std::byte{20};
  EXPECT_EQ(parse_all(d), (std::vector<std::string>{"+.:2", "+..:2"}));
  EXPECT_TRUE(parse_all({}).empty());
}

// Blocks served from a map; anything else unreadable.
class MapSource : public BlockSource {
 public:
  std::map<uint64_t, std::vector<std::byte>> blocks;
  bool read_block(uint64_t block, std::span<std::byte> out) override {
    const auto it = blocks.find(block);
    if (it == blocks.end()) return false;
    std::copy_n(it->second.begin(), std::min(out.size(), it->second.size()), out.begin());
    return true;
  }
};

std::array<std::byte, kBlockAreaSize> area_of(const std::vector<uint32_t>& words) {
  std::array<std::byte, kBlockAreaSize> a{};
  for (size_t i = 0; i < words.size() && i < 15; ++i)
    for (int k = 0; k < 4; ++k) a[i * 4 + static_cast<size_t>(k)] = static_cast<std::byte>(words[i] >> (8 * k));
  return a;
}

std::vector<std::tuple<uint32_t, int64_t, int64_t>> extents(const ExtentMap& m) {
  std::vector<std::tuple<uint32_t, int64_t, int64_t>> out;
  for (const Extent& e : m) out.emplace_back(e.kind, e.position, e.logical_length);
  return out;
}

TEST(Ext2BlockMapTest, BlockPointersMergeRunsKeepHolesAndStopAtTheSize) {
  MapSource src;
  // Direct 100..103, a hole, 110..116; the single indirect block 200 holds 117, 118, 0, 300.
  std::vector<uint32_t> words{100, 101, 102, 103, 0, 110, 111, 112, 113, 114, 115, 116, 200};
  std::vector<std::byte> indirect(1024);
  put32(indirect, 0, 117);
  put32(indirect, 4, 118);
  put32(indirect, 12, 300);
  src.blocks[200] = indirect;
  const auto area = area_of(words);
  BlockMapInput in{1024, 1000, 16 * 1024 - 10};
  BlockMap m = map_block_pointers(area, in, src);
  EXPECT_TRUE(m.damage.empty());
  EXPECT_EQ(m.map.logical_size(), 16 * 1024 - 10);
  using T = std::tuple<uint32_t, int64_t, int64_t>;
  EXPECT_EQ(extents(m.map), (std::vector<T>{{extent_kind::kPlain, 100 * 1024, 4 * 1024},
                                            {extent_kind::kSparse, 0, 1024},
                                            {extent_kind::kPlain, 110 * 1024, 9 * 1024},
                                            {extent_kind::kSparse, 0, 1024},
                                            {extent_kind::kPlain, 300 * 1024, 1024 - 10}}));
  EXPECT_EQ(m.mapped_blocks, 14u);

  // A pointer past the volume is damage and is not mapped; the size is still reached with zeros.
  words[1] = 5000;
  const auto bad = area_of(words);
  m = map_block_pointers(bad, BlockMapInput{1024, 1000, 4096}, src);
  EXPECT_FALSE(m.damage.empty());
  EXPECT_EQ(m.map.logical_size(), 4096);
  EXPECT_EQ(map_capacity(1024, false), (12 + 256 + 256 * 256 + 256ull * 256 * 256) * 1024);
}

std::vector<std::byte> extent_node(uint16_t depth, const std::vector<std::array<uint32_t, 3>>& records, size_t size) {
  std::vector<std::byte> n(size);
  put16(n, 0, kExtentMagic);
  put16(n, 2, static_cast<uint16_t>(records.size()));
  put16(n, 4, static_cast<uint16_t>((size - 12) / 12));
  put16(n, 6, depth);
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t o = 12 + i * 12;
    put32(n, o, records[i][0]);
    if (depth == 0) {
      put16(n, o + 4, static_cast<uint16_t>(records[i][1]));
      put32(n, o + 8, records[i][2]);
    } else {
      put32(n, o + 4, records[i][1]);
    }
  }
  return n;
}

TEST(Ext2BlockMapTest, ExtentTreesOfDepthOneWithUninitialisedExtents) {
  MapSource src;
  // Leaf in block 50: blocks 0-1 at 400, 2-3 uninitialised (32768 + 2) at 402, 6 at 500.
  src.blocks[50] = extent_node(0, {{0, 2, 400}, {2, 32770, 402}, {6, 1, 500}}, 1024);
  const auto root = extent_node(1, {{0, 50, 0}}, kBlockAreaSize);
  std::array<std::byte, kBlockAreaSize> area{};
  std::copy(root.begin(), root.end(), area.begin());
  BlockMap m = map_extent_tree(area, BlockMapInput{1024, 1000, 7 * 1024}, src);
  EXPECT_TRUE(m.damage.empty()) << m.damage;
  using T = std::tuple<uint32_t, int64_t, int64_t>;
  EXPECT_EQ(extents(m.map), (std::vector<T>{{extent_kind::kPlain, 400 * 1024, 2048},
                                            {extent_kind::kSparse, 0, 4096},
                                            {extent_kind::kPlain, 500 * 1024, 1024}}));
  // A leaf where an index should be, a bad magic, and extents that run backwards are damage.
  src.blocks[50] = extent_node(1, {{0, 51, 0}}, 1024);
  EXPECT_FALSE(map_extent_tree(area, BlockMapInput{1024, 1000, 1024}, src).damage.empty());
  auto backwards = extent_node(0, {{4, 1, 400}, {2, 1, 401}}, kBlockAreaSize);
  std::copy(backwards.begin(), backwards.end(), area.begin());
  m = map_extent_tree(area, BlockMapInput{1024, 1000, 8 * 1024}, src);
  EXPECT_FALSE(m.damage.empty());
  EXPECT_EQ(m.mapped_blocks, 1u);
  area[0] = std::byte{0};
  m = map_extent_tree(area, BlockMapInput{1024, 1000, 1024}, src);
  EXPECT_FALSE(m.damage.empty());
  EXPECT_EQ(m.mapped_blocks, 0u);
}

}  // namespace
}  // namespace quorvan::ext2
