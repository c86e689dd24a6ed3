// The NTFS reader against the images made by mkntfs and ntfs-3g (tests/fixtures): opened through the
// process-wide registry, every file and folder of the manifest is listed at its path with the right
// deletion state and size, and every live file and every intact deleted one reads back with its recorded
// hash (resident, compressed, sparse, fragmented and attribute-list files among them). The damaged copies
// are listed and read as far as they are sound, with the messages that name the damaged record.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/event_log.h"
#include "core/text.h"
#include "fs/file_system.h"
#include "fs/ntfs/ntfs_file_system.h"
#include "storage/memory_drive.h"
#include "support/entry_paths.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvan::ntfs {
namespace {

using nlohmann::json;
using quorvan::testing::fixture_image;
using quorvan::testing::fixture_image_manifest;
using quorvan::testing::LogCapture;
using quorvan::testing::sha256_hex;

struct Listed {
  FileEntry entry;
  std::u16string name;
};

using Opened = quorvan::testing::FixtureVolume;

Opened open_image(const std::string& name) { return quorvan::testing::open_fixture_volume(name); }

std::map<uint32_t, Listed> list_all(FileSystem& fs) {
  std::map<uint32_t, Listed> out;
  fs.rewind();
  while (fs.next()) out[fs.entry().id] = {fs.entry(), std::u16string(fs.name())};
  return out;
}

std::map<std::string, uint32_t> paths_of(const std::map<uint32_t, Listed>& all) {
  return quorvan::testing::paths_from_parents(all, kRootRecord);
}

std::vector<std::byte> read_all(Reader& r, uint32_t* got = nullptr) {
  std::vector<std::byte> out(static_cast<size_t>(std::max<int64_t>(r.size(), 0)));
  const uint32_t n = out.empty() ? 0 : r.read(out.data(), 0, static_cast<uint32_t>(out.size()));
  if (got != nullptr) *got = n;
  out.resize(n);
  return out;
}

std::array<std::byte, 4> data_id(uint32_t n) {
  return {static_cast<std::byte>(n), static_cast<std::byte>(n >> 8), static_cast<std::byte>(n >> 16),
          static_cast<std::byte>(n >> 24)};
}

// Event-log records of the NTFS reader worth a look: warnings and errors.
size_t complaints(const LogCapture& log) {
  size_t n = 0;
  for (const auto& r : log.records())
    if ((r.flags & (logflag::kWarning | logflag::kError)) != 0) ++n;
  return n;
}

std::string joined(const LogCapture& log) {
  std::string s;
  for (const auto& r : log.records()) s += r.text + "\n";
  return s;
}

class NtfsFixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NtfsFixtureTest, ListsAndReadsWhatTheManifestSays) {
  const std::string image_name = GetParam();
  const json& image = fixture_image_manifest(image_name);
  const bool damaged = image.contains("damage");
  Opened o = open_image(image_name);
  ASSERT_TRUE(o.fs) << "not recognized";
  EXPECT_EQ(to_utf8(o.fs->fs_name()), "NTFS");
  EXPECT_EQ(o.fs->info().root_id, kRootRecord);

  LogCapture log;
  const auto all = list_all(*o.fs);
  EXPECT_TRUE(o.fs->enumeration_status().is_ok());
  const auto paths = paths_of(all);
  if (!damaged) {
    EXPECT_EQ(complaints(log), 0u) << joined(log);
  }

  size_t listed = 0;
  std::set<uint32_t> manifest_records;
  for (const auto& f : image.at("files")) {
    const std::string path = f.at("path");
    SCOPED_TRACE(path);
    const uint32_t record = f.at("mft_record");
    manifest_records.insert(record);
    const bool deleted = f.at("deleted");
    const bool folder = f.at("folder");
    const auto at = paths.find(path);
    if (at == paths.end()) {
      EXPECT_FALSE(f.value("listable", true)) << "not listed";
      continue;
    }
    ++listed;
    const Listed& l = all.at(at->second);
    EXPECT_EQ(l.entry.id, record);
    EXPECT_EQ(l.entry.exists(), !deleted);
    EXPECT_EQ(l.entry.is_folder(), folder);
    EXPECT_EQ(l.entry.flags & entry_flag::kMetafile, 0u);
    if (folder) continue;
    EXPECT_EQ(l.entry.size, f.at("size").get<uint64_t>());
    EXPECT_EQ((l.entry.flags & entry_flag::kExtents) != 0, !f.at("resident").get<bool>());

    Ref<Reader> data = o.fs->open_data(false, data_id(l.entry.id));
    ASSERT_TRUE(data);
    uint32_t got = 0;
    const std::vector<std::byte> bytes = read_all(*data, &got);
    const bool readable = f.value("readable", !deleted || f.at("intact").get<bool>());
    if (readable) {
      const std::string want = !deleted || f.at("intact").get<bool>() ? f.at("sha256").get<std::string>()
                                                                     : f.at("expected_sha256").get<std::string>();
      EXPECT_EQ(sha256_hex(bytes), want);
    } else if (f.contains("readable_bytes")) {
      // The sound part reads exact; nothing past it is invented.
      const auto sound = f.at("readable_bytes").get<size_t>();
      ASSERT_GE(bytes.size(), sound);
      EXPECT_EQ(sha256_hex(std::span(bytes).first(sound)), f.at("readable_prefix_sha256").get<std::string>());
      EXPECT_EQ(got, sound);
    }
  }
  if (damaged) {
    EXPECT_GE(listed, image.at("expected_listed_min").get<size_t>());
  } else {
    EXPECT_EQ(listed, image.at("files").size());
    EXPECT_EQ(complaints(log), 0u) << joined(log);
  }

  // Nothing under the root that the fixture script did not make: every other entry there is a metafile.
  for (const auto& [path, id] : paths) {
    if (manifest_records.count(id) != 0) continue;
    EXPECT_NE(all.at(id).entry.flags & entry_flag::kMetafile, 0u) << path << " (record " << id << ")";
  }
  // The metafiles of a fresh volume are there by name.
  for (uint32_t n : {0u, 1u, 2u, 3u, 6u, 7u, 9u, 10u, 11u}) {
    if (image_name == "ntfs-mft-zeroed" && n < 4) continue;  // zeroed on purpose
    ASSERT_TRUE(all.count(n)) << n;
    EXPECT_EQ(all.at(n).name, metafile_name(n)) << n;
    EXPECT_NE(all.at(n).entry.flags & entry_flag::kMetafile, 0u) << n;
  }
  ASSERT_TRUE(all.count(kRootRecord));
  EXPECT_TRUE(all.at(kRootRecord).entry.is_folder());
}

// The damaged copies: what each damage is expected to log, with the record it names, and where.
TEST(NtfsFixtureDamage, LogsTheDamagedRecord) {
  struct Case {
    const char* image;
    bool when_reading;  // logged when the file's data is opened, not while listing
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      // The patched word is the record's byte 510, the end of its first 512-byte stretch: fixup 1.
      {"ntfs-bad-fixup", false, {"[FileId: 67] Fixup 1 is 0xadde, but should be 0x7"}},
      {"ntfs-bad-attr-length", false, {"[FileId: 68] Claimed attribute size 0x1000 was shrunk to 0x50"}},
      {"ntfs-cut-runs",
       true,
       {"[FileId: 399] Parsed and stored last VCN not equal. Parsed: 0, Stored: 39",
        "[FileId: 399] Closing attribute: parsed allocated size (4096) differ from stored one (163840)"}},
      {"ntfs-mft-zeroed", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const json& image = fixture_image_manifest(c.image);
    const uint32_t record = image.at("damage").at("records").at(0);
    Opened o = open_image(c.image);
    ASSERT_TRUE(o.fs);
    LogCapture log;
    const auto all = list_all(*o.fs);
    if (c.when_reading) {
      EXPECT_EQ(complaints(log), 0u) << joined(log);
      log.clear();
      Ref<Reader> data = o.fs->open_data(false, data_id(record));
      ASSERT_TRUE(data);
      read_all(*data);
    }
    for (const std::string& m : c.messages) EXPECT_EQ(log.count(m), 1u) << m << "\n" << joined(log);
    EXPECT_EQ(complaints(log), c.messages.size()) << joined(log);
  }
}

// A zeroed MFT start: the boot sector still points there, and the volume opens through the mirror.
TEST(NtfsFixtureDamage, ZeroedMftOpensThroughTheMirror) {
  const json& image = fixture_image_manifest("ntfs-mft-zeroed");
  Opened o = open_image("ntfs-mft-zeroed");
  ASSERT_TRUE(o.fs);
  auto* ntfs = dynamic_cast<NtfsFileSystem*>(o.fs.get());
  ASSERT_NE(ntfs, nullptr);
  const auto cluster = image.at("cluster_size").get<int64_t>();
  EXPECT_EQ(ntfs->mft_origin(), image.at("geometry").at("mftmirr_lcn").get<int64_t>() * cluster);
  EXPECT_EQ(ntfs->record_count(), image.at("geometry").at("mft_records").get<int64_t>());
}

INSTANTIATE_TEST_SUITE_P(Images, NtfsFixtureTest,
                         ::testing::Values("ntfs-volume", "ntfs-512", "ntfs-bad-fixup", "ntfs-bad-attr-length",
                                           "ntfs-cut-runs", "ntfs-mft-zeroed"),
                         [](const auto& image) { return quorvan::testing::fixture_test_name(image.param); });

}  // namespace
}  // namespace quorvan::ntfs
