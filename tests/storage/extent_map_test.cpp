#include "storage/extent_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "storage/extent_reader.h"
#include "storage/memory_drive.h"
#include "support/fault_reader.h"

namespace quorvan {
namespace {

constexpr size_t npos = ExtentMap::npos;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Every extent's offsets are the sums of the lengths before it.
void expect_consistent(const ExtentMap& map) {
  int64_t stored = 0, logical = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i].stored_offset, stored) << "extent " << i;
    EXPECT_EQ(map[i].logical_offset, logical) << "extent " << i;
    stored += map[i].stored_length;
    logical += map[i].logical_length;
  }
  EXPECT_EQ(map.logical_size(), logical);
  EXPECT_EQ(map.stored_size(), stored);
}

Extent compressed(uint32_t kind, int64_t position, int64_t stored, int64_t logical) {
  return {kind, 0, position, stored, logical, 0, 0};
}

std::vector<std::byte> pattern(size_t n, uint32_t seed = 1) {
  std::vector<std::byte> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::byte>(rng() & 0xFF);
  return v;
}

TEST(ExtentMapTest, OffsetsFollowInsertReplaceAndRemove) {
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(1000, 100));
  ASSERT_TRUE(map.append_sparse(50));
  ASSERT_TRUE(map.append_plain(5000, 200));
  expect_consistent(map);
  EXPECT_EQ(map[2].logical_offset, 150);
  EXPECT_EQ(map[2].stored_offset, 100);

  // Offsets given by the caller are ignored.
  Extent e = Extent::plain(9000, 30);
  e.logical_offset = 77;
  e.stored_offset = 88;
  ASSERT_TRUE(map.insert(1, e));
  expect_consistent(map);
  EXPECT_EQ(map[1].logical_offset, 100);
  EXPECT_EQ(map[2].logical_offset, 130);
  EXPECT_EQ(map[3].logical_offset, 180);
  EXPECT_EQ(map[3].stored_offset, 130);
  EXPECT_EQ(map.logical_size(), 380);

  ASSERT_TRUE(map.replace(2, Extent::plain(7000, 10)));  // the sparse 50 becomes 10 stored bytes
  expect_consistent(map);
  EXPECT_EQ(map[3].logical_offset, 140);
  EXPECT_EQ(map[3].stored_offset, 140);

  ASSERT_TRUE(map.remove(0));
  expect_consistent(map);
  EXPECT_EQ(map[0].position, 9000);
  EXPECT_EQ(map[2].logical_offset, 40);
  EXPECT_EQ(map.logical_size(), 240);

  ASSERT_TRUE(map.insert(0, Extent::sparse(5)));
  ASSERT_TRUE(map.insert(map.size(), Extent::plain(1, 1)));  // insert at the end appends
  expect_consistent(map);
  EXPECT_EQ(map.logical_size(), 246);

  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.logical_size(), 0);
  EXPECT_EQ(map.find(0), npos);
}

TEST(ExtentMapTest, RefusesWhatWouldBreakTheOffsets) {
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(0, kMax - 10));
  const ExtentMap before = map;
  EXPECT_FALSE(map.append_plain(0, 11));  // logical total overflows
  EXPECT_FALSE(map.append_sparse(11));
  EXPECT_FALSE(map.insert(0, Extent::plain(0, 11)));
  EXPECT_TRUE(map.append_sparse(10));  // exactly up to the limit
  EXPECT_FALSE(map.replace(1, Extent::sparse(11)));
  EXPECT_FALSE(map.append_plain(-1, 0));              // negative position
  EXPECT_FALSE(map.append(compressed(0, 0, -1, 0)));  // negative stored length
  EXPECT_FALSE(map.append(compressed(0, 0, 0, -1)));  // negative logical length
  EXPECT_FALSE(map.insert(5, Extent::sparse(1)));     // index out of range
  EXPECT_FALSE(map.replace(2, Extent::sparse(1)));
  EXPECT_FALSE(map.remove(2));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0], before[0]);
  expect_consistent(map);
}

TEST(ExtentMapTest, LookupsAtBoundaries) {
  // [0,100) plain, [100,100) empty, [100,150) sparse, [150,214) a compressed unit of two pieces (the
  // second has logical length 0), [214,314) plain, then an empty extent at the end.
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(4096, 100));
  ASSERT_TRUE(map.append_plain(0, 0));
  ASSERT_TRUE(map.append_sparse(50));
  ASSERT_TRUE(map.append(compressed(extent_kind::kCompressedMore, 8192, 20, 64)));
  ASSERT_TRUE(map.append(compressed(extent_kind::kCompressedLast, 9000, 12, 0)));
  ASSERT_TRUE(map.append_plain(12000, 100));
  ASSERT_TRUE(map.append_plain(20000, 0));
  expect_consistent(map);

  struct Case {
    int64_t position;
    size_t index;
  } cases[] = {
      {-1, npos}, {0, 0},   {99, 0},  {100, 2},    {149, 2},     {150, 3},
      {213, 3},   {214, 5}, {313, 5}, {314, npos}, {kMax, npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map.locate(c.position), c.index) << c.position;
    EXPECT_EQ(map.find(c.position), c.index) << c.position;
  }
  // Stored positions: [0,100) first, [100,120) and [120,132) the unit's pieces, [132,232) the last
  // plain extent; extents that store nothing are never answered.
  struct StoredCase {
    int64_t position;
    size_t index;
  } stored[] = {{-1, npos}, {0, 0}, {99, 0}, {100, 3}, {119, 3}, {120, 4}, {131, 4}, {132, 5}, {231, 5}, {232, npos}};
  for (const auto& c : stored) EXPECT_EQ(map.find_stored(c.position), c.index) << c.position;
}

TEST(ExtentMapTest, ManyExtentsAgreeWithALinearScan) {
  std::mt19937 rng(7);
  ExtentMap map;
  std::vector<std::pair<int64_t, int64_t>> ranges;  // logical [begin, end) of each extent
  int64_t end = 0;
  for (int i = 0; i < 20000; ++i) {
    const int64_t len = (rng() % 8 == 0) ? 0 : 1 + rng() % 5000;
    ASSERT_TRUE(rng() % 3 == 0 ? map.append_sparse(len) : map.append_plain(rng() % 1000000, len));
    ranges.emplace_back(end, end + len);
    end += len;
  }
  expect_consistent(map);
  const auto linear = [&](int64_t p) {
    for (size_t i = 0; i < ranges.size(); ++i)
      if (p >= ranges[i].first && p < ranges[i].second) return i;
    return npos;
  };
  for (int k = 0; k < 2000; ++k) {
    const int64_t p = static_cast<int64_t>(rng() % static_cast<uint64_t>(end + 10));
    const size_t expected = linear(p);
    ASSERT_EQ(map.find(p), expected) << p;
    if (expected != npos) {
      EXPECT_EQ(map.cached_index(), expected);
    }
  }
}

TEST(ExtentMapTest, SequentialLookupsStepTheCachedIndex) {
  ExtentMap map;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(map.append_plain(i * 1000, 10));
  for (int64_t p = 0; p < 100; ++p) {
    EXPECT_EQ(map.find(p), static_cast<size_t>(p / 10));
    EXPECT_EQ(map.cached_index(), static_cast<size_t>(p / 10));
  }
  // An append keeps the cache; an insert drops it.
  ASSERT_TRUE(map.append_plain(0, 10));
  EXPECT_EQ(map.cached_index(), 9u);
  ASSERT_TRUE(map.insert(0, Extent::sparse(1)));
  EXPECT_EQ(map.cached_index(), npos);
  EXPECT_EQ(map.find(0), 0u);
  EXPECT_EQ(map.find(1), 1u);
}

// ---- the extent-mapped reader ----

struct Fixture {
  std::shared_ptr<MemoryImage> image;
  Ref<Drive> drive;
  Ref<Reader> base;
  Ref<Reader> writable_base;

  explicit Fixture(size_t n) : image(std::make_shared<MemoryImage>()) {
    image->bytes = pattern(n);
    drive = make_memory_drive(image);
    base = drive->reader(ReaderKind::ReadOnly);
    writable_base = drive->reader(ReaderKind::Writable);
  }
};

// A fragmented map over `bytes` and the stream it stands for.
struct Fragmented {
  ExtentMap map;
  std::vector<std::byte> stream;
};

Fragmented fragment(const std::vector<std::byte>& bytes, int pieces, uint32_t seed) {
  std::mt19937 rng(seed);
  Fragmented f;
  for (int i = 0; i < pieces; ++i) {
    const int64_t len = (rng() % 10 == 0) ? 0 : 1 + rng() % 700;
    if (rng() % 4 == 0) {
      EXPECT_TRUE(f.map.append_sparse(len));
      f.stream.insert(f.stream.end(), static_cast<size_t>(len), std::byte{0});
    } else {
      const int64_t pos = static_cast<int64_t>(rng() % (bytes.size() - static_cast<size_t>(len)));
      EXPECT_TRUE(f.map.append_plain(pos, len));
      f.stream.insert(f.stream.end(), bytes.begin() + pos, bytes.begin() + pos + len);
    }
  }
  return f;
}

TEST(ExtentReaderTest, ReadsAFragmentedMapLikeTheReferenceStream) {
  Fixture fx(64 * 1024);
  Fragmented f = fragment(fx.image->bytes, 300, 11);
  auto reader = ExtentReader::create(nullptr, false, fx.base, f.map);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->size(), static_cast<int64_t>(f.stream.size()));

  // One byte at a time over the whole stream.
  std::vector<std::byte> got(f.stream.size(), std::byte{0x55});
  for (size_t p = 0; p < got.size(); ++p) ASSERT_EQ(reader->read(&got[p], static_cast<int64_t>(p), 1), 1u) << p;
  EXPECT_EQ(got, f.stream);

  // Chunks of many sizes, crossing extents, and one read of everything.
  std::mt19937 rng(3);
  for (int k = 0; k < 500; ++k) {
    const auto p = static_cast<int64_t>(rng() % f.stream.size());
    const uint32_t n = 1 + rng() % 3000;
    std::vector<std::byte> buf(n, std::byte{0x55});
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(n, static_cast<int64_t>(f.stream.size()) - p));
    ASSERT_EQ(reader->read(buf.data(), p, n), want);
    ASSERT_EQ(0, std::memcmp(buf.data(), f.stream.data() + p, want)) << p << "+" << n;
  }
  std::vector<std::byte> all(f.stream.size() + 100);
  EXPECT_EQ(reader->read(std::span(all), 0), f.stream.size());
  EXPECT_TRUE(std::equal(f.stream.begin(), f.stream.end(), all.begin()));
  EXPECT_EQ(reader->read(all.data(), static_cast<int64_t>(f.stream.size()), 1), 0u);
}

TEST(ExtentReaderTest, SizeInitializedSizeAndUnmappedTail) {
  Fixture fx(8192);
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(1000, 100));
  ASSERT_TRUE(map.append_sparse(100));
  ASSERT_TRUE(map.append_plain(3000, 100));
  const auto& bytes = fx.image->bytes;

  // A given size beyond the map: the unmapped tail delivers nothing (read fault).
  auto longer = ExtentReader::create(nullptr, false, fx.base, map, 400);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 400);
  std::vector<std::byte> buf(400, std::byte{0x55});
  EXPECT_EQ(longer->read(buf.data(), 250, 150), 50u);
  EXPECT_EQ(longer->last_error(), error_code::kReadFault);
  EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 3050, 50));
  EXPECT_EQ(longer->read(buf.data(), 300, 10), 0u);

  // A given size below the map cuts it.
  auto shorter = ExtentReader::create(nullptr, false, fx.base, map, 150);
  EXPECT_EQ(shorter->read(buf.data(), 0, 400), 150u);

  // Initialized size 50: bytes 50 and above read as zeros, the full length is reported.
  auto partial = ExtentReader::create(nullptr, false, fx.base, map, -1, 50);
  ASSERT_EQ(partial->size(), 300);
  std::fill(buf.begin(), buf.end(), std::byte{0x55});
  EXPECT_EQ(partial->read(buf.data(), 40, 260), 260u);
  EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 1040, 10));
  for (size_t i = 10; i < 260; ++i) ASSERT_EQ(buf[i], std::byte{0}) << i;
  partial->set_initialized_size(250);
  EXPECT_EQ(partial->read(buf.data(), 240, 60), 60u);
  EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 3040, 10));
  EXPECT_EQ(buf[10], std::byte{0});

  // Nothing initialized below an unmapped tail: still all zeros and the full length.
  auto zero_init = ExtentReader::create(nullptr, false, fx.base, map, 400, 0);
  EXPECT_EQ(zero_init->read(buf.data(), 0, 400), 400u);

  // The size follows appended extents when none was given.
  auto growing = ExtentReader::create(nullptr, false, fx.base, ExtentMap{});
  EXPECT_EQ(growing->size(), 0);
  EXPECT_EQ(growing->read(buf.data(), 0, 1), 0u);
  ASSERT_TRUE(growing->append_extent(Extent::plain(10, 20)));
  EXPECT_EQ(growing->size(), 20);
  EXPECT_EQ(growing->read(buf.data(), 0, 100), 20u);
  EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 10, 20));
  EXPECT_FALSE(growing->append_extent(Extent::plain(-5, 1)));
  EXPECT_EQ(growing->map().size(), 1u);
}

TEST(ExtentReaderTest, ShortBaseReadsAndPlainReadsStopShort) {
  Fixture fx(8192);
  auto faulty = make_ref<testing::FaultyReader>(nullptr, fx.base);
  faulty->fail_range(2000, 2001);  // every read touching byte 2000 delivers what lies before it
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(1000, 100));
  ASSERT_TRUE(map.append_sparse(100));
  ASSERT_TRUE(map.append_plain(1990, 100));
  auto reader = ExtentReader::create(nullptr, false, faulty, map, -1, 250);
  ASSERT_TRUE(reader);
  std::vector<std::byte> buf(300);
  // The mapped part comes short: the short count is returned as it is, not padded to the request.
  EXPECT_EQ(reader->read(buf.data(), 0, 300), 210u);
  EXPECT_EQ(reader->last_error(), error_code::kReadFault);

  // read_plain stops at the sparse extent and at the initialized size.
  auto plain = ExtentReader::create(nullptr, false, fx.base, map, -1, 250);
  EXPECT_EQ(plain->read_plain(buf.data(), 50, 100), 50u);
  EXPECT_EQ(0, std::memcmp(buf.data(), fx.image->bytes.data() + 1050, 50));
  EXPECT_EQ(plain->read_plain(buf.data(), 200, 100), 50u);
  EXPECT_EQ(plain->read_plain(buf.data(), 250, 10), 0u);
  EXPECT_EQ(plain->read(buf.data(), 50, 100), 100u);  // the logical read zero-fills the sparse part
}

// A reader that answers compressed units with a recognisable pattern and records what it was asked.
class PatternUnitReader : public ExtentReader {
 public:
  using ExtentReader::ExtentReader;
  struct Call {
    size_t head;
    int64_t offset;
    uint32_t length;
  };
  std::vector<Call> calls;

 protected:
  uint32_t read_compressed_unit(size_t head, int64_t offset, std::byte* out, uint32_t length) override {
    calls.push_back({head, offset, length});
    EXPECT_TRUE(extent_map()[head].logical_length > 0);
    for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<std::byte>(0xC0 + ((offset + i) & 0xF));
    return length;
  }
};

TEST(ExtentReaderTest, CompressedUnitsGoThroughTheSeam) {
  Fixture fx(8192);
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(0, 16));
  ASSERT_TRUE(map.append(compressed(extent_kind::kCompressedMore, 100, 4, 32)));
  ASSERT_TRUE(map.append(compressed(extent_kind::kCompressedLast, 200, 4, 0)));
  ASSERT_TRUE(map.append_plain(300, 16));

  // The plain reader cannot read a unit: the read stops at it with error 1.
  auto plain = ExtentReader::create(nullptr, false, fx.base, map);
  ASSERT_EQ(plain->size(), 64);
  std::vector<std::byte> buf(64);
  EXPECT_EQ(plain->read(buf.data(), 8, 40), 8u);
  EXPECT_EQ(plain->last_error(), error_code::kInvalidFunction);
  EXPECT_EQ(plain->read(buf.data(), 48, 16), 16u);

  // A derived reader is handed the unit's head, the offset inside the unit and a length inside it.
  auto derived = make_valid<PatternUnitReader>(nullptr, false, fx.base, map);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->read(buf.data(), 8, 50), 50u);
  ASSERT_EQ(derived->calls.size(), 1u);
  EXPECT_EQ(derived->calls[0].head, 1u);
  EXPECT_EQ(derived->calls[0].offset, 0);
  EXPECT_EQ(derived->calls[0].length, 32u);
  EXPECT_EQ(0, std::memcmp(buf.data(), fx.image->bytes.data() + 8, 8));
  EXPECT_EQ(buf[8], std::byte{0xC0});
  EXPECT_EQ(buf[39], std::byte{0xCF});
  EXPECT_EQ(0, std::memcmp(buf.data() + 40, fx.image->bytes.data() + 300, 10));
  EXPECT_EQ(derived->read(buf.data(), 30, 4), 4u);
  EXPECT_EQ(derived->calls.back().offset, 14);
  EXPECT_EQ(derived->calls.back().length, 4u);

  // Pending and unknown kinds deliver nothing.
  ExtentMap odd;
  ASSERT_TRUE(odd.append(compressed(extent_kind::kPending, 0, 8, 8)));
  auto pending = ExtentReader::create(nullptr, false, fx.base, odd);
  EXPECT_EQ(pending->read(buf.data(), 0, 8), 0u);
  EXPECT_EQ(pending->query(query_code::kExtentMappedReader).get(), pending.get());
}

TEST(ExtentReaderTest, WritesGoThroughPlainExtentsOnly) {
  Fixture fx(8192);
  ExtentMap map;
  ASSERT_TRUE(map.append_plain(1000, 10));
  ASSERT_TRUE(map.append_plain(5000, 10));
  ASSERT_TRUE(map.append_sparse(10));

  EXPECT_FALSE(ExtentReader::create(nullptr, true, fx.base, map));  // base is read-only
  EXPECT_FALSE(ExtentReader::create(nullptr, false, nullptr, map));
  auto ro = ExtentReader::create(nullptr, false, fx.base, map);
  const std::vector<std::byte> data(30, std::byte{0xAB});
  EXPECT_EQ(ro->write(data.data(), 0, 5), 0u);

  auto rw = ExtentReader::create(nullptr, true, fx.writable_base, map);
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->write(data.data(), 5, 25), 15u);  // stops at the sparse extent
  EXPECT_EQ(rw->last_error(), error_code::kInvalidFunction);
  const auto& bytes = fx.image->bytes;
  for (int i = 1005; i < 1010; ++i) EXPECT_EQ(bytes[i], std::byte{0xAB}) << i;
  for (int i = 5000; i < 5010; ++i) EXPECT_EQ(bytes[i], std::byte{0xAB}) << i;
  EXPECT_NE(bytes[1004], std::byte{0xAB});
  EXPECT_NE(bytes[5010], std::byte{0xAB});

  // Not above the initialized size.
  rw->set_initialized_size(12);
  EXPECT_EQ(rw->write(data.data(), 0, 20), 12u);
  EXPECT_EQ(rw->write(data.data(), 12, 1), 0u);
}

}  // namespace
}  // namespace quorvan
