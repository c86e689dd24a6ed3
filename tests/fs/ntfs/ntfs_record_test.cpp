// The byte layer of the NTFS reader: boot sector, record header and fixups, the attribute walk.
#include <gtest/gtest.h>

#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/ntfs_boot_info.h"
#include "fs/ntfs/ntfs_test_util.h"
#include "support/log_capture.h"

namespace quorvan::ntfs {
namespace {

using namespace ntfs::testing;
using quorvan::testing::LogCapture;

// Each case builds a boot sector from a signed record-size byte, a sector size and sectors per
// cluster. A negative byte n means a record of 2^-n bytes, so -10 gives 1024 and -12 gives 4096. A
// positive byte counts clusters, so 1 cluster of 2 × 512 bytes gives 1024. The rejected cases are
// a 32 KiB record (8 × 4096), a 128-byte cluster and 3 sectors per cluster.
TEST(NtfsBootSector, ParsesGeometryAndRejects) {
  struct Case {
    const char* what;
    int8_t per_record;
    uint16_t sector;
    uint8_t per_cluster;
    bool ok;
    uint32_t cluster;
    uint32_t record;
  };
  const Case cases[] = {
      {"0xF6 is 1024 whatever the cluster", -10, 512, 8, true, 4096, 1024},
      {"0xF6 on 64 KiB clusters", -10, 512, 128, true, 65536, 1024},
      {"0xF4 is 4096", -12, 4096, 4, true, 16384, 4096},
      {"a negative value of no valid size falls back to 1024", -128, 512, 1, true, 512, 1024},
      {"one 1024-byte cluster", 1, 512, 2, true, 1024, 1024},
      {"record of 32 KiB", 8, 512, 8, false, 0, 0},
      {"cluster of 128 bytes", 1, 128, 1, false, 0, 0},
      {"cluster not a power of two", 1, 512, 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = boot_sector(c.per_record, c.sector, c.per_cluster);
    const auto info = parse_boot_sector(b);
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->cluster_size.get(), c.cluster);
    EXPECT_EQ(info->record_size.get(), c.record);
    // Both positions are the fixed cluster numbers from the test helper times the cluster size, so
    // they scale with each case.
    EXPECT_EQ(info->mft_position.get(), static_cast<int64_t>(kMftCluster * c.cluster));
    EXPECT_EQ(info->mirror_position.get(), static_cast<int64_t>(kMirrorCluster * c.cluster));
    // In every accepted case here, the index block size equals the cluster size.
    EXPECT_EQ(info->index_block_size.get(), c.cluster);
    EXPECT_EQ(info->sector_size.get(), c.sector);
  }
  auto b = boot_sector();
  // Offset 3 starts the OEM name, so one changed byte is enough to make parsing refuse the sector.
  b[3] = std::byte{'X'};
  EXPECT_EQ(parse_boot_sector_detailed(b).reason, BootReject::NoOemName);
  b = boot_sector();
  // Offset 510 is the first byte of the two-byte boot signature.
  b[510] = std::byte{0};
  EXPECT_EQ(parse_boot_sector_detailed(b).reason, BootReject::NoSignature);
  // Byte 510 is still zeroed here, so a 511-byte span fails both checks. The length check is the
  // one reported.
  EXPECT_EQ(parse_boot_sector_detailed(std::span(b).first(511)).reason, BootReject::TooShort);
  // An MFT cluster whose byte position leaves the signed range is unknown, not wrapped.
  b = boot_sector();
  // Offset 48 holds the 8-byte MFT cluster number. 2^62 - 1 times any accepted cluster size of 512
  // or more is beyond int64, so the position reads as -1.
  put(b, 48, ~uint64_t{0} >> 2, 8);
  EXPECT_EQ(parse_boot_sector(b)->mft_position.get(), -1);
}

// The record number is read only when the update sequence array starts at 0x30. At 0x2A the array
// covers that field, so stored_number reports -1. Content size 72 is the standard information
// value that the helper builds.
TEST(NtfsRecord, StoredNumberDependsOnTheUpdateSequenceOffset) {
  for (uint16_t usa : {uint16_t{0x2A}, uint16_t{0x30}}) {
    RecordSpec s;
    s.usa_offset = usa;
    s.number = 77;
    s.attributes = {resident(0x10, standard_information(5, 0))};
    MftRecordCursor c;
    ASSERT_TRUE(c.load(record(s), 77)) << usa;
    EXPECT_EQ(c.stored_number(), usa == 0x30 ? 77 : -1);
    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.attribute().type, 0x10u);
    EXPECT_EQ(c.attribute().content.size(), 72u);
    EXPECT_FALSE(c.next());
  }
}

TEST(NtfsRecord, EightFixupsOnA4096ByteRecord) {
  RecordSpec s;
  s.size = 4096;
  s.attributes = {resident(0x80, std::vector<std::byte>(3800, std::byte{0x5A}))};
  auto bytes = record(s);
  // A 4096-byte record spans 8 sectors of 512 bytes. The array at offset 6 therefore counts 9
  // words: the sequence number plus one saved word per sector.
  ASSERT_EQ(get(bytes, 6, 2), 9u);
  LogCapture log;
  MftRecordCursor c;
  ASSERT_TRUE(c.load(bytes, 3));
  EXPECT_EQ(log.count("Fixup"), 0u);
  // Every protected word got its original bytes back: the value reads as the 0x5A it was written with.
  ASSERT_TRUE(c.next());
  ASSERT_EQ(c.attribute().content.size(), 3800u);
  EXPECT_TRUE(std::all_of(c.attribute().content.begin(), c.attribute().content.end(),
                          [](std::byte b) { return b == std::byte{0x5A}; }));
  // After load, the last word of each sector no longer holds the sequence number 0x42, because the
  // saved words were put back.
  for (size_t i = 1; i <= 8; ++i) EXPECT_NE(get(std::vector<std::byte>(c.bytes().begin(), c.bytes().end()), 512 * i - 2, 2), 0x42u);
}

TEST(NtfsRecord, OneMessagePerMismatchingFixupAndTheRecordStillParses) {
  RecordSpec s;
  s.size = 4096;
  s.attributes = {resident(0x80, std::vector<std::byte>(3800, std::byte{0x11}))};
  auto bytes = record(s);
  // Changing the last word of a sector makes it differ from the sequence number, as a torn write
  // would.
  put(bytes, 512 * 2 - 2, 0x1234, 2);  // sectors 2 and 5 torn
  put(bytes, 512 * 5 - 2, 0x5678, 2);
  LogCapture log;
  MftRecordCursor c;
  ASSERT_TRUE(c.load(bytes, 9));
  // Both mismatches are logged with the sector index and the value found, yet load still returns
  // true and the attribute spans all the damaged sectors.
  EXPECT_EQ(log.count("Fixup"), 2u);
  EXPECT_EQ(log.count("[FileId: 9] Fixup 2 is 0x1234, but should be 0x42"), 1u);
  EXPECT_EQ(log.count("[FileId: 9] Fixup 5 is 0x5678, but should be 0x42"), 1u);
  ASSERT_TRUE(c.next());
  EXPECT_EQ(c.attribute().content.size(), 3800u);
}

TEST(NtfsRecord, FixupsPastTheAllocatedSizeAreOutOfBounds) {
  RecordSpec s;
  s.attributes = {resident(0x10, standard_information(5, 0))};
  auto bytes = record(s);
  // Offset 28 is the allocated size. Shrinking it to 512 leaves the second sector's fixup word
  // outside, which logs one message without failing the load.
  put(bytes, 28, 512, 4);  // allocated size: the second fixup's word lies past it
  LogCapture log;
  MftRecordCursor c;
  ASSERT_TRUE(c.load(bytes, 4));
  EXPECT_EQ(log.count("[FileId: 4] Fixup out of bounds"), 1u);
}

TEST(NtfsRecord, HeaderChecksRefuse) {
  RecordSpec s;
  s.attributes = {resident(0x10, standard_information(5, 0))};
  const auto good = record(s);
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    size_t width;
    RecordFault fault;
  };
  const Case cases[] = {
      {"magic", 0, 0x44414142, 4, RecordFault::NoMagic},
      {"array past the buffer", 6, 600, 2, RecordFault::HeaderOutOfBounds},
      {"first attribute past the used size", 20, 0x3F0, 2, RecordFault::NoAttributes},
  };
  for (const Case& c : cases) {
    auto b = good;
    put(b, c.at, c.value, c.width);
    MftRecordCursor cur;
    // The three faults are a replaced magic, an array count at offset 6 of 600 words (1200 bytes,
    // past the buffer) and a first-attribute offset at 20 that lies past the used size. Each makes
    // load fail with its own fault code.
    EXPECT_FALSE(cur.load(b, 1)) << c.what;
    EXPECT_EQ(cur.fault(), c.fault) << c.what;
  }
  MftRecordCursor cur;
  // 41 bytes is too short to hold the record header, so the buffer is refused before any other
  // check.
  EXPECT_FALSE(cur.load(std::span(good).first(41), 1));
  EXPECT_EQ(cur.fault(), RecordFault::TooShort);
}

TEST(NtfsAttributeWalk, ShrinksAnAttributeThatRunsPastTheUsedSize) {
  RecordSpec s;
  s.attributes = {resident(0x10, standard_information(5, 0)), resident(0x80, std::vector<std::byte>(100, std::byte{7}))};
  auto bytes = record(s);
  // The first attribute starts at 0x38. Standard information takes 96 bytes there: a 24-byte
  // header plus a 72-byte value.
  const size_t second = 0x38 + 96;  // the data attribute
  ASSERT_EQ(get(bytes, second, 4), 0x80u);
  put(bytes, second + 4, 0x300, 4);  // claims 0x300 bytes; 0x88 remain before the used size
  LogCapture log;
  MftRecordCursor c;
  ASSERT_TRUE(c.load(bytes, 12));
  ASSERT_TRUE(c.next());
  ASSERT_TRUE(c.next());
  EXPECT_EQ(log.count("[FileId: 12] Claimed attribute size 0x300 was shrunk to 0x88"), 1u);
  // The bytes are cut to the 0x88 that fit before the used size. The 100-byte value still fits,
  // since 24 + 100 ≤ 0x88.
  EXPECT_EQ(c.attribute().bytes.size(), 0x88u);
  EXPECT_EQ(c.attribute().content.size(), 100u);
  EXPECT_FALSE(c.next());
}

TEST(NtfsAttributeWalk, NonResidentUnder72UsableBytesStopsTheWalk) {
  RecordSpec s;
  std::vector<std::byte> runs = {std::byte{0x11}, std::byte{1}, std::byte{0x20}};
  s.attributes = {resident(0x10, standard_information(5, 0)), non_resident(0x80, runs, 512, 0, 512)};
  auto bytes = record(s);
  const size_t second = 0x38 + 96;
  // Only 64 bytes of the 72-byte non-resident attribute remain before the used size. The walk ends
  // there without shrinking it.
  put(bytes, 24, second + 64, 4);  // used size leaves 64 bytes of the 72-byte attribute
  LogCapture log;
  MftRecordCursor c;
  ASSERT_TRUE(c.load(bytes, 13));
  ASSERT_TRUE(c.next());
  EXPECT_FALSE(c.next());
  EXPECT_EQ(log.count("shrunk"), 0u);
  // With 72 usable bytes it is shrunk and yielded.
  put(bytes, 24, second + 72, 4);
  // The claimed length of 80 (0x50) exceeds the 72 usable bytes, so the attribute is shrunk to
  // 0x48. Its content is the 8 bytes left after the non-resident header.
  put(bytes, second + 4, 80, 4);
  // Reloading the same cursor resets the walk to the first attribute.
  ASSERT_TRUE(c.load(bytes, 13));
  ASSERT_TRUE(c.next());
  ASSERT_TRUE(c.next());
  EXPECT_TRUE(c.attribute().non_resident);
  EXPECT_EQ(c.attribute().content.size(), 8u);
  EXPECT_EQ(log.count("[FileId: 13] Claimed attribute size 0x50 was shrunk to 0x48"), 1u);
}

TEST(NtfsAttributeWalk, ClampsNamesAndValuesIntoTheAttribute) {
  RecordSpec s;
  s.attributes = {resident(0x80, std::vector<std::byte>(16, std::byte{1}), u"ads", 3)};
  auto bytes = record(s);
  // Offset 9 is the name length and offset 16 the value length. Both are set far past the
  // attribute, and both end up clamped to the attribute's own bytes.
  put(bytes, 0x38 + 9, 200, 1);      // name length far past the attribute
  put(bytes, 0x38 + 16, 5000, 4);    // value length far past it
  MftRecordCursor c;
  ASSERT_TRUE(c.load(bytes, 2));
  ASSERT_TRUE(c.next());
  const auto& a = c.attribute();
  EXPECT_LE(a.name.data() + a.name.size(), a.bytes.data() + a.bytes.size());
  EXPECT_EQ(a.content.data() + a.content.size(), a.bytes.data() + a.bytes.size());
  EXPECT_EQ(a.id, 3u);
}

}  // namespace
}  // namespace quorvan::ntfs
