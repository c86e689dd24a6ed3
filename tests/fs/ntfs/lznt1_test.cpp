/*
 * Checks the LZNT1 decoder against data packed by the test compressor and against hand-built
 * chunks. Every decode goes through Guarded, which places the output window between two 64-byte
 * runs of 0xAA so that any write outside the window shows up. The tests cover round trips,
 * rejection of malformed chunks, output capacity limits, and truncated or bit-flipped input. For
 * damaged input they check only that the guards survive and that the decoder reports no more bytes
 * than the capacity.
 */
#include "fs/ntfs/lznt1.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/lznt1_compressor.h"

namespace quorvan {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::byte>(x));
  return b;
}

// Seeded mt19937 picks words from a small set, so the output repeats and compresses, and the same
// seed gives the same bytes. The last word is cut off at n.
Bytes text_like(size_t n, uint32_t seed) {
  static const char* const words[] = {"recover ", "cluster ", "the ", "record ", "stream ", "data\n", "NTFS ", "unit "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    for (const char* c = words[rng() % 8]; *c != 0 && b.size() < n; ++c) b.push_back(static_cast<std::byte>(*c));
  }
  return b;
}

// Pseudo-random bytes hardly compress, so the compressor stores these chunks as they are, as the
// case names say.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::byte>(rng());
  return b;
}

// Decodes into the middle of a larger buffer and checks that nothing outside the output was touched.
struct Guarded {
  static constexpr size_t kGuard = 64;
  Bytes buffer;
  Lznt1Result result;
  // The whole buffer starts as 0xAA. The decoder sees only the window of capacity bytes at offset
  // kGuard.
  Guarded(std::span<const std::byte> in, size_t capacity) : buffer(capacity + 2 * kGuard, std::byte{0xAA}) {
    result = lznt1_decompress(in, std::span(buffer).subspan(kGuard, capacity));
  }
  // Only the produced prefix counts as output, so bytes left unwritten in the window are excluded.
  Bytes output() const { return Bytes(buffer.begin() + kGuard, buffer.begin() + kGuard + result.produced); }
  // This checks both 64-byte guards at once, pairing index i from each end.
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (buffer[i] != std::byte{0xAA} || buffer[buffer.size() - 1 - i] != std::byte{0xAA}) return false;
    }
    return true;
  }
};

TEST(Lznt1, RoundTrips) {
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"zeros, one unit", Bytes(65536)},
      {"text, 5 chunks", text_like(5 * 4096, 1)},
      {"random, stored chunks", random_bytes(3 * 4096, 2)},
      {"text then random", [] {
         Bytes b = text_like(8192, 3);
         Bytes r = random_bytes(4096, 4);
         b.insert(b.end(), r.begin(), r.end());
         return b;
       }()},
      {"text, partial last chunk", text_like(4096 + 1000, 5)},
      {"one byte", Bytes{std::byte{'x'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes packed = testing::lznt1_compress(c.data);
    Guarded g(packed, c.data.size());
    ASSERT_TRUE(g.result.ok());
    EXPECT_EQ(g.output(), c.data);
    EXPECT_TRUE(g.guards_intact());
  }
}

// Hand-made chunks, independent of the test compressor.
TEST(Lznt1, HandMadeChunks) {
  struct Case {
    const char* what;
    Bytes in;
    size_t capacity;
    bool ok;
    std::string out;
  } cases[] = {
      // "abc" then a back-reference 3 back, 6 long: token (2 << 12) | 3.
      {"overlapping copy", bytes_of({0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20}), 64, true, "abcabcabc"},
      // 17 literals, then displacement 17 length 3: at t = 17 the displacement takes 5 bits, token 16 << 11.
      {"split moves at 17",
       bytes_of({0x15, 0xB0, 0x00, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x00, 'I', 'J', 'K', 'L', 'M', 'N', 'O',
                 'P', 0x02, 'Q', 0x00, 0x80}),
       64, true, "ABCDEFGHIJKLMNOPQABC"},
      {"reference at the chunk start", bytes_of({0x02, 0xB0, 0x01, 0x00, 0x00}), 64, false, ""},
      {"reference before the start", bytes_of({0x03, 0xB0, 0x02, 'a', 0x00, 0x10}), 64, false, ""},
      {"reference one back", bytes_of({0x03, 0xB0, 0x02, 'a', 0x00, 0x00}), 64, true, "aaaa"},
      // 'a' then displacement 1, length 4098: the chunk would pass 4096 bytes.
      {"chunk past 4096", bytes_of({0x03, 0xB0, 0x02, 'a', 0xFF, 0x0F}), 8192, false, ""},
      {"output full inside a copy", bytes_of({0x03, 0xB0, 0x02, 'a', 0xFF, 0x0F}), 5, true, "aaaaa"},
      {"zero header ends the data",
       bytes_of({0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20, 0x00, 0x00, 0x05, 0xB0, 0x08, 'x', 'y', 'z', 0x03, 0x20}),
       64, true, "abcabcabc"},
      {"chunk data past the input", bytes_of({0x10, 0xB0, 0x00, 'a', 'b'}), 64, false, ""},
      {"token cut by the chunk end", bytes_of({0x02, 0xB0, 0x02, 'a', 0x00}), 64, false, ""},
      {"stored chunk cut short", bytes_of({0xFF, 0x3F, 'a', 'b'}), 8192, false, ""},
      {"empty input", {}, 64, true, ""},
      {"lone byte", bytes_of({0x05}), 64, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case must keep the guards intact. The output is compared only when the decode should
    // succeed.
    Guarded g(c.in, c.capacity);
    EXPECT_EQ(g.result.ok(), c.ok);
    EXPECT_TRUE(g.guards_intact());
    if (c.ok) {
      const auto* text = reinterpret_cast<const std::byte*>(c.out.data());
      EXPECT_EQ(g.output(), Bytes(text, text + c.out.size()));
    }
  }
}

// A stored chunk of 4096 bytes fits a 4096-byte window. At 4095 the decode fails with nothing
// produced, so a partial stored chunk is never written.
TEST(Lznt1, StoredChunkNeedsRoomInTheOutput) {
  Bytes in = bytes_of({0xFF, 0x3F});
  const Bytes data = random_bytes(4096, 7);
  in.insert(in.end(), data.begin(), data.end());
  EXPECT_TRUE(Guarded(in, 4096).result.ok());
  Guarded small(in, 4095);
  EXPECT_FALSE(small.result.ok());
  EXPECT_EQ(small.result.produced, 0u);
  EXPECT_TRUE(small.guards_intact());
}

TEST(Lznt1, TruncatedInputFailsOrStopsShortInsideTheOutput) {
  const Bytes data = text_like(3 * 4096, 11);
  const Bytes packed = testing::lznt1_compress(data);
  // Every seventh prefix of the packed data is decoded, starting with the empty one.
  for (size_t cut = 0; cut < packed.size(); cut += 7) {
    Guarded g(std::span<const std::byte>(packed).first(cut), data.size());
    EXPECT_TRUE(g.guards_intact()) << cut;
    EXPECT_LE(g.result.produced, data.size());
    // Whatever was produced is the original's prefix: a cut never yields wrong bytes ahead of it.
    const Bytes out = g.output();
    size_t sound = 0;
    while (sound < out.size() && out[sound] == data[sound]) ++sound;
    // Only the last 4096 bytes may differ from the original: one chunk at most, the one that was
    // cut.
    EXPECT_GE(sound + 4096, out.size()) << cut;  // only the cut chunk may differ
  }
}

TEST(Lznt1, OneByteFlipsStayInsideTheOutput) {
  Bytes data = text_like(2 * 4096, 21);
  const Bytes packed = testing::lznt1_compress(data);
  for (size_t i = 0; i < packed.size(); ++i) {
    // Mask 0x01 flips the low bit and 0xFF inverts the byte. Each damaged input is decoded twice,
    // once into the full size and once into a 100-byte window.
    for (uint8_t mask : {0x01, 0xFF}) {
      Bytes damaged = packed;
      damaged[i] ^= static_cast<std::byte>(mask);
      for (size_t capacity : {data.size(), size_t{100}}) {
        Guarded g(damaged, capacity);
        ASSERT_TRUE(g.guards_intact()) << i << " " << int{mask};
        // Success is not checked here. Only the guards and the produced count must stay within
        // bounds.
        ASSERT_LE(g.result.produced, capacity);
      }
    }
  }
}

}  // namespace
}  // namespace quorvan
