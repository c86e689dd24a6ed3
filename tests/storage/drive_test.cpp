/*
 * Tests for Drive, which keeps items keyed by an item number and a four-character kind, refuses
 * writes to protected items, and only raises its size through update_item. It stores texts as
 * UTF-16 and keeps a list of descriptors that describes its own items. It also makes readers on
 * demand through a ReaderFactory and caches one reader per writability. The reader tests use a
 * MemoryImage, whose opens counter and fail_open switch show how often the factory ran and whether
 * it succeeded, and a FaultSectorDevice, which brings a drive-control record with it. The lifetime
 * tests count live CountedDrive and CountedReader objects to show that dropping the last outside
 * reference frees the drive and its cached readers, even while threads read, send control records
 * and release references.
 */
#include "storage/drive.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "storage/memory_drive.h"
#include "storage/sector_reader.h"
#include "support/fault_reader.h"

namespace quorvan {
namespace {

// Items under kTest use a kind outside the drive's own kinds, so none of them is protected and
// they show plain store behaviour.
constexpr uint32_t kTest = fourcc("TEST");

// Builds n bytes that change from one position to the next, so a copy or read at the wrong offset
// shows up. Byte i is (i*7 + i/251) mod 256: for example, i = 3 gives 21 and i = 251 gives 1758
// mod 256 = 222.
std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xFF);
  return v;
}

// Wraps pattern(n) in a shared MemoryImage so the test can keep the image and still watch its
// opens counter and fail_open switch after handing it to a drive.
std::shared_ptr<MemoryImage> image_of(size_t n) {
  auto image = std::make_shared<MemoryImage>();
  image->bytes = pattern(n);
  return image;
}

TEST(DriveItemsTest, NewDriveHoldsItsBaseItems) {
  // With an empty ReaderFactory the base items come straight from the constructor arguments, and
  // no reader can ever be produced.
  auto drive = make_ref<Drive>(0x41u, ReaderFactory{}, make_type_code(drive_class::kMountPoint, device_kind::kFloppy),
                               std::string_view("Disk \xC3\xA9"));
  // Item 1 of kBase holds the flags passed first and item 2 holds the type code; drive_class and
  // device_kind are read back out of that code.
  EXPECT_EQ(drive->get_u32(1, kind::kBase), 0x41u);
  EXPECT_EQ(drive->get_u32(2, kind::kBase), 0x50011u);
  EXPECT_EQ(drive->drive_class(), drive_class::kMountPoint);
  EXPECT_EQ(drive->device_kind(), device_kind::kFloppy);
  // The UTF-8 name is kept as UTF-16 in item 32, and display_name converts it back.
  EXPECT_EQ(drive->get_text16(32, kind::kBase), u"Disk \u00e9");
  EXPECT_EQ(drive->display_name(), "Disk \xC3\xA9");
  // Item 1 of kSize reads -1 until a size has been learned.
  EXPECT_EQ(drive->get_i64(1, kind::kSize), -1);
  EXPECT_FALSE(drive->has_item(3, kind::kBase));  // no factory
  EXPECT_FALSE(drive->reader(ReaderKind::ReadOnly));
  // Only a drive that has a factory holds item 3 of kBase. The next line shows that an empty name
  // leaves item 32 absent rather than holding an empty text.
  auto with_factory = make_memory_drive(pattern(16));
  EXPECT_TRUE(with_factory->has_item(3, kind::kBase));
  EXPECT_FALSE(make_ref<Drive>(0u, ReaderFactory{}, 0u, std::string_view())->has_item(32, kind::kBase));
}

TEST(DriveItemsTest, SetItemRefusesTheProtectedItems) {
  auto drive = make_memory_drive(pattern(16));
  const uint32_t v = 7;
  // Each case pairs an item and kind with whether set_item may write it. The flags, item 3 and the
  // size are refused. The type code, other base items, other kSize items and foreign kinds are
  // accepted and read back as 7.
  struct Case {
    uint32_t item, kind;
    bool accepted;
  } cases[] = {
      {1, kind::kBase, false}, {3, kind::kBase, false}, {1, kind::kSize, false},
      {2, kind::kBase, true},  {16, kind::kBase, true}, {2, kind::kSize, true}, {1, kTest, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drive->set_item(c.item, c.kind, &v, sizeof v), c.accepted) << c.item << " " << fourcc_text(c.kind);
    if (c.accepted) {
      EXPECT_EQ(drive->get_u32(c.item, c.kind), 7u);
    }
  }
  // The refused writes left the flags at 0 and the size at -1.
  EXPECT_EQ(drive->flags(), 0u);
  EXPECT_EQ(drive->size(), -1);
  // A null value with a nonzero size is refused, but a null value of size zero is stored.
  // remove_item then succeeds exactly once.
  EXPECT_FALSE(drive->set_item(5, kTest, nullptr, 4));
  EXPECT_TRUE(drive->set_item(5, kTest, nullptr, 0));  // an empty value is a value
  EXPECT_TRUE(drive->has_item(5, kTest));
  EXPECT_TRUE(drive->remove_item(5, kTest));
  EXPECT_FALSE(drive->remove_item(5, kTest));
}

TEST(DriveItemsTest, SizeIsOnlyRaisedThroughUpdate) {
  auto drive = make_memory_drive(pattern(16));
  // Each step passes an 8-byte size through update_item, and only a positive value larger than the
  // current size is taken. So 0 and -5 are refused while the size is -1, 100 is taken, 50 and a
  // repeated 100 are refused, and 4096 is taken.
  struct Step {
    int64_t value;
    bool accepted;
    int64_t size_after;
  } steps[] = {
      {0, false, -1}, {-5, false, -1}, {100, true, 100}, {50, false, 100}, {100, false, 100}, {4096, true, 4096},
  };
  for (const auto& s : steps) {
    const auto bytes = encode_u64(static_cast<uint64_t>(s.value));
    EXPECT_EQ(drive->update_item(1, kind::kSize, bytes.data(), bytes.size()), s.accepted) << s.value;
    EXPECT_EQ(drive->size(), s.size_after);
  }
  // A 4-byte value is refused even though its number, 1048576, is larger than 4096, so the size
  // must arrive as 8 bytes.
  const uint32_t narrow = 1u << 20;
  EXPECT_FALSE(drive->update_item(1, kind::kSize, &narrow, sizeof narrow));
  // Other items go to the store through update_item, including the flags.
  const uint32_t flags = 0x800;
  // update_item passes the flags at item 1 of kBase through to the store, but refuses item 3 just
  // as set_item does.
  EXPECT_TRUE(drive->update_item(1, kind::kBase, &flags, sizeof flags));
  EXPECT_EQ(drive->flags(), 0x800u);
  EXPECT_FALSE(drive->update_item(3, kind::kBase, &flags, sizeof flags));
}

TEST(DriveItemsTest, GetItemFollowsThePointerAndSizeProtocol) {
  auto drive = make_memory_drive(pattern(16));
  const std::array<std::byte, 6> value{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}};
  ASSERT_TRUE(drive->set_bytes(9, kTest, value));

  // A null buffer asks only for the size: get_item succeeds and reports the value's 6 bytes.
  size_t size = 0;
  EXPECT_TRUE(drive->get_item(9, kTest, nullptr, size));
  EXPECT_EQ(size, 6u);

  std::array<std::byte, 8> buffer;
  buffer.fill(std::byte{0xEE});
  size = 5;  // too small: refused, nothing written
  EXPECT_FALSE(drive->get_item(9, kTest, buffer.data(), size));
  EXPECT_EQ(size, 5u);
  // Every byte still reading 0xEE shows that a refused copy writes nothing at all.
  for (auto b : buffer) EXPECT_EQ(b, std::byte{0xEE});

  size = buffer.size();  // larger: copied, size set to the value's
  EXPECT_TRUE(drive->get_item(9, kTest, buffer.data(), size));
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(buffer.data(), value.data(), 6), 0);
  // The seventh byte is untouched, so only the value's 6 bytes are copied into the larger buffer.
  EXPECT_EQ(buffer[6], std::byte{0xEE});

  size = 99;
  // An item that does not exist fails even for a size query.
  EXPECT_FALSE(drive->get_item(10, kTest, nullptr, size));
  EXPECT_EQ(drive->get_bytes(9, kTest), std::vector<std::byte>(value.begin(), value.end()));
  // get_u32 and get_u64 need exactly 4 and 8 bytes, so the 6-byte value yields neither.
  EXPECT_FALSE(drive->get_u32(9, kTest));  // wrong width
  EXPECT_FALSE(drive->get_u64(9, kTest));
}

TEST(DriveItemsTest, TextsAreStoredAsUtf16) {
  auto drive = make_memory_drive(pattern(16));
  // set_text converts UTF-8 to UTF-16. "/img/", one euro sign and ".dsk" make 10 code units, hence
  // 20 bytes. path() then reads item 33 back as UTF-8.
  ASSERT_TRUE(drive->set_text(33, kind::kBase, "/img/\xE2\x82\xAC.dsk"));
  EXPECT_EQ(drive->get_bytes(33, kind::kBase)->size(), 2u * 10u);
  EXPECT_EQ(drive->get_text16(33, kind::kBase), u"/img/\u20ac.dsk");
  EXPECT_EQ(drive->path(), "/img/\xE2\x82\xAC.dsk");
  // A stored terminator is dropped; an odd size is not a UTF-16 text.
  const char16_t terminated[] = u"ab";
  // u"ab" stored with its terminator is 6 bytes; get_text drops the trailing zero unit and returns
  // "ab".
  ASSERT_TRUE(drive->set_item(34, kind::kBase, terminated, sizeof terminated));
  EXPECT_EQ(drive->get_text(34, kind::kBase), "ab");
  // Three bytes cannot form whole UTF-16 units, so get_text fails instead of guessing.
  const char odd[3] = {'a', 0, 'b'};
  ASSERT_TRUE(drive->set_item(35, kind::kBase, odd, sizeof odd));
  EXPECT_FALSE(drive->get_text(35, kind::kBase));
}

TEST(DriveItemsTest, DescriptorListIsWalkedUpToTheFirstGap) {
  // An ItemDescriptor is an item number, a kind and an attribute word.
  auto drive = make_ref<Drive>(0u, ReaderFactory{}, 0u, std::string_view("d"));
  const ItemDescriptor three[] = {{2, kind::kBase, 0}, {32, kind::kBase, 0}, {1, kind::kSize, 4}};
  // set_descriptors puts the count in item 0 of kDesc and each descriptor in items 1 to n, 12
  // bytes each, as the next three checks read back.
  drive->set_descriptors(three);
  EXPECT_EQ(drive->get_u32(0, kind::kDesc), 3u);
  EXPECT_EQ(drive->descriptors(), std::vector<ItemDescriptor>(std::begin(three), std::end(three)));
  EXPECT_EQ(drive->get_bytes(3, kind::kDesc)->size(), 12u);

  const ItemDescriptor one[] = {{7, kTest, 2}};
  drive->set_descriptors(one);  // stale higher descriptors go
  EXPECT_EQ(drive->descriptors().size(), 1u);
  EXPECT_FALSE(drive->has_item(2, kind::kDesc));

  // add_descriptor appends after the last entry and raises the count to 2. A second descriptor for
  // the same item and kind is refused, even when its attributes differ.
  EXPECT_TRUE(drive->add_descriptor({8, kTest, 0}));
  EXPECT_FALSE(drive->add_descriptor({7, kTest, 9}));  // already described
  EXPECT_EQ(drive->get_u32(0, kind::kDesc), 2u);

  // A malformed descriptor ends the walk.
  const uint32_t junk = 1;
  // Item 2 of kDesc now holds 4 bytes instead of 12, so descriptors() stops after the first entry
  // even though item 0 still says 2.
  ASSERT_TRUE(drive->set_item(2, kind::kDesc, &junk, sizeof junk));
  EXPECT_EQ(drive->descriptors().size(), 1u);
}

TEST(DriveItemsTest, CopyItemsWalksTheSourceDescriptors) {
  // A fresh source is built for each case. It holds one item that is described, one that is held
  // only, and one that is described only, plus a size learned through update_item.
  auto make_source = [] {
    auto from = make_memory_drive(pattern(16), {.name = "source"});
    from->set_u32(5, kTest, 55);
    from->set_u32(6, kTest, 66);  // held but not described: never copied
    from->add_descriptor({5, kTest, 7});
    from->add_descriptor({9, kTest, 0});  // described but not held
    const auto size = encode_u64(4096);
    from->update_item(1, kind::kSize, size.data(), size.size());
    return from;
  };
  struct Case {
    bool replace;
    size_t copied;
    const char* name_after;
  } cases[] = {{false, 1, "target"}, {true, 3, "source"}};
  // The case counts show what copy_items writes: without replace only item 5, while the target
  // keeps its own name and type code; with replace three items, including the source's name and
  // type code.
  for (const auto& c : cases) {
    auto from = make_source();
    auto to = make_ref<Drive>(0u, ReaderFactory{}, 0u, std::string_view("target"));
    to->set_u32(2, kind::kBase, 1234);  // replaced only with replace
    EXPECT_EQ(to->copy_items(*from, c.replace), c.copied);
    EXPECT_EQ(to->display_name(), c.name_after);
    EXPECT_EQ(to->get_u32(2, kind::kBase), c.replace ? from->type_code() : 1234u);
    EXPECT_EQ(to->get_u32(5, kTest), 55u);
    // Item 6 is held but not described, and item 9 is described but not held, so neither reaches
    // the target.
    EXPECT_FALSE(to->has_item(6, kTest));
    EXPECT_FALSE(to->has_item(9, kTest));
    EXPECT_EQ(to->size(), -1);  // the size is not set through set_item
    // The copied item is published here too, with its attribute word.
    bool described = false;
    for (const auto& d : to->descriptors())
      if (d.item == 5 && d.kind == kTest) described = d.attributes == 7;
    EXPECT_TRUE(described);
  }
}

// ---- readers ----

TEST(DriveReadersTest, ReadersAreMadeOnceAndCached) {
  // The first ReadOnly request runs the factory, and query_reader(16) returns that same cached
  // reader. The Writable request opens a second reader, which brings opens to 2.
  auto image = image_of(1000);
  auto drive = make_memory_drive(image);
  auto r1 = drive->reader(ReaderKind::ReadOnly);
  auto r2 = drive->query_reader(16);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1, r2);
  EXPECT_FALSE(r1->is_writable());
  auto w = drive->reader(ReaderKind::Writable);
  ASSERT_TRUE(w);
  EXPECT_NE(w, r1);
  EXPECT_TRUE(w->is_writable());
  EXPECT_EQ(image->opens.load(), 2u);
  // Making the first reader sets the size from it and sets kItemsTaken.
  EXPECT_EQ(drive->size(), 1000);  // taken from the reader
  EXPECT_EQ(drive->flags() & drive_flag::kItemsTaken, drive_flag::kItemsTaken);
  // Only query code 16 yields the read-only reader; code 15 yields nothing.
  EXPECT_FALSE(drive->query_reader(15));
  EXPECT_EQ(r1->drive().get(), drive.get());
}

TEST(DriveReadersTest, ConcurrentFirstRequestsShareOneReader) {
  auto image = image_of(4096);
  auto drive = make_memory_drive(image);
  std::vector<Ref<Reader>> got(6);
  std::vector<std::thread> threads;
  // Six threads ask for the first reader at once. All of them get the same object and the image is
  // opened once, so concurrent first requests share a single factory call.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = drive->reader(ReaderKind::ReadOnly); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r, got[0]);
  EXPECT_EQ(image->opens.load(), 1u);
}

TEST(DriveReadersTest, ReopenRules) {
  enum class Before { None, ReadOnly, Writable };
  struct Case {
    const char* what;
    Before before;
    bool can_open;
    bool expect_reader;
    bool expect_writable;
    int64_t size_after;
  } cases[] = {
      {"only a read-only reader", Before::ReadOnly, true, true, false, 512},
      {"a writable reader", Before::Writable, true, true, true, 512},
      {"no reader", Before::None, true, true, false, 512},
      {"no reader, cannot open", Before::None, false, false, false, -1},
      {"a reader, cannot open", Before::ReadOnly, false, false, false, -1},
  };
  // Reopen replaces the cache with one fresh reader, writable only if a writable reader existed
  // before, and releases both old readers. If the open fails, the size falls to -1 when a reader
  // had existed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = image_of(512);
    auto drive = make_memory_drive(image);
    Ref<Reader> old;
    if (c.before == Before::ReadOnly) old = drive->reader(ReaderKind::ReadOnly);
    if (c.before == Before::Writable) {
      drive->reader(ReaderKind::ReadOnly);
      old = drive->reader(ReaderKind::Writable);
    }
    if (c.before == Before::None) {
      // Give the drive a known size without a reader: a failed reopen must then leave it alone.
      const auto size = encode_u64(777);
      // 777 differs from the image's 512 bytes, so the final check can tell a kept size from one
      // learned from a reader.
      drive->update_item(1, kind::kSize, size.data(), size.size());
    }
    image->fail_open = !c.can_open;
    auto fresh = drive->reader(ReaderKind::Reopen);
    EXPECT_EQ(static_cast<bool>(fresh), c.expect_reader);
    if (fresh) {
      EXPECT_NE(fresh, old);
      EXPECT_EQ(fresh->is_writable(), c.expect_writable);
      EXPECT_EQ(drive->cached_reader(c.expect_writable), fresh);
      EXPECT_FALSE(drive->cached_reader(!c.expect_writable));  // both old ones were released
    }
    // This overrides the table's -1 for "no reader, cannot open": with no earlier reader, the
    // failed reopen leaves 777 in place, while "a reader, cannot open" drops to -1.
    EXPECT_EQ(drive->size(), c.before == Before::None && !c.can_open ? 777 : c.size_after);
  }
}

TEST(DriveReadersTest, FailedOpenLeavesTheSizeAlone) {
  auto image = image_of(512);
  // With fail_open set the factory returns nothing, and the size learned earlier stays 4096. Once
  // the switch is cleared, the next request runs the factory again and takes the image's 512.
  image->fail_open = true;
  auto drive = make_memory_drive(image);
  const auto size = encode_u64(4096);
  drive->update_item(1, kind::kSize, size.data(), size.size());
  EXPECT_FALSE(drive->reader(ReaderKind::ReadOnly));
  EXPECT_EQ(drive->size(), 4096);
  image->fail_open = false;
  EXPECT_TRUE(drive->reader(ReaderKind::ReadOnly));  // a later request tries again
  EXPECT_EQ(drive->size(), 512);
}

// A drive whose readers are sector devices over the drive's bytes: they bring the drive-control record.
ReaderFactory sector_factory(size_t bytes, DriveControl control) {
  // Each call makes a new FaultSectorDevice over pattern(bytes), with the given control record and
  // writability, bound to the requesting drive.
  return [bytes, control](Drive& drive, bool writable) -> Ref<Reader> {
    return make_valid<testing::FaultSectorDevice>(&drive, pattern(bytes), control, writable);
  };
}

TEST(DriveReadersTest, FirstReaderItemsAreTakenOverOnce) {
  DriveControl control;
  control.attempts = 2;
  // The loop runs once with no flags and once with kItemsTaken already set; a preset flag makes
  // the drive skip taking over the first reader's items.
  for (uint32_t initial_flags : {0u, drive_flag::kItemsTaken}) {
    SCOPED_TRACE(initial_flags);
    auto drive = make_ref<Drive>(initial_flags, sector_factory(4096, control), 0u, std::string_view("dev"));
    // One descriptor is set beforehand, so a takeover shows up as a second descriptor for item 16.
    drive->set_descriptors(std::vector<ItemDescriptor>{{32, kind::kBase, 0}});
    ASSERT_TRUE(drive->reader(ReaderKind::ReadOnly));
    const bool takes = initial_flags == 0;
    EXPECT_EQ(drive->has_item(16, kind::kBase), takes);
    EXPECT_EQ(drive->descriptors().size(), takes ? 2u : 1u);
    // The size is learned either way; only item 16 and its descriptor depend on the flag.
    EXPECT_EQ(drive->size(), 4096);
    EXPECT_NE(drive->flags() & drive_flag::kItemsTaken, 0u);
    // Later readers do not bring their items again.
    drive->remove_item(16, kind::kBase);
    // Item 16 was removed above and the flag is now set, so this second reader does not bring the
    // item back.
    ASSERT_TRUE(drive->reader(ReaderKind::Writable));
    EXPECT_FALSE(drive->has_item(16, kind::kBase));
  }
}

TEST(DriveReadersTest, DriveControlUpdatesPassThroughTheCachedReaders) {
  // Both readers are cached first, so update_item on item 16 of kBase reaches each of them, and
  // each one clamps the record to its allowed ranges.
  auto drive = make_ref<Drive>(0u, sector_factory(8192, DriveControl{}), 0u, std::string_view("dev"));
  auto ro = drive->reader(ReaderKind::ReadOnly);
  auto rw = drive->reader(ReaderKind::Writable);
  DriveControl wanted;
  wanted.attempts = 3;
  wanted.sector_log2 = 0;         // out of range: the device default (512)
  wanted.max_transfer_log2 = 30;  // above the largest allowed: lowered to 18
  wanted.alignment_log2 = 0;      // becomes 1
  const auto bytes = wanted.encode();
  // update_item succeeds here only because the cached readers accepted the record.
  ASSERT_TRUE(drive->update_item(16, kind::kBase, bytes.data(), bytes.size()));
  for (const auto& r : {ro, rw}) {
    const auto c = static_cast<SectorReader*>(r.get())->drive_control();
    EXPECT_EQ(c.attempts, 3u);
    EXPECT_EQ(c.sector_log2, 9u);
    EXPECT_EQ(c.max_transfer_log2, 18u);
    EXPECT_EQ(c.alignment_log2, 1u);
  }
  // The drive keeps what the readers settled on.
  auto stored = DriveControl::decode(*drive->get_bytes(16, kind::kBase));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, static_cast<SectorReader*>(ro.get())->drive_control());
  // A record of the wrong size is refused by the readers and changes nothing.
  EXPECT_FALSE(drive->update_item(16, kind::kBase, bytes.data(), 19));
  // The 19-byte record was refused, so the writable reader still has attempts 3.
  EXPECT_EQ(static_cast<SectorReader*>(rw.get())->drive_control().attempts, 3u);
  // Readers that do not take the record refuse it.
  auto plain = make_memory_drive(pattern(64));
  // A memory reader does not accept drive-control records, so while it is cached update_item fails
  // and nothing is stored. Once drop_readers empties the cache, the record goes straight to the
  // store.
  plain->reader(ReaderKind::ReadOnly);
  EXPECT_FALSE(plain->update_item(16, kind::kBase, bytes.data(), bytes.size()));
  EXPECT_FALSE(plain->has_item(16, kind::kBase));
  plain->drop_readers();
  EXPECT_TRUE(plain->update_item(16, kind::kBase, bytes.data(), bytes.size()));  // no reader: stored
}

// ---- lifetime ----

class CountedDrive : public Drive {
 public:
  // Counts live drives through *alive. The destructor is protected, so a CountedDrive can only end
  // through its Ref.
  CountedDrive(ReaderFactory f, int* alive) : Drive(0u, std::move(f), 0u, std::string_view("counted")), alive_(alive) {
    ++*alive_;
  }

 protected:
  ~CountedDrive() override { --*alive_; }

 private:
  int* alive_;
};

// The same counting for readers, each one over the shared MemoryImage.
class CountedReader : public MemoryReader {
 public:
  CountedReader(Drive* d, bool w, std::shared_ptr<MemoryImage> image, int* alive)
      : MemoryReader(d, w, std::move(image)), alive_(alive) {
    ++*alive_;
  }

 protected:
  ~CountedReader() override { --*alive_; }

 private:
  int* alive_;
};

TEST(DriveLifetimeTest, LastOutsideReferenceFreesTheDriveAndItsReaders) {
  int drives = 0, readers = 0;
  auto image = image_of(256);
  // Every reader made by this factory shares one 256-byte image and one counter.
  ReaderFactory factory = [&readers, image](Drive& d, bool w) -> Ref<Reader> {
    return make_valid<CountedReader>(&d, w, image, &readers);
  };

  {  // cached readers only: all go with the drive
    auto drive = make_ref<CountedDrive>(factory, &drives);
    ASSERT_TRUE(drive->reader(ReaderKind::ReadOnly));
    ASSERT_TRUE(drive->reader(ReaderKind::Writable));
    // ref_count is 3: the test's Ref plus one for each cached reader. Leaving the scope still
    // frees the drive and both readers, so the cache does not keep its own drive alive.
    EXPECT_EQ(drive->ref_count(), 3u);
    EXPECT_EQ(readers, 2);
    // A reference taken and given back through a reader does not end the drive early.
    drive->cached_reader(false)->query(2).reset();
    // The reference that query(2) handed out and that was dropped at once did not end the drive
    // early.
    EXPECT_EQ(drives, 1);
  }
  EXPECT_EQ(drives, 0);
  EXPECT_EQ(readers, 0);

  {  // a reader held outside keeps the drive alive until it goes
    Ref<Reader> kept;
    {
      auto drive = make_ref<CountedDrive>(factory, &drives);
      // kept is an outside reference to the read-only reader. When the drive's Ref goes, the
      // cached writable reader is freed, but kept keeps the drive alive with an empty cache and
      // can still read.
      kept = drive->reader(ReaderKind::ReadOnly);
      drive->reader(ReaderKind::Writable);
    }
    EXPECT_EQ(drives, 1);
    EXPECT_EQ(readers, 1);  // the cached writable one went; the kept one stays
    ASSERT_TRUE(kept->drive());
    EXPECT_EQ(kept->drive()->display_name(), "counted");
    EXPECT_FALSE(kept->drive()->cached_reader(false));
    std::byte b[4];
    EXPECT_EQ(kept->read(b, 0, 4), 4u);
  }
  EXPECT_EQ(drives, 0);
  EXPECT_EQ(readers, 0);

  {  // a reopen while a caller holds the old reader
    auto drive = make_ref<CountedDrive>(factory, &drives);
    auto old = drive->reader(ReaderKind::ReadOnly);
    // Reopen drops the cache's old reader, but old still holds it, so two readers exist until old
    // is reset.
    auto fresh = drive->reader(ReaderKind::Reopen);
    EXPECT_EQ(readers, 2);
    old.reset();
    EXPECT_EQ(readers, 1);
  }
  EXPECT_EQ(drives, 0);
  EXPECT_EQ(readers, 0);
}

TEST(DriveLifetimeTest, ReadsControlChangesAndReleasesFromSeveralThreads) {
  // Readers report failures under their transfer lock (reading the drive's name) while the drive passes
  // control records to them and references come and go: no deadlock, no race, nothing left behind.
  int drives = 0;
  DriveControl control;
  control.attempts = 1;
  auto factory = [control](Drive& d, bool writable) -> Ref<Reader> {
    auto device = make_valid<testing::FaultSectorDevice>(&d, pattern(64 * 1024), control, writable);
    // The fault is added only when the device was actually made.
    if (device) device->add_read_fault({40, -1, testing::FaultMode::IoError});
    return device;
  };
  auto drive = make_ref<CountedDrive>(factory, &drives);
  auto ro = drive->reader(ReaderKind::ReadOnly);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of ro, so the reader, and through it the drive, outlive
    // the resets below.
    threads.emplace_back([reader = ro, t] {
      std::vector<std::byte> buf(8192);
      for (int i = 0; i < 200; ++i) {
        // Positions stay below 61440, so a 4096-byte read ends inside the 65536-byte image; for
        // example, i = 1 and t = 1 give 1237 + 511 = 1748.
        const int64_t position = (i * 1237 + t * 511) % (60 * 1024);
        EXPECT_EQ(reader->read(buf.data(), position, 4096), 4096u);
        auto d = reader->drive();
        EXPECT_EQ(d->display_name(), "counted");
        // Asking for a Writable reader from the reading threads races reader creation against the
        // control updates.
        d->reader(ReaderKind::Writable);
      }
    });
  }
  // Cycles attempts through 1 to 3 and max_transfer_log2 through 9 to 16. The cached reader
  // accepts every record.
  threads.emplace_back([d = drive] {
    for (uint32_t i = 0; i < 200; ++i) {
      DriveControl c;
      c.attempts = 1 + i % 3;
      c.max_transfer_log2 = 9 + i % 8;
      const auto bytes = c.encode();
      EXPECT_TRUE(d->update_item(16, kind::kBase, bytes.data(), bytes.size()));
    }
  });
  drive.reset();  // the threads hold the last references
  ro.reset();
  for (auto& th : threads) th.join();
  // After the joins no thread holds a reference, so the count returning to 0 shows that nothing
  // was left behind.
  EXPECT_EQ(drives, 0);
}

}  // namespace
}  // namespace quorvan
