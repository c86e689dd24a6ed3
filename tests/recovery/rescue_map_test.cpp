/*
 * Tests the rescue map, a run of blocks that each carry a one-character status and must follow on
 * from each other. Maps are built with append, written with to_text and read back with parse, so
 * the text form and the block list are checked against each other. touches_unread is checked on
 * ranges inside, across and past the blocks. parse is also checked on malformed text, and each
 * case must yield an exact error message.
 */
#include "recovery/rescue_map.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(RescueMapTest, TextRoundTripsAndJoinsEqualNeighbours) {
  RescueMap m;
  // These two '+' blocks touch, so append merges them into one block at 0 of size 1024 (0x400),
  // which leaves three blocks, not four.
  EXPECT_TRUE(m.append(0, 512, '+'));
  EXPECT_TRUE(m.append(512, 512, '+'));
  EXPECT_TRUE(m.append(1024, 1536, '-'));
  EXPECT_TRUE(m.append(2560, 512, '?'));
  // The last block ends at 2560 + 512 = 3072, so a block at 4000 leaves a gap and append refuses
  // it without changing the map.
  EXPECT_FALSE(m.append(4000, 1, '+'));  // does not follow on
  EXPECT_FALSE(m.append(3072, 0, '+'));
  m.current_position = 2560;
  m.current_status = '?';
  ASSERT_EQ(m.blocks().size(), 3u);
  // Each line of the note is written as its own "# " comment line. The current position 2560 is
  // written as 0x00000A00, and sizes are written in hex.
  const std::string text = m.to_text("Mapfile\nsecond line");
  EXPECT_EQ(text,
            "# Mapfile\n# second line\n# current_pos  current_status  current_pass\n"
            "0x00000A00     ?               1\n#      pos        size  status\n"
            "0x00000000  0x00000400  +\n0x00000400  0x00000600  -\n0x00000A00  0x00000200  ?\n");
  std::string error;
  const auto back = RescueMap::parse(text, error);
  ASSERT_TRUE(back) << error;
  // Comparing the whole block lists shows that the merged block survives the round trip.
  EXPECT_EQ(back->blocks(), m.blocks());
  EXPECT_EQ(back->current_position, 2560);
  EXPECT_EQ(back->current_status, '?');
}

TEST(RescueMapTest, UnreadLookUp) {
  RescueMap m;
  m.append(0, 1000, '+');
  m.append(1000, 24, '-');
  m.append(1024, 1000, '+');
  struct Case {
    int64_t pos, size;
    bool unread;
  };
  // The map covers 0 to 2024, with '-' only on 1000 to 1024. A range of 0 and 1001 bytes reaches
  // byte 1000 and counts as unread, while 999 and 1 stays inside the first '+' block. A range at
  // 5000 lies past the map's end and is unread, and an empty range is never unread. A size of
  // INT64_MAX, whose end overflows, still reports unread.
  for (const Case& c : {Case{0, 1000, false}, Case{0, 1001, true}, Case{999, 1, false}, Case{1023, 1, true},
                        Case{1024, 1000, false}, Case{1024, 1001, true}, Case{5000, 1, true}, Case{0, 0, false},
                        Case{100, INT64_MAX, true}}) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(m.touches_unread(c.pos, c.size), c.unread);
  }
}

TEST(RescueMapTest, ParserRefusesWhatIsNotAMap) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Line numbers count from 1. A text with no position line, even one holding only comments, fails
  // before any block is checked.
  for (const Case& c : {
           Case{"", "no current position line"},
           Case{"# only comments\n", "no current position line"},
           Case{"0x0 x\n", "line 1: bad current status"},
           Case{"0x0 + 9\n", "line 1: bad current pass"},
           Case{"0x0 +\n0x0 0x0 +\n", "line 2: bad block size"},
           Case{"0x0 +\n0x0 -5 +\n", "line 2: bad block size"},
           Case{"0x0 +\n0x0 0x10 F\n", "line 2: bad block status"},
           Case{"0x0 +\n0x0 0x10 +\n0x20 0x10 +\n", "line 3: the block does not follow the one before it"},
           Case{"0x0 +\n0x0 0x10 + extra\n", "line 2: too many fields"},
           Case{"0x0 +\n0x7FFFFFFFFFFFFFFF 0x10 +\n", "line 2: bad block size"},
           Case{"0x0 +\n0x99999999999999999 0x10 +\n", "line 2: bad block position"},
           Case{"0x0 +\n09 0x10 +\n", "line 2: bad block position"},
       }) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(RescueMap::parse(c.text, error));
    EXPECT_EQ(error, c.error);
  }
  // Octal and decimal numbers and maps without the pass column are read.
  std::string error;
  // Leading spaces, a trailing space and CR, and a line without the pass column are all accepted.
  // Position 010 reads as 8 and the size 8 as decimal, which gives the block {8, 8, '+'}.
  const auto m = RescueMap::parse("  0 G\n010 8 + \r\n", error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->blocks(), (std::vector<RescueBlock>{{8, 8, '+'}}));
  EXPECT_EQ(m->current_status, 'G');
}

}  // namespace
}  // namespace quorvan
