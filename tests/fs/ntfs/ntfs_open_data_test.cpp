// Unnamed data of hand-made records read end to end (record walk, run decoder, extent reader) through
// open_data: sparse files as ntfs-3g and Windows write them (sparse flag, unit exponent 4 or 0, not
// compressed), a sparse run where none may be, an unknown unit exponent, and bytes past the initialized
// size.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/file_system.h"
#include "fs/ntfs/ntfs_file_system.h"
#include "fs/ntfs/ntfs_runs.h"
#include "fs/ntfs/ntfs_test_util.h"
#include "storage/memory_drive.h"
#include "support/log_capture.h"

namespace quorvan::ntfs {
namespace {

using namespace ntfs::testing;
using quorvan::testing::LogCapture;

constexpr size_t kCluster = 512;  // the test volume's
constexpr uint64_t kDataCluster = 200;

uint8_t pattern(size_t volume_offset) { return static_cast<uint8_t>(volume_offset * 7 + volume_offset / 509 + 3); }

struct Case {
  const char* what;
  uint16_t flags;     // attribute flags (byte 12)
  uint16_t exponent;  // compression-unit exponent (byte 34)
  std::vector<int> runs;
  uint64_t clusters;     // data size in clusters
  uint64_t initialized;  // bytes
  // Volume cluster of each cluster of the file, -1 for zeros; shorter than `clusters` when the read stops
  // short there.
  std::vector<int64_t> expect;
  const char* message;  // expected once ("" none; then no warning or error at all)
};

TEST(NtfsOpenData, ReadsThroughOpenData) {
  const Case cases[] = {
      // [2 at 200][hole 3][1 at 210]: before sparse files took the plain engine, exponent 4 made the
      // first run a compression unit and the second run a "Nonempty offset" fault: nothing read.
      {"sparse file, exponent 4", 0x8000, 4, {0x21, 2, 200, 0, 0x01, 3, 0x11, 1, 10, 0}, 6, 6 * kCluster,
       {200, 201, -1, -1, -1, 210}, ""},
      {"sparse file, exponent 0", 0x8000, 0, {0x21, 2, 200, 0, 0x01, 3, 0x11, 1, 10, 0}, 6, 6 * kCluster,
       {200, 201, -1, -1, -1, 210}, ""},
      // A sparse file whose holes fill no whole unit and end the file (ntfs-3g's "hole at end").
      {"sparse tail, exponent 4", 0x8000, 4, {0x21, 3, 200, 0, 0x01, 0x5F, 0}, 98, 3 * kCluster,
       [] {
         std::vector<int64_t> v = {200, 201, 202};
         v.resize(98, -1);
         return v;
       }(),
       ""},
      {"sparse run without the sparse flag", 0, 0, {0x21, 2, 200, 0, 0x01, 3, 0x11, 1, 10, 0}, 6, 6 * kCluster,
       {200, 201}, "[FileId: 24, Pos: 0x4] Uncompressed attribute has empty offset"},
      {"unknown exponent", 0, 3, {0x21, 6, 200, 0, 0}, 6, 6 * kCluster, {}, "[FileId: 24] Unknown compression engine: 3"},
      {"past the initialized size", 0, 0, {0x21, 6, 200, 0, 0}, 6, 2 * kCluster, {200, 201, -1, -1, -1, -1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::byte> runs;
    for (int b : c.runs) runs.push_back(static_cast<std::byte>(b));
    const uint64_t size = c.clusters * kCluster;
    auto data = non_resident(0x80, runs, size, c.clusters - 1, size, 2);
    put(data, 12, c.flags, 2);
    put(data, 34, c.exponent, 2);
    put(data, 56, c.initialized, 8);
    RecordSpec s;
    s.number = 24;
    s.attributes = {resident(0x10, standard_information(1000, 0x20)),
                    resident(0x30, file_name(5, u"file.bin", 1), {}, 1), data};
    std::vector<std::vector<std::byte>> records(32);
    records[24] = record(s);
    auto bytes = volume(records);
    for (size_t i = kDataCluster * kCluster; i < (kDataCluster + 16) * kCluster; ++i)
      bytes[i] = static_cast<std::byte>(pattern(i));

    LogCapture log;
    Ref<Drive> drive = make_memory_drive(std::move(bytes));
    Ref<FileSystem> fs = FileSystemRegistry::instance().open(drive, false);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->goto_entry(24));
    EXPECT_EQ(fs->name(), u"file.bin");
    EXPECT_EQ(fs->entry().size, size);
    EXPECT_NE(fs->entry().flags & entry_flag::kExtents, 0u);

    Ref<Reader> r = fs->open_data(false, fs->data_id());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), static_cast<int64_t>(size));
    std::vector<std::byte> out(size, std::byte{0xEE});
    const uint32_t got = r->read(out.data(), 0, static_cast<uint32_t>(size));
    EXPECT_EQ(got, c.expect.size() * kCluster);
    for (size_t k = 0; k < c.expect.size() && (k + 1) * kCluster <= got; ++k) {
      for (size_t i = 0; i < kCluster; ++i) {
        const auto want = c.expect[k] < 0 ? 0 : pattern(static_cast<size_t>(c.expect[k]) * kCluster + i);
        ASSERT_EQ(static_cast<uint8_t>(out[k * kCluster + i]), want) << "cluster " << k << " byte " << i;
      }
    }
    if (*c.message != 0) {
      EXPECT_EQ(log.count(c.message), 1u);
    } else {
      for (const auto& rec : log.records())
        EXPECT_EQ(rec.flags & (logflag::kWarning | logflag::kError), 0u) << rec.text;
    }
  }
}

// The decoder's side of the rule: a sparse, uncompressed fragment takes the plain engine whatever its
// exponent, holes become sparse extents, and the compressed layouts are untouched without the flag.
TEST(NtfsOpenData, SparseUncompressedFragmentsDecodeAsPlain) {
  struct DecodeCase {
    uint16_t exponent;
    bool sparse_uncompressed;
    std::vector<uint32_t> kinds;
  } cases[] = {
      {4, true, {extent_kind::kPlain, extent_kind::kSparse}},
      {0, true, {extent_kind::kPlain, extent_kind::kSparse}},
      {3, true, {extent_kind::kPlain, extent_kind::kSparse}},
      {4, false, {extent_kind::kCompressedLast}},  // [5][11]: one compressed unit
  };
  const std::vector<std::byte> runs = {std::byte{0x11}, std::byte{5}, std::byte{0x40}, std::byte{0x01},
                                       std::byte{11}, std::byte{0}};
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.exponent) + (c.sparse_uncompressed ? " sparse" : " compressed"));
    NonResidentFields h;
    h.last_vcn = 15;
    h.compression_unit_exponent = c.exponent;
    h.allocated_size = h.data_size = h.initialized_size = 16 * 4096;
    h.sparse_uncompressed = c.sparse_uncompressed;
    LogCapture log;
    NtfsRunDecoder d(4096, 24);
    EXPECT_TRUE(d.decode({runs, &h}));
    d.close();
    std::vector<uint32_t> kinds;
    for (const Extent& e : d.map()) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(d.map().logical_size(), 16 * 4096);
    EXPECT_EQ(d.compressed(), !c.sparse_uncompressed);
    EXPECT_TRUE(log.records().empty());
  }
}

}  // namespace
}  // namespace quorvan::ntfs
