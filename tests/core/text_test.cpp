/*
 * Tests the text helpers: UTF-8 and UTF-16 conversion with replacement characters for malformed
 * input, cutting a string without splitting a character, code-page decoding and encoding with
 * their fallbacks, CRC-32, and the message catalogue built from messages.inc.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/crc32.h"
#include "core/messages.h"

namespace quorvan {
namespace {

// The span views the string's own storage, so it stays valid only while s lives; temporaries
// passed in last until the end of the full expression, which covers each use here.
std::span<const std::byte> bytes(const std::string& s) { return as_bytes(s); }

TEST(TextTest, Utf8AndUtf16RoundTrip) {
  const std::string samples[] = {"", "plain", "Grüße", "日本語", "\xF0\x9F\x98\x80 emoji"};
  for (const auto& s : samples) EXPECT_EQ(to_utf8(to_utf16(s)), s);
  // The emoji lies outside the 16-bit range, so it takes a surrogate pair: 2 units alone, 3 with
  // the leading "a".
  EXPECT_EQ(to_utf16("\xF0\x9F\x98\x80").size(), 2u);
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"), 3u);
}

TEST(TextTest, BrokenInputBecomesReplacementCharacters) {
  EXPECT_EQ(to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");  // lone surrogate
  EXPECT_EQ(to_utf16("\xC3"), u"\uFFFD");          // cut sequence
  EXPECT_EQ(to_utf16("\xC0\xAF"), u"\uFFFD");      // overlong
  EXPECT_EQ(to_utf16("\xED\xA0\x80"), u"\uFFFD");  // encoded surrogate
}

TEST(TextTest, CutNeverSplitsACharacter) {
  std::string s = "ab\xF0\x9F\x98\x80" "c";
  // "ab" uses 2 units and the emoji needs 2 more, making 4, which is over 3, so the emoji is
  // dropped whole; with a limit of 4 it fits and only "c" goes.
  cut_to_utf16_units(s, 3);
  EXPECT_EQ(s, "ab");
  s = "ab\xF0\x9F\x98\x80" "c";
  cut_to_utf16_units(s, 4);
  EXPECT_EQ(s, "ab\xF0\x9F\x98\x80");
}

TEST(TextTest, CodePages) {
  EXPECT_EQ(decode_codepage(bytes("\x80\x81\xE1"), 437), u"Çüß");
  EXPECT_EQ(decode_codepage(bytes("\xE9"), 1252), u"é");
  EXPECT_EQ(decode_codepage(bytes("caf\xC3\xA9"), 65001), u"café");
  EXPECT_EQ(decode_codepage(bytes("\xE9"), 999999), u"é");  // unknown code page: Latin-1
  EXPECT_EQ(encode_codepage(u"Çü", 437), "\x80\x81");
  EXPECT_EQ(encode_codepage(u"a日b", 437), "a?b");
  // A byte the code page does not define does not lose the rest of the name.
  const std::u16string s = decode_codepage(bytes("a\x81" "b"), 1252);
  EXPECT_EQ(s.front(), u'a');
  EXPECT_EQ(s.back(), u'b');
}

TEST(TextTest, Crc32MatchesTheCommonCheckValue) {
  EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(bytes("")), 0u);
  const std::string zeros(512, '\0');
  // crc32_update continues from an earlier result, so hashing the first 100 bytes and then the
  // rest must match hashing all 512 at once.
  EXPECT_EQ(crc32(bytes(zeros)), crc32_update(crc32(bytes(zeros.substr(0, 100))), bytes(zeros.substr(100))));
}

TEST(TextTest, CatalogueIdsAreUniqueAndLookedUp) {
  // Each QV_MSG entry in messages.inc expands to its id, so the list holds every catalogue id for
  // the duplicate check.
  std::vector<uint32_t> ids = {
#define QV_MSG(id, text) id,
#include "core/messages.inc"
#undef QV_MSG
  };
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id appears twice in messages.inc";
  EXPECT_EQ(message(40291), "Unable to open log file");
  // An id that is not in the catalogue gives an empty string.
  EXPECT_EQ(message(1), "");
  EXPECT_EQ(format_message(42205, "/x"), "Can't create file /x");
}

}  // namespace
}  // namespace quorvan
