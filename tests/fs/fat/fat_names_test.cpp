// The FAT reader on the images that test names and sizes (tests/fixtures, --readers-only): short names in
// the case their entries record, the volume label for what it is, a folder whose long name is "..", a size
// no volume could hold, and the messages that name the file they are about.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/text.h"
#include "fs/fat/fat_file_system.h"
#include "fs/fat/fat_test_util.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace quorvan::fat::testing {
namespace {

using nlohmann::json;
using quorvan::testing::fixture_image_manifest;
using quorvan::testing::LogCapture;
using quorvan::testing::open_fixture_volume;
using quorvan::testing::sha256_hex;

const Listed* find_listed(const std::vector<Listed>& all, const std::map<uint32_t, std::string>& paths,
                          const std::string& path, bool exists) {
  for (const Listed& l : all)
    if (paths.at(l.entry.id) == path && l.entry.exists() == exists) return &l;
  return nullptr;
}

// Every manifest path is listed under its exact name (case and all, "\0" for a lost first character) and
// reads back byte-exact; the label is listed as the volume label; the ".." folder keeps its files.
TEST(FatNamesTest, EveryNameAsTheVolumeShowsIt) {
  const json& image = fixture_image_manifest("fat16-names");
  auto o = open_fixture_volume("fat16-names");
  ASSERT_TRUE(o.fs);
  const std::vector<Listed> all = list_all(*o.fs);
  const auto paths = paths_of(all);
  for (const json& f : image.at("files")) {
    const std::string path = f.at("shown_path");
    SCOPED_TRACE(path);
    const Listed* l = find_listed(all, paths, path, !f.at("deleted").get<bool>());
    ASSERT_NE(l, nullptr) << "not listed";
    EXPECT_EQ(l->entry.is_folder(), f.at("folder").get<bool>());
    if (f.at("folder") || (f.at("deleted") && !f.at("intact"))) continue;
    Ref<Reader> data = o.fs->open_entry_data(l->entry, l->data_id);
    ASSERT_TRUE(data);
    EXPECT_EQ(sha256_hex(read_all(*data)), f.at("sha256").get<std::string>());
  }
  // Lower case from byte 12, mixed case from a long name, upper case as stored.
  for (const char* name : {"/frag", "/x78", "/readme.txt", "/NOTES.txt", "/data.BIN", "/UPPER.TXT", "/MiXed.txt"})
    EXPECT_NE(find_listed(all, paths, name, true), nullptr) << name;

  size_t labels = 0;
  for (const Listed& l : all) {
    if (!is_volume_label(l.entry)) continue;
    ++labels;
    EXPECT_EQ(to_utf8(l.name), image.at("geometry").at("label").get<std::string>());
    EXPECT_EQ(l.entry.size, 0u);
  }
  EXPECT_EQ(labels, 1u);

  const Listed* dots = find_listed(all, paths, "/..", true);
  ASSERT_NE(dots, nullptr);
  EXPECT_TRUE(dots->entry.is_folder());
  EXPECT_EQ(dots->entry.flags & (entry_flag::kDataListed | entry_flag::kNotParsed), 0u);
  EXPECT_NE(find_listed(all, paths, "/../sub/deeper.bin", true), nullptr);
}

// A directory entry claiming 4 GiB on an 8 MiB volume: listed as damaged with the bytes its clusters hold,
// one message naming it, and reads that end there.
TEST(FatNamesTest, SizeAboveTheVolumeIsBoundedByTheClusters) {
  const json& image = fixture_image_manifest("fat16-names-bigsize");
  const json& damaged = image.at("damaged_files").at(0);
  auto o = open_fixture_volume("fat16-names-bigsize");
  ASSERT_TRUE(o.fs);
  LogCapture log;
  const std::vector<Listed> all = list_all(*o.fs);
  const auto paths = paths_of(all);
  const Listed* l = find_listed(all, paths, damaged.at("shown_path"), true);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->entry.size, damaged.at("clamped_size").get<uint64_t>());
  EXPECT_NE(l->entry.flags & entry_flag::kSizeClamped, 0u);
  const std::string tag = "[FileId: " + std::to_string(l->entry.id) + "] File size (4294967040)";
  EXPECT_EQ(log.count("needs more clusters than the volume has"), 1u);
  EXPECT_EQ(log.count(tag), 1u);
  // The other files keep their sizes and are not flagged.
  for (const Listed& other : all)
    if (&other != l) {
      EXPECT_EQ(other.entry.flags & entry_flag::kSizeClamped, 0u) << paths.at(other.entry.id);
    }

  Ref<Reader> data = o.fs->open_entry_data(l->entry, l->data_id);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), damaged.at("clamped_size").get<int64_t>());
  const std::vector<std::byte> bytes = read_all(*data);
  EXPECT_EQ(sha256_hex(bytes), damaged.at("clamped_sha256").get<std::string>());
  EXPECT_EQ(log.count("needs more clusters"), 1u);  // once, when listed
  // The stored size reaches the data only through the listing; a DataId with it is bounded the same way.
  Ref<Reader> raw = o.fs->open_data(false, make_data_id(l->word0(), 0xFFFFFF00u));
  ASSERT_TRUE(raw);
  EXPECT_LE(raw->size(), o.drive->reader(ReaderKind::ReadOnly)->size());
}

// Deleted files of fat16-volume opened as recovery opens them: a file whose clusters all followed its
// first one raises no alarm; one whose first cluster a live file took is reported as overwritten with
// both ids; every message names its file.
TEST(FatNamesTest, MessagesNameTheFileAndOverwritesNameTheLiveFile) {
  const json& image = fixture_image_manifest("fat16-volume");
  auto o = open_fixture_volume("fat16-volume");
  ASSERT_TRUE(o.fs);
  const std::vector<Listed> all = list_all(*o.fs);
  const auto paths = paths_of(all);
  size_t overwritten = 0, complete = 0;
  for (const json& f : image.at("files")) {
    if (!f.at("deleted").get<bool>() || f.at("folder").get<bool>() || f.at("size").get<uint64_t>() == 0) continue;
    const std::string path = f.at("shown_path");
    SCOPED_TRACE(path);
    const Listed* l = find_listed(all, paths, path, false);
    ASSERT_NE(l, nullptr);
    const uint32_t first = f.at("first_cluster");
    // The live file whose chain holds the first cluster now, if any.
    const json* owner = nullptr;
    for (const json& g : image.at("files")) {
      if (g.at("deleted").get<bool>() || !g.contains("chain")) continue;
      for (const json& run : g.at("chain"))
        if (first >= run.at(0).get<uint32_t>() && first < run.at(0).get<uint32_t>() + run.at(1).get<uint32_t>())
          owner = &g;
    }
    LogCapture log;
    Ref<Reader> data = o.fs->open_entry_data(l->entry, l->data_id);
    ASSERT_TRUE(data);
    const std::string tag = "[FileId: " + std::to_string(l->entry.id) + "]";
    for (const auto& r : log.records()) EXPECT_EQ(r.text.rfind(tag, 0), 0u) << r.text;
    EXPECT_EQ(log.count("file was shrunk"), 0u);
    if (owner != nullptr) {
      ++overwritten;
      const Listed* live = find_listed(all, paths, owner->at("shown_path"), true);
      ASSERT_NE(live, nullptr);
      EXPECT_EQ(log.count(tag + " First cluster"), 1u);
      EXPECT_EQ(log.count("live file [FileId: " + std::to_string(live->entry.id) + "]"), 1u);
    } else if (f.at("intact").get<bool>()) {
      ++complete;
      EXPECT_TRUE(log.records().empty()) << log.records().front().text;
    }
  }
  EXPECT_GE(overwritten, 1u);
  EXPECT_GE(complete, 3u);
}

}  // namespace
}  // namespace quorvan::fat::testing
