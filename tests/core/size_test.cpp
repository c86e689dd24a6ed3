#include "core/size.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

namespace quorvan {
namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = KiB * KiB;
constexpr uint64_t GiB = MiB * KiB;
constexpr uint64_t EiB = GiB * MiB;  // the parser's "eb": 1024^5

struct ParseCase {
  std::string text;
  uint32_t sector_size;
  bool decimal_default;
  std::optional<uint64_t> expected;
};

TEST(ParseSizeTest, Forms) {
  const std::vector<ParseCase> cases = {
      // Hexadecimal: suffix, letter case, and the hexadecimal branch winning over decimal_default.
      {"7e00h", 0, false, 0x7E00},
      {"7E00", 0, false, 0x7E00},
      {"7e00", 0, false, 0x7E00},
      {"7E00H", 0, false, 0x7E00},
      {"7e00 hex", 0, false, 0x7E00},
      {"7e00", 0, true, 0x7E00},
      {"ab", 0, false, 0xAB},
      {"ffffffffffffffff", 0, false, UINT64_MAX},
      // Plain digits: hexadecimal unless decimal_default; a unit makes them decimal.
      {"100", 0, false, 0x100},
      {"100", 0, true, 100},
      {"\t 100", 0, false, 0x100},
      {"100 b", 0, false, 100},
      {"100B", 0, false, 100},
      {"1b", 0, false, 1},  // the unit branch comes first, so not 0x1B
      {"  2 mb", 0, false, 2 * MiB},
      {"1 KB", 0, false, KiB},
      {"3gb", 0, false, 3 * GiB},
      {"1 eb", 0, false, EiB},
      // Fractions: kept to 1/1024 of the unit, dropped without a unit and for bytes.
      {"1.5 kb", 0, false, 1536},
      {"1.25 gb", 0, false, GiB + 256 * MiB},
      {"0.001 mb", 0, false, 1 * KiB},
      {"1.5", 0, false, 1},
      {"10.5", 0, false, 0x10},
      {"10.5", 0, true, 10},
      {"1.9 b", 0, false, 1},
      {"1. kb", 0, false, KiB},
      // Sectors: 512 unless given; fractions only for sectors of 1 KiB and more.
      {"1 s", 0, false, 512},
      {"1 s", 2048, false, 2048},
      {"2 sec", 0, false, 1024},
      {"3 SECTOR", 4096, false, 3 * 4096},
      {"1.5 s", 512, false, 512},
      {"1.5 s", 1024, false, 1536},
      {"1.5 s", 2048, false, 3072},
      // Rejected.
      {"", 0, false, std::nullopt},
      {"   ", 0, false, std::nullopt},
      {"h", 0, false, std::nullopt},
      {"1,000", 0, false, std::nullopt},
      {"1,0h", 0, false, std::nullopt},
      {"0x100", 0, false, std::nullopt},
      {"-1", 0, true, std::nullopt},
      {"1.5.5", 0, true, std::nullopt},
      {"1 tb", 0, false, std::nullopt},
      {"1 se", 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_size(c.text, c.sector_size, c.decimal_default), c.expected)
        << '"' << c.text << "\" sector " << c.sector_size << " decimal " << c.decimal_default;
  }
}

// The pattern's first branch is anchored only at the start and the second only at the end: blanks
// may lead decimal text but not hexadecimal text, and nothing may follow a unit.
TEST(ParseSizeTest, TopLevelAlternationDecidesBlanks) {
  EXPECT_EQ(parse_size(" 100 ", 0, true), 100u);
  EXPECT_EQ(parse_size(" 100 ", 0, false), 0x100u);
  EXPECT_EQ(parse_size("7e00h  ", 0, false), 0x7E00u);
  EXPECT_EQ(parse_size(" 7e00", 0, false), std::nullopt);
  EXPECT_EQ(parse_size(" 7e00h", 0, false), std::nullopt);
  EXPECT_EQ(parse_size("2 mb ", 0, false), std::nullopt);
  EXPECT_EQ(parse_size("1 s\t", 0, false), std::nullopt);
}

// Texts longer than any size are refused before the regular expression sees them, so that its
// backtracking stays cheap.
TEST(ParseSizeTest, LongTextsAreRefused) {
  EXPECT_EQ(parse_size(std::string(255, ' ') + "1"), 0x1u);
  EXPECT_EQ(parse_size(std::string(255, '1') + "x"), std::nullopt);
  EXPECT_EQ(parse_size(std::string(256, ' ') + "1"), std::nullopt);
  EXPECT_EQ(parse_size(std::string(100000, '1')), std::nullopt);
}

// Values that do not fit in 64 bits fail instead of wrapping round to a small size.
TEST(ParseSizeTest, OverflowFails) {
  EXPECT_EQ(parse_size("10000000000000000", 0, false), std::nullopt);  // 17 hex digits
  EXPECT_EQ(parse_size("18446744073709551615 b"), UINT64_MAX);
  EXPECT_EQ(parse_size("18446744073709551616 b"), std::nullopt);
  EXPECT_EQ(parse_size("16384 eb"), std::nullopt);                        // exactly 2^64
  EXPECT_EQ(parse_size("16383.9999 eb"), UINT64_MAX - (1ull << 40) + 1);  // largest with a fraction
  EXPECT_EQ(parse_size("36028797018963968 s"), std::nullopt);             // 2^55 sectors of 512
}

// Fractions are exact however many digits they have (10^64 would wrap a 64-bit divisor to zero).
TEST(ParseSizeTest, LongFractions) {
  EXPECT_EQ(parse_size("1.5" + std::string(80, '0') + " kb"), 1536u);
  EXPECT_EQ(parse_size("1." + std::string(200, '9') + " kb"), 2047u);
  EXPECT_EQ(parse_size("2.1234567890123456789 gb"), 2 * GiB + 126 * MiB);
}

TEST(FormatSizeTest, Boundaries) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1025, "1.0 KB"},
      {1536, "1.5 KB"},
      {2048, "2 KB"},
      {-1, "-1 B"},
      {-1023, "-1023 B"},
      {-1024, "-1 KB"},
      {static_cast<int64_t>(3 * MiB / 2), "1.5 MB"},
      {static_cast<int64_t>(3 * GiB), "3 GB"},
      {static_cast<int64_t>(GiB * KiB), "1 TB"},
      {static_cast<int64_t>(EiB), "1 EB"},
      {static_cast<int64_t>(EiB * KiB), "1024 EB"},
      {INT64_MAX, "8192 EB"},
      {INT64_MIN, "-8192 EB"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_size(value), text) << value;
}

TEST(FormatSizeTest, BufferTruncatesTheUnit) {
  char16_t buffer[8];
  EXPECT_TRUE(format_size(1536, buffer, 7));
  EXPECT_EQ(std::u16string(buffer), u"1.5 KB");
  EXPECT_TRUE(format_size(1536, buffer, 5));
  EXPECT_EQ(std::u16string(buffer), u"1.5 ");
  EXPECT_TRUE(format_size(1536, buffer, 2));
  EXPECT_EQ(std::u16string(buffer), u"1");
  buffer[0] = u'x';
  EXPECT_FALSE(format_size(1536, buffer, 1));
  EXPECT_EQ(buffer[0], u'x');
}

TEST(NumberTest, FormatAndParse) {
  EXPECT_EQ(format_number(0, 16), "0");
  EXPECT_EQ(format_number(0x7E00, 16), "7E00");
  EXPECT_EQ(format_number(UINT64_MAX, 16), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(format_number(UINT64_MAX, 10), "-1");
  EXPECT_EQ(format_number(1ull << 63, 10), "-9223372036854775808");
  EXPECT_EQ(format_number(35, 36), "Z");
  EXPECT_EQ(format_number(5, 2), "101");
  EXPECT_EQ(format_number(5, 1), "");

  const std::vector<std::tuple<std::string, unsigned, std::optional<uint64_t>>> cases = {
      {"  ff \t", 16, 0xFF},
      {"FF", 16, 0xFF},
      {"+7", 10, 7},
      {"-1", 10, UINT64_MAX},
      {"-9223372036854775808", 10, 1ull << 63},
      {"18446744073709551615", 10, UINT64_MAX},
      {"z", 36, 35},
      {"-9223372036854775809", 10, std::nullopt},
      {"18446744073709551616", 10, std::nullopt},
      {"-7", 16, std::nullopt},  // signs only in base 10
      {"+-7", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"  ", 16, std::nullopt},
      {"-", 10, std::nullopt},  // a sign alone is no number
      {"12x", 10, std::nullopt},
      {"1 2", 10, std::nullopt},
      {"2", 2, std::nullopt},
      {"1", 1, std::nullopt},
  };
  for (const auto& [text, base, expected] : cases)
    EXPECT_EQ(parse_number(text, base), expected) << '"' << text << "\" base " << base;

  for (uint64_t v :
       std::initializer_list<uint64_t>{0, 1, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, UINT64_MAX, 1234567890123})
    for (unsigned base : {2u, 8u, 10u, 16u, 36u}) EXPECT_EQ(parse_number(format_number(v, base), base), v);
}

TEST(SizeFieldTest, ReadChecksTextAndRange) {
  EXPECT_EQ(read_size_field("100", 0, 0x200).value, 0x100u);
  EXPECT_EQ(read_size_field("100", 0, 0x200).error, "");

  const auto bad = read_size_field("1 tb");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, "Please enter an integer.");

  const auto big = read_size_field("1 kb", 0x10, 0x200);
  EXPECT_FALSE(big.ok());
  EXPECT_EQ(big.error, "Please enter an integer between 10 and 200.");
  EXPECT_EQ(read_size_field("1 kb", 16, 512, 10).error, "Please enter an integer between 16 and 512.");
  EXPECT_EQ(read_size_field("f", 0x10, 0x200).error, "Please enter an integer between 10 and 200.");
}

// A field written and read back unchanged keeps its value: size text is shown only when it reads
// back exactly, otherwise hexadecimal.
TEST(SizeFieldTest, WriteReadsBack) {
  EXPECT_EQ(write_size_field(1536, true), "1.5 KB");
  EXPECT_EQ(write_size_field(1536, false), "600");
  EXPECT_EQ(write_size_field(0, true), "0");
  EXPECT_EQ(write_size_field(EiB, true), "1 EB");
  EXPECT_EQ(write_size_field(1025, true), "401");                     // "1.0 KB" would read back as 1024
  EXPECT_EQ(write_size_field(GiB * KiB, true), "10000000000");        // "1 TB" is not accepted as input
  EXPECT_EQ(write_size_field(UINT64_MAX, true), "FFFFFFFFFFFFFFFF");  // would show as "-1 B"
  EXPECT_EQ(write_size_field(0x313B, false), "313Bh");                // "313B" is 313 bytes
  EXPECT_EQ(write_size_field(0x12EB, false), "12EBh");                // "12EB" is 12 * 1024^5
  EXPECT_EQ(write_size_field(0xAB, false), "AB");
  for (uint64_t v : std::initializer_list<uint64_t>{0, 1, 1023, 1024, 1025, 1536, 0x1B, 0x313B, 3 * GiB, GiB * KiB + 1,
                                                    EiB * 3 / 2, UINT64_MAX})
    for (bool as_size : {true, false}) EXPECT_EQ(read_size_field(write_size_field(v, as_size)).value, v) << v;
}

}  // namespace
}  // namespace quorvan
