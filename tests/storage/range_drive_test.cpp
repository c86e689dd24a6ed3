/*
 * Tests the range drive, which exposes the stretch from a parent drive's offset to offset plus
 * size, and the empty-space drive, which reads zeros. Most tests build a parent first, either an
 * in-memory image or a file opened with open_image_file, and register it in a DriveTree. They then
 * call create_range_drive, register the range with tree->set, and read or write through
 * tree->open_reader or the drive's own reader. The cases cover the stamped items, the CTRL/BLDM
 * start shift, the factory's refusals, the RAID layout defaults, parent removal, short reads and
 * writes at either end, and reads shared between threads.
 */
#include "storage/range_drive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "storage/drive_tree.h"
#include "storage/extent_reader.h"
#include "storage/memory_drive.h"
#include "storage/path_reader.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The generator is seeded with a fixed 5, so every call with the same n yields identical bytes,
// and reader output can be compared with any copy of the pattern.
std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  std::mt19937 rng(5);
  for (auto& b : v) b = static_cast<std::byte>(rng() & 0xFF);
  return v;
}

// A tree with one in-memory parent drive at index 0.
struct TreeWithParent {
  Ref<DriveTree> tree = DriveTree::create();
  // The image is shared with the memory drive, so tests can inspect bytes after writes and switch
  // fail_open on later.
  std::shared_ptr<MemoryImage> image = std::make_shared<MemoryImage>();
  // Holds -1 until the constructor stores the index returned by tree->set.
  int32_t parent = -1;

  // The prepare callback runs on the drive before it is registered, so items such as the logical
  // disk offset are already present when the tree stores it.
  explicit TreeWithParent(size_t n, const std::function<void(Drive&)>& prepare = {}) {
    image->bytes = pattern(n);
    auto drive = make_memory_drive(image);
    if (prepare) prepare(*drive);
    parent = tree->set(drive, -1);
  }
};

TEST(RangeDriveTest, RangeOfAnImageFileReadsItsStretch) {
  testing::TempDir dir;
  const auto bytes = pattern(static_cast<size_t>(10 * kMiB));
  testing::write_file(dir / "disk.img", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto tree = DriveTree::create();
  auto image = open_image_file((dir / "disk.img").string());
  ASSERT_TRUE(image);
  const int32_t parent = tree->set(image, -1);
  ASSERT_GE(parent, 0);

  // Asks for a range starting at 1 MiB into the parent and 2 MiB long; creation stamps the parent
  // list, tree handle, offset and size items that are checked below.
  auto range = create_range_drive(*tree, parent, kMiB, 2 * kMiB, "Recognized1", 0x10);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->flags(), 0x112u);
  EXPECT_EQ(range->type_code(), 0xFFFF0020u);
  EXPECT_EQ(range->display_name(), "Recognized1");
  EXPECT_EQ(get_indices(*range, drva_item::kParents), std::vector<uint32_t>{static_cast<uint32_t>(parent)});
  EXPECT_EQ(range->get_u64(drva_item::kTreeHandle, kind::kDrva), tree->handle());
  EXPECT_EQ(range->get_i64(part_item::kOffset, kind::kPart), kMiB);
  EXPECT_EQ(range->get_i64(part_item::kSize, kind::kPart), 2 * kMiB);
  EXPECT_EQ(range->size(), 2 * kMiB);

  // The parent's children list names the range only after the range itself is registered.
  const int32_t index = tree->set(range, -1);
  ASSERT_GE(index, 0);
  EXPECT_EQ(get_indices(*tree->get(parent), drva_item::kChildren), std::vector<uint32_t>{static_cast<uint32_t>(index)});
  Ref<Reader> reader = tree->open_reader(index, false);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), 2 * kMiB);
  EXPECT_EQ(tree->get(index)->size(), 2 * kMiB);

  // The buffer is 4096 bytes larger than the range, so the read returns just 2 MiB: range bytes 0
  // to 2 MiB are parent bytes 1 MiB to 3 MiB.
  std::vector<std::byte> got(static_cast<size_t>(2 * kMiB + 4096));
  ASSERT_EQ(reader->read(std::span(got), 0), static_cast<uint32_t>(2 * kMiB));
  EXPECT_TRUE(std::equal(bytes.begin() + kMiB, bytes.begin() + 3 * kMiB, got.begin()));

  // Filled with 0x55 so that any byte written past the returned count would show up at tail[10].
  std::vector<std::byte> tail(100, std::byte{0x55});
  // At 2 MiB - 10 only 10 range bytes remain, so 100 requested gives 10, matching parent bytes
  // from 3 MiB - 10.
  EXPECT_EQ(reader->read(tail.data(), 2 * kMiB - 10, 100), 10u);
  EXPECT_EQ(0, std::memcmp(tail.data(), bytes.data() + 3 * kMiB - 10, 10));
  EXPECT_EQ(tail[10], std::byte{0x55});
  EXPECT_EQ(reader->read(tail.data(), 2 * kMiB, 1), 0u);
}

// The expected start is a position in the parent image. For example, CTRL with BLDM 4096 gives
// 1000 + 4096 = 5096, and BLDM -1000 gives 0. With BLDM -1001 the start would be -1, so no reader
// opens and the drive size reads -1.
TEST(RangeDriveTest, ControlledRangeIsShiftedByTheParentsLogicalDiskOffset) {
  struct Case {
    const char* what;
    bool ctrl;
    std::optional<int64_t> bldm;  // on the parent
    int64_t expected_start;       // -1: no reader
  } cases[] = {
      {"no CTRL: BLDM ignored", false, 4096, 1000},
      {"CTRL without BLDM", true, std::nullopt, 1000},
      {"CTRL and BLDM", true, 4096, 5096},
      {"CTRL and negative BLDM", true, -1000, 0},
      {"CTRL and BLDM below the parent's start", true, -1001, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TreeWithParent fx(64 * 1024, [&](Drive& d) {
      if (c.bldm) d.set_u64(bldm_item::kLogicalDiskOffset, kind::kBldm, static_cast<uint64_t>(*c.bldm));
    });
    auto range = create_range_drive(*fx.tree, fx.parent, 1000, 100, "r", 0);
    ASSERT_TRUE(range);  // made before CTRL is attached, at the plain offset
    // CTRL is set after create_range_drive, so any shift must be applied when the tree opens the
    // reader, not at creation.
    if (c.ctrl) range->set_u32(ctrl_item::kCreatedByUser, kind::kCtrl, 1);
    const int32_t index = fx.tree->set(range, -1);
    ASSERT_GE(index, 0);
    Ref<Reader> reader = fx.tree->open_reader(index, false);
    if (c.expected_start < 0) {
      EXPECT_FALSE(reader);
      EXPECT_EQ(fx.tree->get(index)->size(), -1);
      continue;
    }
    ASSERT_TRUE(reader);
    std::vector<std::byte> got(100);
    ASSERT_EQ(reader->read(std::span(got), 0), 100u);
    EXPECT_EQ(0, std::memcmp(got.data(), fx.image->bytes.data() + c.expected_start, 100));
  }
}

// Each case builds a complete range drive by hand and spoils one item; only the unspoiled one may
// yield a reader.
TEST(RangeDriveTest, FactoryRefusesIncompleteItems) {
  TreeWithParent fx(8192);
  auto other_tree = DriveTree::create();
  // The temporary tree is destroyed at the end of this statement, so its handle names no live
  // tree.
  const uint64_t gone_handle = DriveTree::create()->handle();  // released at once
  const uint32_t parent = static_cast<uint32_t>(fx.parent);
  const uint32_t two[] = {parent, parent};
  // The tree holds only the parent at index 0, so slot 7 is empty.
  const uint32_t empty_slot = 7;

  struct Case {
    const char* what;
    std::function<void(Drive&)> spoil;
  } cases[] = {
      {"complete", [](Drive&) {}},
      {"no tree handle", [](Drive& d) { d.remove_item(drva_item::kTreeHandle, kind::kDrva); }},
      {"tree gone", [&](Drive& d) { d.set_u64(drva_item::kTreeHandle, kind::kDrva, gone_handle); }},
      {"another tree", [&](Drive& d) { other_tree->stamp(d); }},
      {"no parent list", [](Drive& d) { d.remove_item(drva_item::kParents, kind::kDrva); }},
      {"empty parent list", [](Drive& d) { d.set_bytes(drva_item::kParents, kind::kDrva, {}); }},
      {"two parents", [&](Drive& d) { d.set_bytes(drva_item::kParents, kind::kDrva, encode_indices(two)); }},
      {"parent slot empty",
       [&](Drive& d) {
         d.set_bytes(drva_item::kParents, kind::kDrva, encode_indices({&empty_slot, 1}));
       }},
      {"no offset", [](Drive& d) { d.remove_item(part_item::kOffset, kind::kPart); }},
      {"no size", [](Drive& d) { d.remove_item(part_item::kSize, kind::kPart); }},
      {"32-bit size", [](Drive& d) { d.set_u32(part_item::kSize, kind::kPart, 100); }},
      {"negative offset", [](Drive& d) { d.set_u64(part_item::kOffset, kind::kPart, static_cast<uint64_t>(-1)); }},
      {"negative size", [](Drive& d) { d.set_u64(part_item::kSize, kind::kPart, static_cast<uint64_t>(-1)); }},
      {"end overflows", [](Drive& d) { d.set_u64(part_item::kSize, kind::kPart, 0x7FFFFFFFFFFFFFFFull); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built with the same flags, reader factory and type code as create_range_drive, then stamped
    // with the tree and given the items it would set.
    auto drive = make_ref<Drive>(kRangeDriveFlags, ReaderFactory(range_reader_factory), kRangeDriveTypeCode,
                                 std::string_view("r"));
    fx.tree->stamp(*drive);
    drive->set_bytes(drva_item::kParents, kind::kDrva, encode_indices({&parent, 1}));
    drive->set_u64(part_item::kOffset, kind::kPart, 100);
    drive->set_u64(part_item::kSize, kind::kPart, 100);
    c.spoil(*drive);
    EXPECT_EQ(static_cast<bool>(drive->reader(ReaderKind::ReadOnly)), std::string(c.what) == "complete");
  }

  // The same through create_range_drive: no parent, an empty slot, a parent that cannot be opened.
  EXPECT_FALSE(create_range_drive(*fx.tree, -1, 0, 100, "r", 0));
  // Arguments in order: an empty slot, a negative offset, then a tree that holds no drive at index
  // 0.
  EXPECT_FALSE(create_range_drive(*fx.tree, 7, 0, 100, "r", 0));
  EXPECT_FALSE(create_range_drive(*fx.tree, fx.parent, -5, 100, "r", 0));
  EXPECT_FALSE(create_range_drive(*other_tree, fx.parent, 0, 100, "r", 0));
  // Dropping the parent's readers forces a reopen, and fail_open makes that reopen fail.
  fx.image->fail_open = true;
  fx.tree->get(fx.parent)->drop_readers();
  EXPECT_FALSE(create_range_drive(*fx.tree, fx.parent, 0, 100, "r", 0));
  // None of the failed calls added anything, so only the parent remains.
  EXPECT_EQ(fx.tree->count(), 1u);
}

// Without RAID items the layout reports block size 0x10000 and order 0; once set, the items'
// values are read instead.
TEST(RangeDriveTest, LayoutReadsRaidItemsWithDefaults) {
  TreeWithParent fx(8192);
  auto range = create_range_drive(*fx.tree, fx.parent, 10, 20, "r", 0);
  ASSERT_TRUE(range);
  auto layout = read_range_layout(*range);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->parent, fx.parent);
  EXPECT_EQ(layout->offset, 10);
  EXPECT_EQ(layout->size, 20);
  EXPECT_FALSE(layout->has_ctrl);
  EXPECT_EQ(layout->raid_block_size, 0x10000u);
  EXPECT_EQ(layout->raid_block_order, 0u);
  range->set_u64(raid_item::kBlockSize, kind::kRaid, 0x8000);
  range->set_u32(raid_item::kBlockOrder, kind::kRaid, 1);
  layout = read_range_layout(*range);
  EXPECT_EQ(layout->raid_block_size, 0x8000u);
  EXPECT_EQ(layout->raid_block_order, 1u);
}

TEST(RangeDriveTest, RemovingTheParentRemovesTheRange) {
  TreeWithParent fx(64 * 1024);
  auto range = create_range_drive(*fx.tree, fx.parent, 4096, 4096, "r", 0);
  ASSERT_TRUE(range);
  const int32_t index = fx.tree->set(range, -1);
  // Index 1 because the parent occupies index 0.
  ASSERT_EQ(index, 1);
  // The test drops its own reference to the range drive before opening a reader.
  range.reset();
  Ref<Reader> held = fx.tree->open_reader(index, false);
  ASSERT_TRUE(held);

  ASSERT_TRUE(fx.tree->remove(fx.parent));
  // Removing the parent also removes its range child, leaving the tree empty.
  EXPECT_FALSE(fx.tree->get(index));
  EXPECT_EQ(fx.tree->count(), 0u);

  // A reader someone still holds keeps its parent's reader and goes on reading the same bytes.
  std::vector<std::byte> got(4096);
  ASSERT_EQ(held->read(std::span(got), 0), 4096u);
  EXPECT_EQ(0, std::memcmp(got.data(), fx.image->bytes.data() + 4096, 4096));
}

TEST(RangeDriveTest, SizeZeroReadsNothing) {
  TreeWithParent fx(8192);
  // Offsets include the parent's end and 1 << 40, far past it; a zero-size range is still created
  // there, reads return 0, and b is left untouched.
  for (int64_t offset : {int64_t{0}, int64_t{4096}, int64_t{8192}, int64_t{1} << 40}) {
    SCOPED_TRACE(offset);
    auto range = create_range_drive(*fx.tree, fx.parent, offset, 0, "r", 0);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->size(), 0);
    Ref<Reader> reader = range->reader(ReaderKind::ReadOnly);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->size(), 0);
    std::byte b{0x55};
    EXPECT_EQ(reader->read(&b, 0, 1), 0u);
    EXPECT_EQ(b, std::byte{0x55});
  }
}

TEST(RangeDriveTest, RangePastTheParentsEndReadsShort) {
  TreeWithParent fx(static_cast<size_t>(10 * kMiB));
  // The range runs from 9 MiB to 11 MiB over a 10 MiB parent, yet its reader still reports 2 MiB.
  auto range = create_range_drive(*fx.tree, fx.parent, 9 * kMiB, 2 * kMiB, "r", 0);
  ASSERT_TRUE(range);
  Ref<Reader> reader = range->reader(ReaderKind::ReadOnly);
  EXPECT_EQ(reader->size(), 2 * kMiB);
  std::vector<std::byte> got(100);
  // Range position 1 MiB - 10 is parent position 10 MiB - 10, where only 10 bytes exist; at 1 MiB
  // nothing is left.
  EXPECT_EQ(reader->read(got.data(), kMiB - 10, 100), 10u);
  EXPECT_EQ(0, std::memcmp(got.data(), fx.image->bytes.data() + 10 * kMiB - 10, 10));
  EXPECT_EQ(reader->read(got.data(), kMiB, 100), 0u);
}

// Range 1000 to 1100 of the parent; writing 50 bytes at range position 80 is cut to 20, touching
// parent bytes 1080 to 1099 and leaving 1100 as it was.
TEST(RangeDriveTest, WritableRangeWritesIntoItsStretchOnly) {
  TreeWithParent fx(8192);
  auto range = create_range_drive(*fx.tree, fx.parent, 1000, 100, "r", 0);
  const int32_t index = fx.tree->set(range, -1);
  Ref<Reader> writer = fx.tree->open_reader(index, true);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->is_writable());
  const std::vector<std::byte> data(50, std::byte{0xEE});
  const std::byte before = fx.image->bytes[1100];
  EXPECT_EQ(writer->write(data.data(), 80, 50), 20u);  // cut at the range's end
  for (int i = 1080; i < 1100; ++i) EXPECT_EQ(fx.image->bytes[i], std::byte{0xEE}) << i;
  EXPECT_EQ(fx.image->bytes[1100], before);
  // A reader opened without write access refuses to write.
  EXPECT_FALSE(fx.tree->open_reader(index, false)->write(data.data(), 0, 1));
}

// Four threads share one reader for 300 random reads each. Every read must return min(5000, 200000
// - p) bytes equal to parent bytes 12345 + p onward; since 12345 + 200000 is below 256 KiB, no
// read reaches past the parent.
TEST(RangeDriveTest, SharedRangeReaderServesSeveralThreads) {
  TreeWithParent fx(256 * 1024);
  auto range = create_range_drive(*fx.tree, fx.parent, 12345, 200000, "r", 0);
  const int32_t index = fx.tree->set(range, -1);
  Ref<Reader> reader = fx.tree->open_reader(index, false);
  ASSERT_TRUE(reader);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      std::vector<std::byte> buf(5000);
      for (int k = 0; k < 300; ++k) {
        const int64_t p = rng() % 200000;
        const uint32_t n = reader->read(buf.data(), p, 5000);
        if (n != std::min<int64_t>(5000, 200000 - p) ||
            std::memcmp(buf.data(), fx.image->bytes.data() + 12345 + p, n) != 0)
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A 4096-byte empty space reads zeros and returns nothing at or past its size. A read of 200 at
// 4000 gives 96, leaving buf[96] untouched. It refuses a writable reader, and writes through the
// read-only one return 0.
TEST(EmptySpaceTest, ReadsZerosUpToItsSize) {
  auto drive = create_empty_space(4096, 0x40, "Empty space");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->flags(), 0x42u);
  EXPECT_EQ(drive->type_code(), 0xFFFF0020u);
  EXPECT_EQ(drive->display_name(), "Empty space");
  EXPECT_EQ(drive->get_i64(part_item::kSize, kind::kPart), 4096);
  EXPECT_EQ(drive->size(), 4096);
  Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(reader);
  std::vector<std::byte> buf(5000, std::byte{0x55});
  EXPECT_EQ(reader->read(buf.data(), 0, 4096), 4096u);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(buf[i], std::byte{0}) << i;
  EXPECT_EQ(buf[4096], std::byte{0x55});
  EXPECT_EQ(reader->read(buf.data(), 4096, 4096), 0u);
  std::fill(buf.begin(), buf.end(), std::byte{0x55});
  EXPECT_EQ(reader->read(buf.data(), 4000, 200), 96u);
  EXPECT_EQ(buf[95], std::byte{0});
  EXPECT_EQ(buf[96], std::byte{0x55});
  EXPECT_FALSE(drive->reader(ReaderKind::Writable));
  EXPECT_EQ(reader->write(buf.data(), 0, 1), 0u);
}

// Zero and negative sizes both give a drive of size 0 whose reader reads nothing.
TEST(EmptySpaceTest, SizeZeroOrNegativeGivesAnEmptyReader) {
  for (int64_t size : {int64_t{0}, int64_t{-1}, int64_t{-4096}}) {
    SCOPED_TRACE(size);
    auto drive = create_empty_space(size, 0, "Empty space");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->size(), 0);
    Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
    EXPECT_EQ(reader->size(), 0);
    std::byte b{0x55};
    EXPECT_EQ(reader->read(&b, 0, 1), 0u);
  }
}

}  // namespace
}  // namespace quorvan
