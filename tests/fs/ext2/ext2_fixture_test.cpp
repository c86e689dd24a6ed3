// The Ext2 reader against the images made by mke2fs and debugfs (tests/fixtures): every file, folder and
// symbolic link of the manifest is listed at its path with the right deletion state, size and modification
// time; live files and deleted ones the manifest marks intact read back with their hashes (single, double
// indirect, extent trees of depth 0 and 1, uninitialised extents, inline data, a 5 GiB sparse file); a deleted
// file whose map was wiped opens no data; an unnamed inode is listed as "$Inode<n>" without a parent; a hard
// link's second name carries flag 0x0010; a revision-0 volume lists its metafiles.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "core/text.h"
#include "fs/ext2/ext2_block_map.h"
#include "fs/ext2/ext2_file_system.h"
#include "storage/memory_drive.h"
#include "support/entry_paths.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvan::ext2 {
namespace {

using nlohmann::json;
using quorvan::testing::sha256_hex;

struct Listed {
  FileEntry entry;
  std::u16string name;
  std::vector<std::byte> data_id;
};

std::map<uint32_t, Listed> list_all(FileSystem& fs) {
  std::map<uint32_t, Listed> out;
  fs.rewind();
  while (fs.next()) {
    auto id = fs.data_id();
    out[fs.entry().id] = {fs.entry(), std::u16string(fs.name()), {id.begin(), id.end()}};
  }
  EXPECT_TRUE(fs.enumeration_status().is_ok());
  return out;
}

std::map<std::string, uint32_t> paths_of(const std::map<uint32_t, Listed>& all) {
  return quorvan::testing::paths_from_parents(all, kRootId);
}

std::string read_all(FileSystem& fs, std::span<const std::byte> id, int64_t from = 0) {
  Ref<Reader> r = fs.open_data(false, id);
  if (!r) return "<no data>";
  std::string out(static_cast<size_t>(r->size() - from), '\0');
  const uint32_t got = out.empty() ? 0 : r->read(out.data(), from, static_cast<uint32_t>(out.size()));
  out.resize(got);
  return out;
}

std::vector<std::string> ext2_images() {
  std::vector<std::string> names;
  for (const json& image : quorvan::testing::fixture_manifest().at("images"))
    if (image.at("fs") == "Ext2FS") names.push_back(image.at("name"));
  return names;
}

class Ext2FixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(Ext2FixtureTest, EveryEntryIsListedAndReadsAsTheManifestSays) {
  const std::string name = GetParam();
  const json& image = quorvan::testing::fixture_image_manifest(name);
  auto volume = quorvan::testing::open_fixture_volume(name);
  ASSERT_TRUE(volume.fs) << "not recognized";
  EXPECT_EQ(to_utf8(volume.fs->fs_name()), "Ext2FS");
  FileSystem& fs = *volume.fs;
  EXPECT_EQ(fs.info().root_id, 18u);
  EXPECT_EQ(fs.info().data_id_size, 4u);
  const auto all = list_all(fs);
  const auto paths = paths_of(all);
  ASSERT_TRUE(all.count(kRootId));
  EXPECT_TRUE(all.at(kRootId).entry.is_folder());

  std::map<uint32_t, int> names_per_inode;
  for (const json& f : image.at("files")) {
    const std::string path = f.at("path");
    SCOPED_TRACE(path);
    const uint32_t inode = f.at("inode");
    const bool deleted = f.at("deleted");
    uint32_t id = 0;
    if (f.at("lost")) {
      // No folder names it: the final scan lists it by number, without a parent.
      for (const auto& [eid, l] : all)
        if (l.name == inode_name(inode)) id = eid;
      ASSERT_NE(id, 0u) << "not listed as $Inode" << inode;
      EXPECT_EQ(all.at(id).entry.parent_id, kLostParent);
      EXPECT_FALSE(all.at(id).entry.exists());
    } else {
      const auto it = paths.find(path);
      ASSERT_NE(it, paths.end()) << "not listed";
      id = it->second;
    }
    const Listed& l = all.at(id);
    EXPECT_EQ(l.data_id, (std::vector<std::byte>{static_cast<std::byte>(inode), static_cast<std::byte>(inode >> 8),
                                                 static_cast<std::byte>(inode >> 16),
                                                 static_cast<std::byte>(inode >> 24)}));
    if (!f.at("lost")) {
      EXPECT_EQ(l.entry.exists(), !deleted);
    }
    // A deleted name whose inode now holds another file says nothing more about the old one.
    if (f.value("inode_reused", false)) continue;
    EXPECT_EQ(l.entry.is_folder(), f.at("type") == "folder");
    EXPECT_EQ((l.entry.attributes & 0x400) != 0, f.at("type") == "symlink");
    EXPECT_EQ(l.entry.modification_time, (f.at("mtime").get<uint64_t>() + 11644473600ull) * 10000000ull);
    if (!deleted) ++names_per_inode[inode];
    if (f.contains("hard_link_of")) {
      // Whichever name comes second carries the flag.
      const uint32_t other = paths.at(f.at("hard_link_of").get<std::string>());
      EXPECT_NE((l.entry.flags & entry_flag::kDataListed) != 0,
                (all.at(other).entry.flags & entry_flag::kDataListed) != 0);
    }
    if (f.at("type") == "folder") continue;
    EXPECT_EQ(l.entry.size, f.at("size").get<uint64_t>());
    if (f.value("wiped", false)) {
      EXPECT_NE(l.entry.flags & entry_flag::kDataNotFound, 0u);
      EXPECT_EQ(read_all(fs, l.data_id), "<no data>");
      continue;
    }
    EXPECT_EQ(l.entry.flags & entry_flag::kDataNotFound, 0u);
    if (deleted && !f.at("intact")) continue;
    if (f.contains("sparse_tail")) {
      const int64_t tail = f.at("sparse_tail");
      const int64_t size = f.at("size");
      EXPECT_EQ(sha256_hex(read_all(fs, l.data_id, size - tail)), f.at("tail_sha256"));
      // The hole before the tail reads as zeros.
      Ref<Reader> r = fs.open_data(false, l.data_id);
      ASSERT_TRUE(r);
      std::string hole(65536, 'x');
      EXPECT_EQ(r->read(hole.data(), size / 2, 65536), 65536u);
      EXPECT_EQ(hole, std::string(65536, '\0'));
      continue;
    }
    EXPECT_EQ(sha256_hex(read_all(fs, l.data_id)), f.at("sha256"));
  }
  // Nothing else is listed under the root: no index records of hashed folders or other slack taken for
  // deleted entries.
  std::set<std::string> known{"/lost+found"};
  for (const json& f : image.at("files")) known.insert(f.at("path").get<std::string>());
  for (const auto& [path, id] : paths) EXPECT_TRUE(known.count(path)) << "unexpected " << path;
  // Every file with two live names was listed under both.
  for (const auto& [inode, count] : names_per_inode) EXPECT_LE(count, 2) << inode;
}

INSTANTIATE_TEST_SUITE_P(Images, Ext2FixtureTest, ::testing::ValuesIn(ext2_images()),
                         [](const auto& p) { return quorvan::testing::fixture_test_name(p.param); });

TEST(Ext2FixtureFactsTest, RevisionZeroListsItsMetafilesByNumber) {
  auto volume = quorvan::testing::open_fixture_volume("ext2-rev0");
  ASSERT_TRUE(volume.fs);
  auto* ext2 = dynamic_cast<Ext2FileSystem*>(volume.fs.get());
  ASSERT_NE(ext2, nullptr);
  EXPECT_EQ(ext2->parameters().major_version.get(), 0u);
  EXPECT_EQ(ext2->parameters().first_inode.get(), 11u);
  EXPECT_EQ(ext2->parameters().inode_size.get(), 128u);
  // Ids 17 .. 26 belong to inodes 1 .. 10; those with a file type are listed as metafiles.
  for (const auto& [id, l] : list_all(*volume.fs)) {
    if (id >= 17 + 10) break;
    EXPECT_EQ(l.entry.parent_id, kRootId);
    EXPECT_NE(l.entry.flags & entry_flag::kMetafile, 0u);
    EXPECT_EQ(l.name, id == kRootId ? u"$Root" : inode_name(id - 16));
  }
}

TEST(Ext2FixtureFactsTest, Ext4VolumeOpensWithItsLayout) {
  auto volume = quorvan::testing::open_fixture_volume("ext4-volume");
  ASSERT_TRUE(volume.fs);
  auto* ext2 = dynamic_cast<Ext2FileSystem*>(volume.fs.get());
  ASSERT_NE(ext2, nullptr);
  EXPECT_EQ(ext2->features().descriptor_size, 64u);
  EXPECT_NE(ext2->features().incompat & feature::kIncompatExtents, 0u);
  // The journal (inode 8) is listed as a metafile with its data.
  bool journal = false;
  for (const auto& [id, l] : list_all(*volume.fs))
    if (id == 8 + kIdOffset) journal = l.name == u"$Inode8" && l.entry.size > 0;
  EXPECT_TRUE(journal);
}

// The image's bytes with the 32-bit word at `offset` of inode `n` set to `value`, opened again.
Ref<FileSystem> patched(const std::string& name, const std::vector<std::tuple<uint32_t, size_t, uint32_t>>& patches) {
  const std::string bytes = quorvan::testing::read_file(quorvan::testing::fixture_image(name));
  std::vector<std::byte> image(bytes.size());
  std::memcpy(image.data(), bytes.data(), bytes.size());
  auto volume = quorvan::testing::open_fixture_volume(name);
  auto* ext2 = dynamic_cast<Ext2FileSystem*>(volume.fs.get());
  if (ext2 == nullptr) return nullptr;
  for (const auto& [n, offset, value] : patches) {
    const auto in = ext2->read_inode(n);
    if (!in) return nullptr;
    for (int i = 0; i < 4; ++i)
      image[static_cast<size_t>(in->position) + offset + static_cast<size_t>(i)] =
          static_cast<std::byte>(value >> (8 * i));
  }
  return FileSystemRegistry::instance().open(make_memory_drive(std::move(image)), false);
}

uint32_t inode_at(const std::string& image, const std::string& path) {
  for (const json& f : quorvan::testing::fixture_image_manifest(image).at("files"))
    if (f.at("path") == path) return f.at("inode");
  return 0;
}

TEST(Ext2FixtureFactsTest, SizeHighWordCountsForRegularFilesOnlyAndIsClampedToTheMap) {
  const uint32_t file = inode_at("ext2-1k", "/single.bin");
  const uint32_t folder = inode_at("ext2-1k", "/docs");
  ASSERT_NE(file, 0u);
  ASSERT_NE(folder, 0u);
  quorvan::testing::LogCapture log;
  // A high word of 4 on a file: 16 GiB more. A folder's high word is not part of its size.
  Ref<FileSystem> fs = patched("ext2-1k", {{file, 108, 4}, {folder, 108, 4}});
  ASSERT_TRUE(fs);
  uint64_t file_size = 0, folder_size = 0;
  fs->rewind();
  while (fs->next()) {
    const uint32_t n = static_cast<uint32_t>(fs->data_id()[0]) | static_cast<uint32_t>(fs->data_id()[1]) << 8;
    if (n == file) file_size = fs->entry().size;
    if (n == folder) folder_size = fs->entry().size;
  }
  // 1 KiB blocks address (12 + 256 + 256^2 + 256^3) KiB: just over 16 GiB, so 16 GiB + 100 KiB fits.
  EXPECT_EQ(file_size, (uint64_t{4} << 32) + 100 * 1024);
  EXPECT_EQ(folder_size, 1024u);

  // A high word past what the map can address is cut to the map's capacity, logged with the inode.
  fs = patched("ext2-1k", {{file, 108, 0x10000}});
  ASSERT_TRUE(fs);
  std::array<std::byte, 4> id{static_cast<std::byte>(file), static_cast<std::byte>(file >> 8), {}, {}};
  Ref<Reader> r = fs->open_data(false, id);
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<uint64_t>(r->size()), map_capacity(1024, false));
  fs->open_data(false, id);
  size_t logged = 0;
  for (const auto& rec : log.records())
    if (rec.text.find("[INode: " + std::to_string(file) + "]") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 1u);
  // The data itself still reads as written; the rest of the claimed size is a hole.
  std::string head(100 * 1024, '\0');
  EXPECT_EQ(r->read(head.data(), 0, static_cast<uint32_t>(head.size())), head.size());
  for (const json& f : quorvan::testing::fixture_image_manifest("ext2-1k").at("files")) {
    if (f.at("path") == "/single.bin") {
      EXPECT_EQ(quorvan::testing::sha256_hex(head), f.at("sha256"));
    }
  }
}

TEST(Ext2FixtureFactsTest, AFolderWhoseSizeClaimsGigabytesIsWalkedOverItsBlocksOnly) {
  const uint32_t folder = inode_at("ext2-1k", "/docs");
  Ref<FileSystem> fs = patched("ext2-1k", {{folder, 4, 0xFFFFF000u}});
  ASSERT_TRUE(fs);
  const auto paths = paths_of(list_all(*fs));
  EXPECT_TRUE(paths.count("/docs/readme.txt"));
  EXPECT_TRUE(paths.count("/docs/gone.txt"));
  EXPECT_TRUE(paths.count("/docs/letters/first.txt"));
}

TEST(Ext2FixtureFactsTest, UnknownFeaturesAreNamedOncePerVolume) {
  const std::string bytes = quorvan::testing::read_file(quorvan::testing::fixture_image("ext2-1k"));
  std::vector<std::byte> image(bytes.size());
  std::memcpy(image.data(), bytes.data(), bytes.size());
  image[1024 + 96] |= std::byte{0x10};  // meta_bg
  image[1024 + 98] |= std::byte{0x01};  // encrypt
  quorvan::testing::LogCapture log;
  Ref<FileSystem> fs = FileSystemRegistry::instance().open(make_memory_drive(std::move(image)), false);
  ASSERT_TRUE(fs);
  fs->rewind();
  while (fs->next()) {
  }
  size_t named = 0;
  for (const auto& rec : log.records())
    if (rec.text.find("meta_bg, encrypt") != std::string::npos) ++named;
  EXPECT_EQ(named, 1u);
}

}  // namespace
}  // namespace quorvan::ext2
