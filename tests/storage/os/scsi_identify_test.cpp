#include "storage/os/scsi_identify.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace quorvan {
namespace {

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// A standard INQUIRY answer of `total` bytes with the additional length saying `total - 5`.
std::vector<std::byte> inquiry_answer(uint8_t byte0, bool removable, std::string_view vendor8,
                                      std::string_view product16, std::string_view revision4, size_t total = 36) {
  std::vector<std::byte> a(std::max<size_t>(total, 36));
  a[0] = std::byte{byte0};
  a[1] = std::byte{static_cast<uint8_t>(removable ? 0x80 : 0)};
  a[2] = std::byte{0x05};
  a[4] = std::byte{static_cast<uint8_t>(total - 5)};
  std::memcpy(a.data() + 8, vendor8.data(), std::min<size_t>(8, vendor8.size()));
  std::memcpy(a.data() + 16, product16.data(), std::min<size_t>(16, product16.size()));
  std::memcpy(a.data() + 32, revision4.data(), std::min<size_t>(4, revision4.size()));
  a.resize(total);
  return a;
}

// IDENTIFY DEVICE data built word by word; text fields are stored the way drives store them: the two
// characters of each word swapped.
class IdentifyBuilder {
 public:
  IdentifyBuilder() { data_.fill(std::byte{0}); }
  IdentifyBuilder& word(size_t w, uint16_t v) {
    data_[2 * w] = std::byte{static_cast<uint8_t>(v)};
    data_[2 * w + 1] = std::byte{static_cast<uint8_t>(v >> 8)};
    return *this;
  }
  IdentifyBuilder& text(size_t first_word, size_t words, std::string_view s) {
    std::string padded(s);
    padded.resize(2 * words, ' ');
    for (size_t i = 0; i < words; ++i)
      word(first_word + i,
           static_cast<uint16_t>((static_cast<uint8_t>(padded[2 * i]) << 8) | static_cast<uint8_t>(padded[2 * i + 1])));
    return *this;
  }
  // Signature 0xA5 and the checksum byte that makes all 512 bytes sum to zero.
  IdentifyBuilder& seal() {
    data_[510] = std::byte{0xA5};
    data_[511] = std::byte{0};
    uint8_t sum = 0;
    for (std::byte b : data_) sum = static_cast<uint8_t>(sum + std::to_integer<uint8_t>(b));
    data_[511] = std::byte{static_cast<uint8_t>(-sum)};
    return *this;
  }
  std::array<std::byte, 512>& data() { return data_; }

 private:
  std::array<std::byte, 512> data_{};
};

IdentifyBuilder typical_disk() {
  IdentifyBuilder b;
  b.word(0, 0x0040)
      .word(1, 16383)
      .word(3, 16)
      .word(6, 63)
      .text(10, 10, "     WD-WCC4E1234567")
      .text(23, 4, "80.00A80")
      .text(27, 20, "WDC WD10EZEX-08WN4A0                    ")
      .word(49, 0x0200)  // LBA
      .word(60, 0xFFFF)
      .word(61, 0x0FFF)  // LBA28 count 0x0FFFFFFF
      .word(83, 0x4400)  // valid, 48-bit
      .word(100, 0x6DB0)
      .word(101, 0x7470)  // 0x74706DB0 = 1953525168 sectors
      .word(102, 0)
      .word(103, 0);
  return b;
}

TEST(DeviceTextTest, BlanksAreCollapsedAndControlCharactersTakenAsBlanks) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  ST3500418AS  ", "ST3500418AS"},
      {"WDC   WD10EZEX\t-08", "WDC WD10EZEX -08"},
      {std::string_view("SAMSUNG\0\0\0", 10), "SAMSUNG"},
      {"", ""},
      {"    ", ""},
      {"A\x01"
       "B",
       "A B"},
      {"caf\xC3\xA9", "caf??"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_blanks(c.in), c.out) << c.in;
}

TEST(DeviceTextTest, AtaTextSwapsEachBytePair) {
  EXPECT_EQ(ata_text(bytes_of("DW CDW01ZEXE")), "WDC WD10EZEX");
  EXPECT_EQ(ata_text(bytes_of("1234567")), "214365");  // the odd last byte has no partner
  EXPECT_EQ(ata_text({}), "");
}

TEST(InquiryTest, StandardAnswerGivesTheDeviceTexts) {
  const auto a = inquiry_answer(0x00, false, "ATA     ", "ST3500418AS     ", "CC38");
  const auto d = parse_inquiry(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->device_type, 0);
  EXPECT_FALSE(d->removable);
  EXPECT_EQ(d->vendor, "ATA");
  EXPECT_EQ(d->product, "ST3500418AS");
  EXPECT_EQ(d->revision, "CC38");

  const auto cd = parse_inquiry(inquiry_answer(0x05, true, "HL-DT-ST", "DVDRAM GH24NSD1 ", "LG00"));
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->device_type, 5);
  EXPECT_TRUE(cd->removable);
  EXPECT_EQ(cd->product, "DVDRAM GH24NSD1");
}

TEST(InquiryTest, LengthsAreClampedToTheAnswer) {
  // The additional length says 31 more bytes, but only 20 came: the product is cut, the revision empty.
  auto a = inquiry_answer(0x00, false, "VENDORXX", "PRODUCT-NAME-16C", "REV1");
  a.resize(20);
  auto d = parse_inquiry(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->vendor, "VENDORXX");
  EXPECT_EQ(d->product, "PROD");
  EXPECT_EQ(d->revision, "");

  // A full buffer whose additional length says the answer ends after the vendor.
  a = inquiry_answer(0x00, false, "VENDORXX", "PRODUCT-NAME-16C", "REV1");
  a[4] = std::byte{11};
  d = parse_inquiry(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->vendor, "VENDORXX");
  EXPECT_EQ(d->product, "");

  EXPECT_FALSE(parse_inquiry(std::span<const std::byte>(a).first(4)));
  // Peripheral qualifier 3: nothing at this unit.
  EXPECT_FALSE(parse_inquiry(inquiry_answer(0x7F, false, "X", "Y", "Z")));
}

TEST(UnitSerialTest, PageLengthIsClampedAndOtherPagesRefused) {
  std::vector<std::byte> page = bytes_of(std::string("\x00\x80\x00\x0C", 4) + "  S2R5NX0H6  ");
  EXPECT_EQ(parse_unit_serial_number(page).value_or("?"), "S2R5NX0H6");
  page[3] = std::byte{0xFF};  // says 255 bytes; only 13 are there
  EXPECT_EQ(parse_unit_serial_number(page).value_or("?"), "S2R5NX0H6");
  page[1] = std::byte{0x83};
  EXPECT_FALSE(parse_unit_serial_number(page));
  EXPECT_FALSE(parse_unit_serial_number(bytes_of(std::string("\x00\x80\x00\x04    ", 8))));  // blank serial
  EXPECT_FALSE(parse_unit_serial_number(bytes_of(std::string("\x00\x80\x00", 3))));
}

TEST(AtaIdentifyTest, TypicalDiskWithSwappedTexts) {
  auto b = typical_disk();
  b.seal();
  const auto id = parse_ata_identify(b.data());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->model, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(id->firmware, "80.00A80");
  EXPECT_EQ(id->serial, "WD-WCC4E1234567");
  EXPECT_EQ(id->cylinders, 16383u);
  EXPECT_EQ(id->heads, 16u);
  EXPECT_EQ(id->sectors_per_track, 63u);
  EXPECT_TRUE(id->lba48);
  EXPECT_EQ(id->total_sectors, 1953525168u);
  EXPECT_EQ(id->logical_sector_size, 512u);
}

TEST(AtaIdentifyTest, CapacityFallsBackFromLba48ToLba28ToChs) {
  auto b = typical_disk();
  b.word(83, 0x4000);  // valid word, no 48-bit addressing
  auto id = parse_ata_identify(b.data());
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->lba48);
  EXPECT_EQ(id->total_sectors, 0x0FFFFFFFu);

  b.word(83, 0x0400);  // bit 10 set but the word is not marked valid: ignored
  b.word(49, 0);       // no LBA either
  id = parse_ata_identify(b.data());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->total_sectors, 16383u * 16 * 63);
}

TEST(AtaIdentifyTest, LongLogicalSectors) {
  auto b = typical_disk();
  b.word(106, 0x5000).word(117, 2048).word(118, 0);  // 2048 words: 4096-byte sectors
  auto id = parse_ata_identify(b.data());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->logical_sector_size, 4096u);
  b.word(118, 0x10);  // absurd size: kept at 512
  id = parse_ata_identify(b.data());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->logical_sector_size, 512u);
}

TEST(AtaIdentifyTest, RefusedData) {
  {
    auto b = typical_disk();
    b.seal();
    b.data()[100] ^= std::byte{1};  // checksum no longer matches
    EXPECT_FALSE(parse_ata_identify(b.data()));
  }
  {
    auto b = typical_disk();
    b.word(0, 0x85C0);  // ATAPI
    EXPECT_FALSE(parse_ata_identify(b.data()));
  }
  {
    auto b = typical_disk();
    b.text(27, 20, "");  // no model
    EXPECT_FALSE(parse_ata_identify(b.data()));
  }
  auto b = typical_disk();
  EXPECT_FALSE(parse_ata_identify(std::span<const std::byte>(b.data()).first(511)));
  // Without the signature no checksum is asked for.
  EXPECT_TRUE(parse_ata_identify(b.data()));
}

TEST(AtaIdentifyTest, InventedGeometryIsNotUsed) {
  auto b = typical_disk();
  b.word(3, 255);  // beyond the 16 heads ATA allows
  const auto id = parse_ata_identify(b.data());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->cylinders, 0u);
  EXPECT_EQ(id->heads, 0u);
  EXPECT_EQ(id->sectors_per_track, 0u);
  EXPECT_TRUE(id->lba48);  // the capacity does not depend on it
}

}  // namespace
}  // namespace quorvan
