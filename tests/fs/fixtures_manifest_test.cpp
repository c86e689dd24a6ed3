// The committed FAT and NTFS images and their manifest agree: every image decompresses to the recorded bytes, and
// the cluster chains, directory entry offsets, run lists and hashes that the file-system tests rely on describe
// those bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace quorvan::testing {
namespace {

using nlohmann::json;

uint32_t le(const std::string& b, size_t off, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + static_cast<size_t>(i)]);
  return v;
}

// The bytes of the clusters of a run list, cut to `size`.
std::string read_runs(const std::string& image, const json& geometry, uint32_t cluster_size, const json& runs,
                      uint64_t size) {
  const uint64_t data_offset = geometry.at("data_offset").get<uint64_t>();
  std::string out;
  for (const auto& run : runs) {
    const uint64_t first = run.at(0).get<uint64_t>(), count = run.at(1).get<uint64_t>();
    const uint64_t off = data_offset + (first - 2) * cluster_size;
    if (off > image.size() || count * cluster_size > image.size() - off) break;
    out.append(image, off, count * cluster_size);
  }
  if (out.size() > size) out.resize(size);
  return out;
}

TEST(FixtureSupportTest, Sha256MatchesKnownDigests) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding spills into a 2nd block
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(FixtureManifestTest, EveryImageDecompressesToTheRecordedBytes) {
  const json& images = fixture_manifest().at("images");
  ASSERT_GE(images.size(), 4u);
  for (const auto& image : images) {
    const std::string name = image.at("name");
    SCOPED_TRACE(name);
    const std::string bytes = read_file(fixture_image(name));
    ASSERT_EQ(bytes.size(), image.at("size").get<size_t>());
    EXPECT_EQ(sha256_hex(bytes), image.at("image_sha256").get<std::string>());
    // A second call reuses the decompressed file.
    EXPECT_EQ(fixture_image(name), fixture_image(name));
  }
}

TEST(FixtureManifestTest, UnknownImageIsAnError) { EXPECT_THROW(fixture_image("no-such-image"), std::runtime_error); }

// Checks each image against its manifest entry: boot sector geometry, the FAT copies, and for every file its
// directory entry and the data its recorded chain (live) or the undelete scan's chain (deleted) holds.
TEST(FixtureManifestTest, ManifestDescribesTheImages) {
  for (const auto& image : fixture_manifest().at("images")) {
    if (image.at("fs").get<std::string>().rfind("FAT", 0) != 0) continue;  // NTFS: NtfsFixtureManifestTest below
    const std::string name = image.at("name");
    SCOPED_TRACE(name);
    const std::string bytes = read_file(fixture_image(name));
    ASSERT_EQ(bytes.size(), image.at("size").get<size_t>());
    const json& g = image.at("geometry");
    const auto sector_size = image.at("sector_size").get<uint32_t>();
    const auto cluster_size = image.at("cluster_size").get<uint32_t>();
    const bool fat32 = image.at("fs") == "FAT32";

    EXPECT_EQ(le(bytes, 11, 2), sector_size);
    EXPECT_EQ(le(bytes, 13, 1) * sector_size, cluster_size);
    EXPECT_EQ(le(bytes, 16, 1), g.at("fat_count").get<uint32_t>());
    EXPECT_EQ(le(bytes, fat32 ? 67 : 39, 4), std::stoul(g.at("volume_id").get<std::string>(), nullptr, 16));
    EXPECT_EQ(bytes.substr(fat32 ? 82 : 54, 5), image.at("fs").get<std::string>());

    // FAT copies: equal, except the one patched sector when the manifest names one.
    const auto fat_offset = g.at("fat_offset").get<size_t>(), fat_size = g.at("fat_size").get<size_t>();
    std::string differing;
    for (size_t s = 0; s < fat_size / 512; ++s) {
      for (size_t k = 1; k < g.at("fat_count").get<size_t>(); ++k) {
        if (bytes.compare(fat_offset + s * 512, 512, bytes, fat_offset + k * fat_size + s * 512, 512) != 0) {
          differing += std::to_string(s) + " ";
        }
      }
    }
    if (image.contains("fat_patch")) {
      const json& patch = image.at("fat_patch");
      EXPECT_EQ(differing, std::to_string(patch.at("sector").get<int>()) + " ");
      EXPECT_EQ(patch.at("offset").get<size_t>(),
                fat_offset + patch.at("copy").get<size_t>() * fat_size + patch.at("sector").get<size_t>() * 512);
    } else {
      EXPECT_EQ(differing, "");
    }

    size_t deleted = 0;
    for (const auto& f : image.at("files")) {
      const std::string path = f.at("path");
      SCOPED_TRACE(path);
      const auto dirent = f.at("dirent_offset").get<size_t>();
      ASSERT_LE(dirent + 32, bytes.size());
      const uint32_t first = le(bytes, dirent + 26, 2) | (fat32 ? le(bytes, dirent + 20, 2) << 16 : 0);
      EXPECT_EQ(first, f.at("first_cluster").get<uint32_t>());
      EXPECT_EQ((le(bytes, dirent + 11, 1) & 0x10) != 0, f.at("folder").get<bool>());
      EXPECT_EQ(le(bytes, dirent + 11, 1), f.at("attributes").get<uint32_t>());
      EXPECT_EQ(static_cast<uint8_t>(bytes[dirent]) == 0xE5, f.at("deleted").get<bool>());
      if (f.at("folder").get<bool>()) continue;

      const auto size = f.at("size").get<uint64_t>();
      EXPECT_EQ(le(bytes, dirent + 28, 4), size);
      if (!f.at("deleted").get<bool>()) {
        EXPECT_EQ(sha256_hex(read_runs(bytes, g, cluster_size, f.at("chain"), size)), f.at("sha256"));
        continue;
      }
      ++deleted;
      const std::string got = read_runs(bytes, g, cluster_size, f.at("heuristic_chain"), size);
      if (f.at("expected_sha256").is_null()) {
        EXPECT_EQ(got.size(), f.at("recovered_bytes").get<size_t>());
        EXPECT_FALSE(f.at("intact").get<bool>());
      } else {
        EXPECT_EQ(sha256_hex(got), f.at("expected_sha256"));
        EXPECT_EQ(f.at("intact").get<bool>(), f.at("expected_sha256") == f.at("sha256"));
      }
      EXPECT_FALSE(f.at("reason").get<std::string>().empty());
    }
    EXPECT_GE(deleted, name == "fat16-fatcopies" ? 1u : 5u);
  }
}

// NTFS images: the boot sector agrees with the manifest, and every live file the manifest maps to plain clusters
// (not resident, compressed or sparse) reads back to its hash through its recorded runs. Damaged copies are
// checked the same way, except for the records the manifest names as damaged.
TEST(NtfsFixtureManifestTest, ManifestDescribesTheImages) {
  size_t images = 0;
  for (const auto& image : fixture_manifest().at("images")) {
    if (image.at("fs") != "NTFS") continue;
    ++images;
    const std::string name = image.at("name");
    SCOPED_TRACE(name);
    const std::string bytes = read_file(fixture_image(name));
    ASSERT_EQ(bytes.size(), image.at("size").get<size_t>());
    const json& g = image.at("geometry");
    const auto cluster_size = image.at("cluster_size").get<uint64_t>();
    EXPECT_EQ(bytes.substr(3, 8), "NTFS    ");
    EXPECT_EQ(le(bytes, 11, 2), image.at("sector_size").get<uint32_t>());
    EXPECT_EQ(le(bytes, 0x30, 4), g.at("mft_lcn").get<uint32_t>());
    EXPECT_EQ(le(bytes, 0x38, 4), g.at("mftmirr_lcn").get<uint32_t>());
    EXPECT_EQ(le(bytes, 0x40, 1), g.at("clusters_per_mft_record").get<uint32_t>());

    size_t checked = 0;
    for (const auto& f : image.at("files")) {
      if (f.at("folder").get<bool>() || f.at("deleted").get<bool>() || f.value("damaged", false)) continue;
      if (f.at("resident").get<bool>() || f.at("compressed").get<bool>() || f.at("sparse").get<bool>()) continue;
      SCOPED_TRACE(f.at("path").get<std::string>());
      std::string got;
      for (const auto& run : f.at("runs")) {
        const uint64_t off = run.at(0).get<uint64_t>() * cluster_size, len = run.at(1).get<uint64_t>() * cluster_size;
        ASSERT_LE(off, bytes.size());
        ASSERT_LE(len, bytes.size() - off);
        got.append(bytes, off, len);
      }
      got.resize(f.at("size").get<size_t>());
      EXPECT_EQ(sha256_hex(got), f.at("sha256"));
      ++checked;
    }
    EXPECT_GE(checked, 2u);  // ntfs-512 keeps most of its small files resident
  }
  EXPECT_GE(images, 2u);
}

}  // namespace
}  // namespace quorvan::testing
