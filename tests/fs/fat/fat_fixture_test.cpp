// The FAT reader against the images made by real tools (tests/fixtures): every live file reads back with
// its recorded hash, deleted files come back through the deleted-file continuation exactly as the
// manifest predicts, and the listing holds every entry the manifest names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/settings.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_file_system.h"
#include "fs/file_system.h"
#include "fs/fat/fat_test_util.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace quorvan::fat::testing {
namespace {

using OpenedImage = quorvan::testing::FixtureVolume;

using nlohmann::json;
using quorvan::testing::fixture_image;
using quorvan::testing::fixture_manifest;
using quorvan::testing::sha256_hex;

// Through the process-wide registry: detection, the mark and the FAT type's open.
OpenedImage open_image(const std::string& name) { return quorvan::testing::open_fixture_volume(name); }

class FatFixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FatFixtureTest, EveryFileReadsBackAsTheManifestSays) {
  const std::string image_name = GetParam();
  const json* image = nullptr;
  for (const auto& i : fixture_manifest().at("images"))
    if (i.at("name") == image_name) image = &i;
  ASSERT_NE(image, nullptr);
  OpenedImage o = open_image(image_name);
  ASSERT_TRUE(o.fs) << "not recognized";
  EXPECT_EQ(to_utf8(o.fs->fs_name()), image->at("fs").get<std::string>());

  const std::vector<Listed> all = list_all(*o.fs);
  ASSERT_TRUE(o.fs->enumeration_status().is_ok());
  const auto paths = paths_of(all);
  std::multimap<std::string, const Listed*> by_path;
  for (const Listed& l : all) by_path.emplace(paths.at(l.entry.id), &l);

  size_t listed_files = 0;
  for (const Listed& l : all)
    if ((l.entry.flags & entry_flag::kMetafile) == 0 && l.entry.parent_id != l.entry.id &&
        (l.entry.attributes & fat_attr::kVolumeLabel) == 0)
      ++listed_files;
  EXPECT_EQ(listed_files, image->at("files").size());

  for (const auto& f : image->at("files")) {
    const std::string path = f.at("shown_path");
    SCOPED_TRACE(path);
    const bool deleted = f.at("deleted");
    const Listed* hit = nullptr;
    for (auto [it, end] = by_path.equal_range(path); it != end; ++it)
      if (it->second->entry.exists() == !deleted) hit = it->second;
    ASSERT_NE(hit, nullptr) << "not listed";
    EXPECT_EQ(hit->entry.is_folder(), f.at("folder").get<bool>());
    EXPECT_EQ((hit->entry.flags & entry_flag::kFirstCharLost) != 0, f.at("first_char_lost").get<bool>());
    if (f.at("folder")) continue;
    EXPECT_EQ(hit->entry.size, f.at("size").get<uint64_t>());
    Ref<Reader> data = o.fs->open_data(false, hit->data_id);
    ASSERT_TRUE(data);
    const std::vector<std::byte> bytes = read_all(*data);
    if (!deleted || f.at("intact").get<bool>()) {
      EXPECT_EQ(sha256_hex(bytes), f.at("sha256").get<std::string>());
    } else if (!f.at("expected_sha256").is_null()) {
      // Overwritten since deletion: the continuation still reads the clusters it predicts.
      EXPECT_EQ(sha256_hex(bytes), f.at("expected_sha256").get<std::string>());
      EXPECT_NE(sha256_hex(bytes), f.at("sha256").get<std::string>());
    } else {
      EXPECT_EQ(bytes.size(), f.at("recovered_bytes").get<size_t>());
    }
  }
}

TEST_P(FatFixtureTest, DottedNamesFollowTheSetting) {
  const std::string image_name = GetParam();
  const auto& images = fixture_manifest().at("images");
  const json* image = nullptr;
  for (const auto& i : images)
    if (i.at("name") == image_name) image = &i;
  ASSERT_NE(image, nullptr);
  OpenedImage o = open_image(image_name);
  ASSERT_TRUE(o.fs);
  const int32_t saved = settings().fat_skip_dotted_names;
  settings().fat_skip_dotted_names = 0;
  const std::vector<Listed> with_dots = list_all(*o.fs);
  settings().fat_skip_dotted_names = 1;
  const std::vector<Listed> without = list_all(*o.fs);
  settings().fat_skip_dotted_names = saved;

  size_t dots = 0;
  for (const Listed& l : with_dots) {
    if (l.name != u"." && l.name != u"..") continue;
    if (l.entry.parent_id == l.entry.id) continue;  // the root itself
    ++dots;  // deleted dot slots have lost their first character, so every "." and ".." here is live
    // Listed, never parsed again, never flagged as a second listing.
    EXPECT_EQ(l.entry.flags & entry_flag::kDataListed, 0u);
    // "." points at its own folder: that folder's id is its status.
    if (l.name == u".") {
      EXPECT_EQ(l.status, l.entry.parent_id);
    }
  }
  EXPECT_EQ(dots, image->at("dot_entries").get<size_t>());
  for (const Listed& l : without)
    if (l.entry.parent_id != l.entry.id) {
      EXPECT_TRUE(l.name != u"." && l.name != u"..");
    }
}

INSTANTIATE_TEST_SUITE_P(Images, FatFixtureTest,
                         ::testing::Values("fat12-floppy", "fat16-volume", "fat32-volume", "fat16-fatcopies"),
                         [](const auto& image) { return quorvan::testing::fixture_test_name(image.param); });

}  // namespace
}  // namespace quorvan::fat::testing
