// The byte-level pieces of the FAT reader: boot-sector recognition, the FAT block analysis, the folder
// block score and DOS times.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs/fat/fat_block_analysis.h"
#include "fs/fat/fat_parameters.h"
#include "fs/fat/fat_time.h"
#include "fs/fat/fat_test_util.h"

namespace quorvan::fat::testing {
namespace {

// A FAT12/16 boot sector: 512-byte sectors, 4 per cluster, 1 reserved, 512 root entries, 2 FATs of
// `fat_sectors`, 102400 sectors, 0x29 at 38 and "FAT" at 54.
std::vector<std::byte> boot_sector(uint16_t fat_sectors) {
  // The fields are little-endian at the usual boot-sector offsets. The 16-bit total at 19 is zero,
  // so the 32-bit total at 32 gives the volume its 102400 sectors.
  std::vector<std::byte> b(512);
  std::memcpy(b.data() + 3, "MSWIN4.1", 8);
  put16(b, 11, 512);
  b[13] = std::byte{4};
  put16(b, 14, 1);
  b[16] = std::byte{2};
  put16(b, 17, 512);
  put16(b, 19, 0);
  put32(b, 32, 102400);
  // Only the FAT size differs between cases. With it changes the bits-per-entry estimate that
  // decides the FAT width.
  put16(b, 22, fat_sectors);
  b[38] = std::byte{0x29};
  std::memcpy(b.data() + 54, "FAT     ", 8);
  return b;
}

TEST(FatRecognizeTest, BitsPerEntryEstimateChoosesTheWidth) {
  // Each case pairs a FAT size with the estimate recognize_detailed must report and the width it
  // must accept. At 200 sectors the estimate is 32 bits, which this FAT12/16 layout rejects with
  // EntryWidth.
  const struct {
    uint16_t fat_sectors;
    int64_t estimate;
    uint32_t width;  // 0: rejected
  } cases[] = {{100, 16, 16}, {75, 12, 12}, {200, 32, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fat_sectors);
    // recognize_detailed fills bits_per_entry even when it rejects the sector, so the estimate can
    // be checked in every case.
    const Recognition r = recognize_detailed(boot_sector(c.fat_sectors), false);
    EXPECT_EQ(r.bits_per_entry, c.estimate);
    ASSERT_EQ(r.parameters.has_value(), c.width != 0);
    if (!r.parameters) {
      EXPECT_EQ(r.reason, RejectReason::EntryWidth);
      continue;
    }
    const FatParameters& p = *r.parameters;
    EXPECT_EQ(p.fat_bits.get(), c.width);
    EXPECT_EQ(p.cluster_size.get(), 2048u);
    EXPECT_EQ(p.first_fat_offset.get(), 512);
    EXPECT_EQ(p.fat_size.get(), c.fat_sectors * 512);
    // The root folder follows the reserved sector and both FAT copies: with 100 FAT sectors that
    // is 512 + 2 * 51200 = 102912.
    EXPECT_EQ(p.root.get(), 512u + 2u * c.fat_sectors * 512u);
    EXPECT_EQ(p.root_length.get(), 512u * 32u);
    // Cluster numbering starts at 2, so cluster 0 sits two clusters before the data area that
    // follows the 16 KiB root: 102912 + 16384 - 4096 = 115200 for 100 FAT sectors.
    EXPECT_EQ(p.cluster0_offset.get(), static_cast<int64_t>(p.root.get() + 512 * 32) - 2 * 2048);
    EXPECT_EQ(p.active_copy.get(), active_copy::kAuto);
    EXPECT_EQ(p.volume_size.get(), 102400 * 512);
  }
}

TEST(FatRecognizeTest, RejectionsAndModes) {
  std::vector<std::byte> ntfs = boot_sector(100);
  std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
  EXPECT_EQ(recognize_detailed(ntfs, false).reason, RejectReason::NtfsOem);

  // No extended boot record: normal mode gives the geometry the benefit of the doubt, strict mode not.
  std::vector<std::byte> old = boot_sector(100);
  // Clearing both the 0x29 signature and the type string leaves no sign of an extended boot
  // record.
  old[38] = std::byte{0};
  std::memset(old.data() + 54, 0, 8);
  EXPECT_TRUE(recognize(old, false).has_value());
  EXPECT_FALSE(recognize(old, true).has_value());

  // One sign only: normal mode accepts, strict mode wants two.
  std::vector<std::byte> one = boot_sector(100);
  // Only the signature is cleared; the "FAT" type string at 54 stays as the single sign.
  one[38] = std::byte{0};
  EXPECT_TRUE(recognize(one, false).has_value());
  EXPECT_FALSE(recognize(one, true).has_value());

  std::vector<std::byte> odd = boot_sector(100);
  // A sector size of 500 is refused, and the reason names the sector size rather than the width.
  put16(odd, 11, 500);
  EXPECT_EQ(recognize_detailed(odd, false).reason, RejectReason::BadSectorSize);
  // 89 bytes are reported as TooShort even though the sector size inside them is also bad.
  EXPECT_EQ(recognize_detailed(std::span(odd).first(89), false).reason, RejectReason::TooShort);

  // FAT32 evidence outweighs FAT12/16 evidence.
  std::vector<std::byte> f32(512);
  // FAT32 layout: 8 sectors of 512 per cluster and 32 reserved sectors. The root-entry count and
  // 16-bit FAT size are left zero, the 32-bit FAT size sits at 36 and the root cluster at 44.
  put16(f32, 11, 512);
  f32[13] = std::byte{8};
  put16(f32, 14, 32);
  f32[16] = std::byte{2};
  put32(f32, 32, 1048576);
  put32(f32, 36, 1024);  // 1024 sectors x 128 entries = 131072 clusters of 4 KiB: 32 bits per cluster
  put32(f32, 44, 2);
  f32[66] = std::byte{0x29};
  std::memcpy(f32.data() + 82, "FAT32   ", 8);
  const auto p = recognize(f32, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fat_bits.get(), 32u);
  // For FAT32, root holds the root folder's cluster number, 2, and root_length is 0 because there
  // is no fixed root area.
  EXPECT_EQ(p->root.get(), 2u);
  EXPECT_EQ(p->root_length.get(), 0u);
  // 16384 bytes of reserved sectors plus two 512 KiB FATs, less two 4 KiB clusters: 1056768.
  EXPECT_EQ(p->cluster0_offset.get(), 32 * 512 + 2 * 1024 * 512 - 2 * 4096);
}

// Entry i holds first_value + i, so each entry links to the next cluster as in one contiguous
// chain. A width of 12 leaves the block all zeros.
std::vector<std::byte> fat_block(uint32_t width, uint32_t first_value, size_t entries) {
  std::vector<std::byte> b(entries * width / 8);
  for (size_t i = 0; i < entries; ++i) {
    const auto v = static_cast<uint32_t>(first_value + i);
    if (width == 32) put32(b, i * 4, v);
    if (width == 16) put16(b, i * 2, static_cast<uint16_t>(v));
  }
  return b;
}

TEST(FatBootLabelTest, LabelOfTheExtendedRecord) {
  // Only what the label needs is set: the signature at 38 or 66 and the 11-byte label at 43 or 71.
  const auto sector = [](bool fat32, uint8_t signature, const char* label) {
    std::vector<std::byte> s(512);
    if (!fat32) s[22] = std::byte{9};  // a 16-bit FAT size: the FAT12/16 layout
    s[fat32 ? 66 : 38] = std::byte{signature};
    std::memcpy(s.data() + (fat32 ? 71 : 43), label, 11);
    return s;
  };
  // Trailing spaces of the 11-byte field are dropped from the label.
  EXPECT_EQ(fat::boot_sector_label(sector(false, 0x29, "QVFLOPPY   ")), "QVFLOPPY");
  EXPECT_EQ(fat::boot_sector_label(sector(true, 0x29, "BIG DATA   ")), "BIG DATA");
  // "NO NAME" yields an empty label, the same as no label at all.
  EXPECT_EQ(fat::boot_sector_label(sector(true, 0x29, "NO NAME    ")), "");
  EXPECT_EQ(fat::boot_sector_label(sector(false, 0x28, "QVFLOPPY   ")), "");  // no extended record
  EXPECT_EQ(fat::boot_sector_label(std::vector<std::byte>(60)), "");         // short
}

TEST(FatBlockAnalysisTest, FindsWidthAndBase) {
  const auto a16 = analyze_fat_block(fat_block(16, 101, 256));
  ASSERT_TRUE(a16);
  EXPECT_EQ(a16->width, 16u);
  // Entry 0 holds 101, the link to cluster 101, so the block's first entry belongs to cluster 100.
  EXPECT_EQ(a16->base_cluster, 100);
  const auto a32 = analyze_fat_block(fat_block(32, 5001, 128));
  ASSERT_TRUE(a32);
  EXPECT_EQ(a32->width, 32u);
  EXPECT_EQ(a32->base_cluster, 5000);
  // All 128 entries of the 32-bit block continue the chain, and the quality equals that count.
  EXPECT_EQ(a32->quality, 128u);
  // Zeros (free clusters) and a block of one repeated value are no FAT.
  EXPECT_FALSE(analyze_fat_block(std::vector<std::byte>(512)));
  EXPECT_FALSE(analyze_fat_block(std::vector<std::byte>(512, std::byte{0x41})));
  // An empty block yields no analysis.
  EXPECT_FALSE(analyze_fat_block({}));
}

void put_short(std::vector<std::byte>& b, size_t off, const char* name11, uint8_t attr, uint16_t cluster,
               uint32_t size) {
  std::memcpy(b.data() + off, name11, 11);
  b[off + 11] = static_cast<std::byte>(attr);
  put16(b, off + 22, 0x6000);  // 12:00:00
  put16(b, off + 24, 0x3C21);  // 2010-01-01
  put16(b, off + 26, cluster);
  put32(b, off + 28, size);
}

TEST(FolderBlockScoreTest, ScoresFolderStartsAboveForeignData) {
  std::vector<std::byte> first(512);
  put_short(first, 0, ".          ", 0x10, 5, 0);
  put_short(first, 32, "..         ", 0x10, 0, 0);
  put_short(first, 64, "README  TXT", 0x20, 6, 100);
  put_short(first, 96, "NOTES   TXT", 0x20, 7, 100);
  FolderBlockCounts c;
  // The block starts with "." and ".." at offset 0, and its names have no bad characters, giving a
  // score of 300.
  const int32_t score = score_folder_block(first, false, 1000, c);
  EXPECT_EQ(c.dot_entries, 2u);
  EXPECT_EQ(c.first_dot_offset, 0);
  EXPECT_EQ(c.bad_chars, 0u);
  EXPECT_EQ(score, 300);

  std::vector<std::byte> later(512);
  put_short(later, 0, "README  TXT", 0x20, 6, 100);
  put_short(later, 32, "BAD*NAMETXT", 0xC8, 5000, 100);  // bad char, attribute and cluster; date fine
  // The four penalties are each halved with integer division: -(75 + 57 + 50 + 71) = -253. The
  // counts in c are refilled for this block.
  EXPECT_EQ(score_folder_block(later, false, 1000, c), -(150 / 2) - (115 / 2) - (100 / 2) - (143 / 2));
  // An all-zero block and an empty one both score -300. This overload takes no counts.
  EXPECT_EQ(score_folder_block(std::vector<std::byte>(4096), false, 1000), -300);
  EXPECT_EQ(score_folder_block({}, false, 1000), -300);
}

TEST(DosTimeTest, InvalidFieldsGiveZero) {
  const struct {
    uint16_t date, time;
    bool valid;
  } cases[] = {
      {0x3C22, 0x0801, true},   // 2010-01-02 01:00:02
      {0x3C20, 0, false},       // day 0
      {0x3C02, 0, false},       // month 0
      {0x3DA1, 0, false},       // month 13
      {0x2C5E, 0, false},       // 2002-02-30
      {0x305D, 0, true},        // 2004-02-29 (leap year)
      {0x3C21, 0x001E, false},  // 30 two-second units
      {0x3C21, 0x0780, false},  // minute 60
      {0x3C21, 0xC000, false},  // hour 24
  };
  // A zero result marks the fields as invalid. Every valid date and time in the table converts to
  // a nonzero count.
  for (const auto& c : cases) EXPECT_EQ(dos_time_to_local(c.date, c.time) != 0, c.valid) << std::hex << c.date << " " << c.time;
  // 2010-01-02 01:00:02 in 100 ns units since 1601.
  EXPECT_EQ(dos_time_to_local(0x3C22, 0x0801), (uint64_t{1262394002} + 11644473600ull) * 10000000ull);
}

}  // namespace
}  // namespace quorvan::fat::testing
