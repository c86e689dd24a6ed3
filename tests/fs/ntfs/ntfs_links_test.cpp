// The NTFS reader on the hard-link images (tests/fixtures, --readers-only): every name of a record is an
// entry of its own sharing the record's data, and a data size above the allocation is bounded by it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "fs/ntfs/ntfs_file_system.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace quorvan::ntfs {
namespace {

using nlohmann::json;
using quorvan::testing::fixture_image_manifest;
using quorvan::testing::LogCapture;
using quorvan::testing::open_fixture_volume;
using quorvan::testing::sha256_hex;

// Keeps each listed entry with its name and the data id it was listed with, since open_entry_data
// takes that id back as bytes.
struct Entry {
  FileEntry entry;
  std::u16string name;
  DataId data_id;
};

// Every entry by path (folders are records, so parents resolve through them).
std::multimap<std::string, Entry> list_by_path(FileSystem& fs) {
  // Keyed by entry id, so an id listed twice keeps only its last entry; the path walk below looks
  // parents up here.
  std::map<uint32_t, Entry> by_id;
  fs.rewind();
  while (fs.next()) by_id[fs.entry().id] = {fs.entry(), std::u16string(fs.name()), DataId(fs.data_id())};
  std::multimap<std::string, Entry> out;
  for (const auto& [id, e] : by_id) {
    std::string path;
    const Entry* cur = &e;
    // Builds the path from the entry up, putting "/name" in front at each step; for a.txt in
    // folder docs under the root, "/a.txt" becomes "/docs/a.txt" and the walk stops at the root.
    // The depth cap of 64 ends the walk even if parents form a loop.
    for (int depth = 0; depth < 64 && cur != nullptr && cur->entry.id != kRootRecord; ++depth) {
      std::string longer(1, '/');  // appended, not "/" + ...: g++ 12 -O3 warns falsely (-Wrestrict)
      longer += to_utf8(cur->name);
      longer += path;
      path = std::move(longer);
      const auto it = by_id.find(cur->entry.parent_id);
      cur = it == by_id.end() ? nullptr : &it->second;
    }
    // An entry whose parent id is not among the listed ones ends with cur null and is dropped. The
    // root itself runs no step and is kept under the empty path.
    if (cur != nullptr) out.emplace(path, e);
  }
  return out;
}

// Sizes the buffer from the reader (a negative size counts as zero), reads once from offset 0 and
// trims to the count actually read.
std::vector<std::byte> read_all(Reader& r) {
  std::vector<std::byte> out(static_cast<size_t>(std::max<int64_t>(r.size(), 0)));
  out.resize(out.empty() ? 0 : r.read(out.data(), 0, static_cast<uint32_t>(out.size())));
  return out;
}

TEST(NtfsLinksTest, EveryNameIsAnEntryOfTheOneFile) {
  const json& image = fixture_image_manifest("ntfs-links");
  auto o = open_fixture_volume("ntfs-links");
  ASSERT_TRUE(o.fs);
  const auto* ntfs = dynamic_cast<NtfsFileSystem*>(o.fs.get());
  ASSERT_NE(ntfs, nullptr);
  const auto listed = list_by_path(*o.fs);
  std::map<uint32_t, std::vector<const Entry*>> by_record;
  for (const json& f : image.at("files")) {
    const std::string path = f.at("path");
    SCOPED_TRACE(path);
    // Every manifest path must name exactly one entry, hard-link names included, since each name
    // has its own path.
    ASSERT_EQ(listed.count(path), 1u) << "not listed once";
    const Entry& e = listed.find(path)->second;
    if (f.at("folder").get<bool>()) continue;
    EXPECT_EQ(e.entry.size, f.at("size").get<uint64_t>());
    const uint32_t record = f.at("mft_record");
    // The data id is the record number as four little-endian bytes, so all names of one record
    // carry the same data id.
    EXPECT_EQ(e.data_id, DataId(std::array<std::byte, 4>{std::byte(record), std::byte(record >> 8),
                                                         std::byte(record >> 16), std::byte(record >> 24)}));
    by_record[record].push_back(&e);
    Ref<Reader> data = o.fs->open_entry_data(e.entry, e.data_id.bytes());
    ASSERT_TRUE(data);
    EXPECT_EQ(sha256_hex(read_all(*data)), f.at("sha256").get<std::string>());
  }
  // The linked file: 41 names, the record's own id once, every other name flagged as listed before with
  // an id of its own above the record numbers.
  const auto linked = std::max_element(by_record.begin(), by_record.end(),
                                       [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  // The record with the most names is taken as the linked file.
  ASSERT_EQ(linked->second.size(), 41u);
  size_t firsts = 0;
  for (const Entry* e : linked->second) {
    // Only the name whose entry id equals the record number goes without kDataListed. Every other
    // name has the flag and an id at or above record_count, so it cannot clash with a record.
    if (e->entry.id == linked->first) {
      ++firsts;
      EXPECT_EQ(e->entry.flags & entry_flag::kDataListed, 0u);
    } else {
      EXPECT_NE(e->entry.flags & entry_flag::kDataListed, 0u);
      EXPECT_GE(e->entry.id, ntfs->record_count());
    }
  }
  EXPECT_EQ(firsts, 1u);
}

TEST(NtfsLinksTest, DataSizeAboveTheAllocationIsBoundedByIt) {
  const json& image = fixture_image_manifest("ntfs-links-bigsize");
  // Picks the manifest file marked damaged; if several are marked, the last one wins.
  const json* damaged = nullptr;
  for (const json& f : image.at("files"))
    if (f.value("damaged", false)) damaged = &f;
  ASSERT_NE(damaged, nullptr);
  auto o = open_fixture_volume("ntfs-links-bigsize");
  ASSERT_TRUE(o.fs);
  const auto listed = list_by_path(*o.fs);
  const auto it = listed.find(damaged->at("path").get<std::string>());
  ASSERT_NE(it, listed.end());
  const Entry& e = it->second;
  EXPECT_EQ(e.entry.size, damaged->at("clamped_size").get<uint64_t>());
  EXPECT_NE(e.entry.flags & entry_flag::kSizeClamped, 0u);

  // The capture starts after listing, so only messages from opening and reading the data are
  // counted.
  LogCapture log;
  Ref<Reader> data = o.fs->open_entry_data(e.entry, e.data_id.bytes());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), damaged->at("clamped_size").get<int64_t>());
  EXPECT_EQ(sha256_hex(read_all(*data)), damaged->at("clamped_prefix_sha256").get<std::string>());
  // The tag holds this entry's id and the stored size, e.g. "[FileId: 30] Stored data size
  // (1048576)". It must count once, and the bare phrase once as well.
  const std::string tag = "[FileId: " + std::to_string(e.entry.id) + "] Stored data size (" +
                          std::to_string(damaged->at("stored_data_size").get<uint64_t>()) + ")";
  EXPECT_EQ(log.count(tag), 1u);
  EXPECT_EQ(log.count("Stored data size"), 1u);
}

}  // namespace
}  // namespace quorvan::ntfs
