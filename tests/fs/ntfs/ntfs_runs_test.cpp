/*
 * Tests the decoder that turns NTFS run lists into an extent map, and the reader that serves file
 * bytes through that map. Run lists are built by `encode` or written raw. They are fed to
 * `NtfsRunDecoder::decode` one fragment at a time, each with its `NonResidentFields`, and then
 * `close` is called. The resulting extents are compared in clusters, along with the exact log
 * messages captured. The later tests put stored and LZNT1-compressed data into an in-memory
 * volume, read it back through `NtfsExtentReader`, and check that `CompressionUnitCache` keeps one
 * decompressed unit.
 */
#include "fs/ntfs/ntfs_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/lznt1_compressor.h"
#include "fs/ntfs/ntfs_extent_reader.h"
#include "storage/memory_drive.h"

namespace quorvan {
namespace {

using Bytes = std::vector<std::byte>;
using testing::LogCapture;

constexpr uint32_t kCluster = 4096;
// With a compression exponent of 4, a unit is 2^4 = 16 clusters, so 65536 bytes.
constexpr int64_t kUnit = 16 * kCluster;

struct RunSpec {
  uint64_t clusters;
  // The delta is a signed cluster offset from the previous data run's start.
  std::optional<int64_t> delta;  // none: sparse
};
RunSpec data(uint64_t clusters, int64_t delta) { return {clusters, delta}; }
RunSpec hole(uint64_t clusters) { return {clusters, std::nullopt}; }

// The run list of `runs` with the fewest bytes per field, ended by a 0 byte.
Bytes encode(const std::vector<RunSpec>& runs) {
  Bytes out;
  for (const RunSpec& r : runs) {
    unsigned ls = 1;
    while (ls < 8 && (r.clusters >> (8 * ls)) != 0) ++ls;
    unsigned os = 0;
    if (r.delta) {
      os = 1;
      while (os < 8 && (*r.delta < -(int64_t{1} << (8 * os - 1)) || *r.delta >= (int64_t{1} << (8 * os - 1)))) ++os;
    }
    out.push_back(static_cast<std::byte>(ls | (os << 4)));
    for (unsigned i = 0; i < ls; ++i) out.push_back(static_cast<std::byte>(r.clusters >> (8 * i)));
    // The delta is written little-endian in two's complement, so negative deltas get their sign
    // bits in the top byte.
    for (unsigned i = 0; i < os; ++i) out.push_back(static_cast<std::byte>(static_cast<uint64_t>(*r.delta) >> (8 * i)));
  }
  out.push_back(std::byte{0});
  return out;
}

Bytes raw(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::byte>(x));
  return b;
}

NonResidentFields header(uint64_t start_vcn, uint64_t last_vcn, uint16_t exponent, uint64_t allocated,
                         uint64_t data_size = ~uint64_t{0}, uint64_t initialized = ~uint64_t{0}) {
  NonResidentFields f;
  f.start_vcn = start_vcn;
  f.last_vcn = last_vcn;
  f.compression_unit_exponent = exponent;
  f.allocated_size = allocated;
  // `~0` is a sentinel for "not given". The data size then defaults to the allocated size, and the
  // initialized size to the data size.
  f.data_size = data_size == ~uint64_t{0} ? allocated : data_size;
  f.initialized_size = initialized == ~uint64_t{0} ? f.data_size : initialized;
  return f;
}

struct Expect {
  uint32_t kind;
  int64_t position, stored, logical;  // clusters
};

std::vector<Expect> extents_of(const ExtentMap& map) {
  std::vector<Expect> v;
  for (const Extent& e : map) {
    // Lengths and positions are divided by the cluster size, so expectations are written in
    // clusters.
    v.push_back({e.kind, e.position / kCluster, e.stored_length / kCluster, e.logical_length / kCluster});
  }
  return v;
}

bool operator==(const Expect& a, const Expect& b) {
  return a.kind == b.kind && a.position == b.position && a.stored == b.stored && a.logical == b.logical;
}
std::ostream& operator<<(std::ostream& os, const Expect& e) {
  return os << "{0x" << std::hex << e.kind << std::dec << ", " << e.position << ", " << e.stored << ", " << e.logical
            << "}";
}

constexpr uint32_t P = 0;
// As the layouts below show, a unit stored in several pieces has all but its last piece of kind M
// and its last of kind C.
constexpr uint32_t C = extent_kind::kCompressedLast;
constexpr uint32_t M = extent_kind::kCompressedMore;
constexpr uint32_t S = extent_kind::kSparse;

TEST(NtfsRuns, RunListExample) {
  LogCapture log;
  NtfsRunDecoder d(4096, 30);
  const Bytes runs = raw({0x21, 0x10, 0x00, 0x01, 0x00});
  const NonResidentFields h = header(0, 15, 0, 65536);
  // Header 0x21 means a 1-byte length of 0x10 (16 clusters) and a 2-byte delta of 0x0100. That
  // gives position 256 × 4096 = 0x100000 and 65536 bytes.
  EXPECT_TRUE(d.decode({runs, &h}));
  d.close();
  ASSERT_EQ(d.map().size(), 1u);
  EXPECT_EQ(d.map()[0], Extent::plain(0x100000, 65536));
  EXPECT_TRUE(log.records().empty());
}

// Single-fragment layouts: the extents and the one message expected (empty: none).
TEST(NtfsRuns, Layouts) {
  struct Case {
    const char* what;
    uint16_t exponent;
    std::vector<RunSpec> runs;
    std::vector<Expect> extents;
    const char* message;
  } cases[] = {
      {"negative delta", 0, {data(16, 0x100), data(8, -0x10), data(4, 0x20)},
       {{P, 0x100, 16, 16}, {P, 0xF0, 8, 8}, {P, 0x110, 4, 4}}, ""},
      {"8-byte delta", 0, {data(2, 0x1000000000)}, {{P, 0x1000000000, 2, 2}}, ""},
      {"negative position", 0, {data(16, 0x100), data(2, -0x101)}, {{P, 0x100, 16, 16}},
       "[FileId: 7, Pos: 0x4] Negative chunk start position"},
      {"sparse in a plain attribute", 0, {data(4, 0x10), hole(4)}, {{P, 0x10, 4, 4}},
       "[FileId: 7, Pos: 0x3] Uncompressed attribute has empty offset"},
      {"[5][11]", 4, {data(5, 0x40), hole(11)}, {{C, 0x40, 5, 16}}, ""},
      {"[16]", 4, {data(16, 0x40)}, {{P, 0x40, 16, 16}}, ""},
      {"[20][12]", 4, {data(20, 0x40), hole(12)}, {{P, 0x40, 16, 16}, {C, 0x50, 4, 16}}, ""},
      {"[5][27]", 4, {data(5, 0x40), hole(27)}, {{C, 0x40, 5, 16}, {S, 0, 0, 16}}, ""},
      {"unit in three pieces", 4, {data(2, 0x40), data(3, 0x100), data(1, -0x80), hole(10)},
       {{M, 0x40, 2, 16}, {M, 0x140, 3, 0}, {C, 0xC0, 1, 0}}, ""},
      {"straddling piece", 4, {data(10, 0x40), data(12, 0x100), hole(10)},
       {{P, 0x40, 10, 10}, {P, 0x140, 6, 6}, {C, 0x146, 6, 16}}, ""},
      {"sparse units and whole units", 4, {hole(32), data(16, 0x40), data(3, 0x60), hole(13)},
       {{S, 0, 0, 32}, {P, 0x40, 16, 16}, {C, 0xA0, 3, 16}}, ""},
      {"data after sparse in an open unit", 4, {data(5, 0x40), hole(3), data(8, 0x60)}, {},
       "[FileId: 7, Pos: 0x5] Nonempty offset after unaligned compress unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    NtfsRunDecoder d(kCluster, 7);
    const Bytes runs = encode(c.runs);
    // The stored last VCN is 0 while the runs cover more. This is why the cases that expect a
    // message also expect a last-VCN report.
    const NonResidentFields h = header(0, 0, c.exponent, 0);
    d.decode({runs, &h});
    EXPECT_EQ(extents_of(d.map()), c.extents);
    if (*c.message != 0) {
      EXPECT_EQ(log.count(c.message), 1u);
      EXPECT_EQ(log.count("Parsed and stored last VCN"), 1u);  // the gap is reported too
    } else {
      EXPECT_EQ(log.count("Pos: "), 0u);
    }
  }
}

// Faults in the run list itself: the message and the position it names; nothing decoded past it.
TEST(NtfsRuns, DamagedRunLists) {
  struct Case {
    const char* what;
    Bytes runs;
    const char* message;
    size_t extents;
  } cases[] = {
      {"no terminator", raw({0x21, 0x10, 0x00, 0x01}), "[FileId: 9, Pos: 0x0] Unexpected end of runs", 0},
      {"second run cut", raw({0x11, 0x04, 0x10, 0x21, 0x10, 0x00}), "[FileId: 9, Pos: 0x3] Unexpected end of runs",
       1},
      {"length size 9", raw({0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0}), "[FileId: 9, Pos: 0x0] Len of run exceed 8 bytes",
       0},
      {"offset size 9", raw({0x91, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "[FileId: 9, Pos: 0x0] Len of run exceed 8 bytes",
       0},
      {"length beyond 64 bits of bytes", raw({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0}),
       "[FileId: 9, Pos: 0x0] Run lies beyond the addressable range", 0},
      {"position beyond 64 bits of bytes", raw({0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}),
       "[FileId: 9, Pos: 0x0] Run lies beyond the addressable range", 0},
      {"most negative delta", raw({0x81, 1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0}),
       "[FileId: 9, Pos: 0x0] Negative chunk start position", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    NtfsRunDecoder d(kCluster, 9);
    const NonResidentFields h = header(0, 0, 0, 0);
    EXPECT_FALSE(d.decode({c.runs, &h}));
    EXPECT_EQ(log.count(c.message), 1u);
    EXPECT_EQ(d.map().size(), c.extents);
  }
}

TEST(NtfsRuns, UnknownCompressionExponentDecodesNothing) {
  LogCapture log;
  NtfsRunDecoder d(kCluster, 12);
  const Bytes runs = encode({data(16, 0x40)});
  // With exponent 3, decode fails before any extent is added, and the single logged message names
  // the exponent.
  const NonResidentFields h = header(0, 15, 3, kUnit);
  EXPECT_FALSE(d.decode({runs, &h}));
  EXPECT_TRUE(d.map().empty());
  EXPECT_EQ(log.count("[FileId: 12] Unknown compression engine: 3"), 1u);
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(NtfsRuns, FragmentsContinueTheUnitAndCheckVcns) {
  LogCapture log;
  NtfsRunDecoder d(kCluster, 40);
  // A compressed unit whose data ends one fragment and whose sparse tail starts the next.
  const Bytes first = encode({data(16, 0x40), data(5, 0x100)});
  const Bytes second = encode({hole(11), data(16, 0x200)});
  const NonResidentFields h1 = header(0, 20, 4, 48 * kCluster, 47 * kCluster);
  // This fragment's sizes are all 0. The size checked below still comes from fragment 1, which is
  // 47 clusters.
  const NonResidentFields h2 = header(21, 47, 4, 0, 0, 0);
  EXPECT_TRUE(d.decode({first, &h1}));
  EXPECT_TRUE(d.decode({second, &h2}));
  d.close();
  EXPECT_EQ(extents_of(d.map()), (std::vector<Expect>{{P, 0x40, 16, 16}, {C, 0x140, 5, 16}, {P, 0x200, 16, 16}}));
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(d.size(), 47 * kCluster);  // sizes come from the first fragment

  // Wrong stored VCNs are reported, and decoding goes on.
  NtfsRunDecoder e(kCluster, 41);
  const NonResidentFields w1 = header(0, 15, 0, 32 * kCluster);
  // Fragment 1 ends at VCN 15, so fragment 2 should start at 16 and, with 16 clusters, end at 31.
  // It claims 20 and 40: both mismatches are logged, and its extent is still added.
  const NonResidentFields w2 = header(20, 40, 0, 0);
  const Bytes a = encode({data(16, 0x40)});
  EXPECT_TRUE(e.decode({a, &w1}));
  EXPECT_TRUE(e.decode({a, &w2}));
  EXPECT_EQ(e.map().size(), 2u);
  EXPECT_EQ(log.count("[FileId: 41] Parsed and stored start VCN not equal. Parsed: 16, Stored: 20"), 1u);
  EXPECT_EQ(log.count("[FileId: 41] Parsed and stored last VCN not equal. Parsed: 31, Stored: 40"), 1u);
}

TEST(NtfsRuns, ClosingChecksAndCreatingAdjustment) {
  struct Case {
    const char* what;
    std::vector<RunSpec> runs;
    uint16_t exponent;
    uint64_t allocated, data_size, initialized;
    std::vector<std::string> messages;
    int64_t expect_initialized;
  } cases[] = {
      {"clean", {data(16, 0x40)}, 0, 65536, 65000, 60000, {}, 60000},
      {"draft unit", {data(16, 0x40), data(5, 0x80)}, 4, 65536, 65536, 65536,
       {"[FileId: 5] Closing attribute: draft entries discarded"}, 65536},
      {"allocated size differs", {data(16, 0x40)}, 0, 4096, 4096, 4096,
       {"[FileId: 5] Closing attribute: parsed allocated size (65536) differ from stored one (4096)"}, 4096},
      {"initialized above data",
       {data(16, 0x40)},
       0,
       65536,
       1000,
       5000,
       {"[FileId: 5] Creating attribute: stored initialized size (5000) is greater than total size (1000), adjusting"},
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    NtfsRunDecoder d(kCluster, 5);
    const Bytes runs = encode(c.runs);
    int64_t clusters = 0;
    for (const RunSpec& r : c.runs) clusters += static_cast<int64_t>(r.clusters);
    const NonResidentFields h =
        header(0, static_cast<uint64_t>(clusters - 1), c.exponent, c.allocated, c.data_size, c.initialized);
    d.decode({runs, &h});
    d.close();
    d.close();  // a second close does nothing
    EXPECT_EQ(log.records().size(), c.messages.size());
    for (const std::string& m : c.messages) EXPECT_EQ(log.count(m), 1u) << m;
    EXPECT_EQ(d.initialized_size(), c.expect_initialized);
  }
}

TEST(NtfsRuns, MissingRunListOrHeaderIsIgnored) {
  NtfsRunDecoder d(kCluster, 1);
  const Bytes runs = encode({data(1, 1)});
  const NonResidentFields h = header(0, 0, 0, kCluster);
  // An empty run list, a null header and a cluster size of 1000 (not a power of two) each make
  // decode return false without adding extents.
  EXPECT_FALSE(d.decode({{}, &h}));
  EXPECT_FALSE(d.decode({runs, nullptr}));
  EXPECT_FALSE(NtfsRunDecoder(1000, 1).decode({runs, &h}));  // not a cluster size
  EXPECT_TRUE(d.map().empty());
  EXPECT_FALSE(NonResidentFields::parse(Bytes(47)).has_value());
  // The parser needs at least 48 bytes. In this layout, byte 18 holds the compression exponent and
  // byte 32 the low byte of the data size.
  Bytes stored(48);
  stored[18] = std::byte{4};
  stored[32] = std::byte{0x10};
  const auto parsed = NonResidentFields::parse(stored);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->compression_unit_exponent, 4);
  EXPECT_EQ(parsed->data_size, 0x10u);
}

// ---- Reading through the map -----------------------------------------------------------------------

Bytes text(size_t n, uint32_t seed) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "run ", "unit "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    for (const char* c = words[rng() % 6]; *c != 0 && b.size() < n; ++c) b.push_back(static_cast<std::byte>(*c));
  }
  return b;
}

struct Volume {
  std::shared_ptr<MemoryImage> image = std::make_shared<MemoryImage>();
  // 0xEE marks clusters never written, so a read from the wrong place shows up as a mismatch.
  Volume() { image->bytes.assign(1024 * kCluster, std::byte{0xEE}); }
  void put(int64_t cluster, std::span<const std::byte> bytes) {
    std::lock_guard lock(image->mutex);
    std::memcpy(image->bytes.data() + cluster * kCluster, bytes.data(), bytes.size());
  }
  Ref<Reader> base() {
    // The drive is created on first use, so every reader shares one drive over the same image.
    if (!drive) drive = make_memory_drive(image);
    return drive->reader(ReaderKind::ReadOnly);
  }
  Ref<Drive> drive;
};

Bytes read_all(Reader& r, int64_t position, uint32_t size, uint32_t* got = nullptr) {
  // The output is prefilled with 0x55, so bytes the read never wrote stay visible to the
  // comparison.
  Bytes out(size, std::byte{0x55});
  const uint32_t n = r.read(out.data(), position, size);
  if (got != nullptr) *got = n;
  return out;
}

// A compressed file of three units: stored whole, compressed in two pieces, and sparse; then a short
// compressed tail. Read whole and in odd pieces, the bytes are the original ones.
TEST(NtfsExtentReader, ReadsCompressedFiles) {
  Volume v;
  Bytes original = text(kUnit, 1);                  // unit 0: stored whole at cluster 0x40
  const Bytes unit1 = text(kUnit, 2);               // unit 1: compressed, split over 0x80 and 0x100
  original.insert(original.end(), unit1.begin(), unit1.end());
  original.insert(original.end(), kUnit, std::byte{0});  // unit 2: sparse
  const Bytes unit3 = text(10000, 3);               // unit 3: 10000 bytes of data, the rest zeros
  original.insert(original.end(), unit3.begin(), unit3.end());

  v.put(0x40, std::span(original).first(kUnit));
  const Bytes packed1 = testing::lznt1_compress(unit1);
  // Unit 1 is packed into 2 to 15 clusters. Both of its pieces are then nonempty, and the unit is
  // shorter than 16 clusters, so it stays compressed.
  ASSERT_GT(packed1.size(), 1u * kCluster);
  ASSERT_LT(packed1.size(), 15u * kCluster);
  v.put(0x80, std::span(packed1).first(kCluster));
  v.put(0x100, std::span(packed1).subspan(kCluster));
  Bytes unit3_padded = unit3;
  unit3_padded.resize(kUnit);
  const Bytes packed3 = testing::lznt1_compress(unit3_padded);
  v.put(0x200, packed3);
  const int64_t stored1 = (static_cast<int64_t>(packed1.size()) + kCluster - 1) / kCluster;
  const int64_t stored3 = (static_cast<int64_t>(packed3.size()) + kCluster - 1) / kCluster;
  ASSERT_LT(stored3, 16);

  // Deltas are relative: 0x40, then 0x40 + 0x40 = 0x80 for the first cluster of unit 1, then 0x80
  // + 0x80 = 0x100 for its remaining clusters, then 0x100 + 0x100 = 0x200 for unit 3. The holes
  // pad units 1 and 3 to 16 clusters, and hole(16) is unit 2.
  const Bytes runs = encode({data(16, 0x40), data(1, 0x40), data(static_cast<uint64_t>(stored1 - 1), 0x80),
                             hole(static_cast<uint64_t>(16 - stored1)), hole(16), data(static_cast<uint64_t>(stored3), 0x100),
                             hole(static_cast<uint64_t>(16 - stored3))});
  const uint64_t size = original.size();
  const NonResidentFields h = header(0, 63, 4, 4 * kUnit, size, size);
  LogCapture log;
  NtfsRunDecoder d(kCluster, 64);
  ASSERT_TRUE(d.decode({runs, &h}));
  d.close();
  // The five extents are: plain unit 0, unit 1's two pieces (M then C), sparse unit 2, and
  // compressed unit 3.
  ASSERT_EQ(extents_of(d.map()).size(), 5u);
  auto r = NtfsExtentReader::create(nullptr, false, v.base(), d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), static_cast<int64_t>(size));
  EXPECT_EQ(read_all(*r, 0, static_cast<uint32_t>(size)), original);
  // These offsets start just before or inside unit boundaries, so 7000-byte reads cross from one
  // extent kind into another.
  for (int64_t at : {int64_t{1}, kUnit - 3, kUnit + 4095, 2 * kUnit - 1, 3 * kUnit + 9999}) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(7000, static_cast<int64_t>(size) - at));
    EXPECT_EQ(read_all(*r, at, n), Bytes(original.begin() + at, original.begin() + at + n)) << at;
  }
  // read_plain stops at the first byte that is not in a plain extent.
  Bytes plain(2 * kUnit);
  // Only unit 0 is plain. A read from 100 returns the 65536 - 100 bytes left in it.
  EXPECT_EQ(r->read_plain(plain.data(), 100, static_cast<uint32_t>(plain.size())), kUnit - 100);
  EXPECT_TRUE(log.records().empty());
}

TEST(NtfsExtentReader, ZerosPastTheInitializedSize) {
  Volume v;
  v.put(0x10, Bytes(4 * kCluster, std::byte{0xAB}));
  NtfsRunDecoder d(kCluster, 3);
  const Bytes runs = encode({data(4, 0x10)});
  const NonResidentFields h = header(0, 3, 0, 4 * kCluster, 10000, 5000);
  ASSERT_TRUE(d.decode({runs, &h}));
  d.close();
  auto r = NtfsExtentReader::create(nullptr, false, v.base(), d);
  ASSERT_TRUE(r);
  uint32_t got = 0;
  const Bytes out = read_all(*r, 4000, 8000, &got);
  // The read asks for bytes 4000..11999 but stops at the data size of 10000, so it returns 6000.
  EXPECT_EQ(got, 6000u);  // cut at the data size
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1000), Bytes(1000, std::byte{0xAB}));
  // Stored bytes end at the initialized size of 5000. The remaining 5000 bytes up to the data size
  // read as zeros, not as the 0xAB on disk.
  EXPECT_EQ(Bytes(out.begin() + 1000, out.begin() + 6000), Bytes(5000, std::byte{0}));
  Bytes plain(8000);
  // `read_plain` stops at the initialized size, leaving 5000 - 4000 = 1000 bytes.
  EXPECT_EQ(r->read_plain(plain.data(), 4000, 8000), 1000u);
}

// Units the cache cannot prepare: the read stops short there with the messages.
TEST(NtfsExtentReader, UnitsThatCannotBeDecoded) {
  Volume v;
  // A unit whose first chunk is good and whose next header is 0: the rest of the unit reads as zeros.
  Bytes good = testing::lznt1_compress(text(4096, 9));
  // The two zero bytes form a chunk header of 0, which ends the unit. The chunk packed after them
  // is never decoded.
  good.push_back(std::byte{0});
  good.push_back(std::byte{0});
  const Bytes more = testing::lznt1_compress(text(4096, 10));
  good.insert(good.end(), more.begin(), more.end());
  v.put(0x10, good);
  v.put(0x20, raw({0x10, 0xB0, 0x01, 0x00, 0x00}));  // a back-reference at the chunk start

  struct Case {
    const char* what;
    std::vector<Extent> map;
    std::vector<std::string> messages;
    Bytes expect;  // the first bytes of the unit, or empty when the read fails
  } cases[] = {
      {"zero chunk header",
       {{C, 0, 0x10 * kCluster, 2 * kCluster, kUnit, 0, 0}},
       {},
       [&] {
         Bytes b = text(4096, 9);
         b.resize(kUnit);
         return b;
       }()},
      {"oversize unit",
       {{M, 0, 0x10 * kCluster, 10 * kCluster, kUnit, 0, 0}, {C, 0, 0x30 * kCluster, 6 * kCluster, 0, 0, 0}},
       {"Sum of compressed units sizes exceed uncompressed, aborting", "Decompression failed"},
       {}},
      {"invalid data",
       {{C, 0, 0x20 * kCluster, kCluster, kUnit, 0, 0}},
       {"Invalid data to decompress", "Decompression failed"},
       {}},
      {"piece past the drive",
       {{C, 0, 2000 * kCluster, kCluster, kUnit, 0, 0}},
       {"Decompression failed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExtentMap map;
    for (const Extent& e : c.map) ASSERT_TRUE(map.append(e));
    LogCapture log;
    auto r = NtfsExtentReader::create(nullptr, false, v.base(), map, kUnit, kUnit);
    ASSERT_TRUE(r);
    uint32_t got = 0;
    const Bytes out = read_all(*r, 0, kUnit, &got);
    EXPECT_EQ(log.records().size(), c.messages.size());
    for (const std::string& m : c.messages) EXPECT_EQ(log.count(m), 1u) << m;
    if (c.expect.empty()) {
      // When a unit cannot be decoded, the read returns nothing at all, rather than the part
      // before the fault.
      EXPECT_EQ(got, 0u);
    } else {
      EXPECT_EQ(got, kUnit);
      EXPECT_EQ(out, c.expect);
    }
  }
}

TEST(CompressionUnitCache, KeepsOneUnitAndGrowsInPageSteps) {
  Volume v;
  const Bytes unit = text(kUnit, 4);
  const Bytes packed = testing::lznt1_compress(unit);
  v.put(0x10, packed);
  // Both extents hold the same packed unit, so the two results can be checked against the same
  // text.
  v.put(0x30, packed);
  ExtentMap map;
  const int64_t stored = (static_cast<int64_t>(packed.size()) + kCluster - 1) / kCluster;
  ASSERT_TRUE(map.append({C, 0, 0x10 * kCluster, stored * kCluster, kUnit, 0, 0}));
  ASSERT_TRUE(map.append({C, 0, 0x30 * kCluster, stored * kCluster, kUnit, 0, 0}));
  CompressionUnitCache cache;
  // The cache is reset before first use.
  cache.invalidate();
  Ref<Reader> base = v.base();
  const auto a = cache.prepare(map, 0, *base);
  ASSERT_EQ(a.size(), static_cast<size_t>(kUnit));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), unit.begin()));
  EXPECT_TRUE(cache.holds(map[0]));
  EXPECT_EQ(cache.input_capacity() % CompressionUnitCache::kInputStep, 0u);
  EXPECT_GE(cache.input_capacity(), static_cast<size_t>(kUnit));
  // The same unit again comes from the cache: damage its stored bytes and it still reads right.
  v.put(0x10, Bytes(8));
  const auto again = cache.prepare(map, 0, *base);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), unit.begin()));
  const auto b = cache.prepare(map, 1, *base);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), unit.begin()));
  // Preparing unit 1 replaces unit 0, because the cache holds only one unit at a time.
  EXPECT_FALSE(cache.holds(map[0]));
  // Index 2 is past the two-entry map, and it yields an empty result.
  EXPECT_TRUE(cache.prepare(map, 2, *base).empty());
}

}  // namespace
}  // namespace quorvan
