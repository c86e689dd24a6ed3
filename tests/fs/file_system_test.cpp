// The file-system registry and detection: the order in which types are tried, what detection leaves
// in the drive's 'RCFS' items, detection when a reader is attached, and the common part of FileSystem.
#include "fs/file_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "storage/drive_tree.h"
#include "storage/memory_drive.h"
#include "support/fake_file_system.h"
#include "support/log_capture.h"

namespace quorvan::testing {
namespace {

// These are the type ids of the two fake types. recognized() compares the drive's 'RCFS' type item
// against them, and a marked fake stores its item 1 under its own id as the kind.
constexpr uint32_t kFatId = fourcc("FAT ");
constexpr uint32_t kNtfsId = fourcc("NTFS");

// 512 bytes: an OEM name at 3 and a FAT type text at 54, as boot sectors hold them.
std::vector<std::byte> boot_bytes(std::string_view oem, std::string_view fat_text, size_t size = 4096) {
  // The buffer defaults to 4096 bytes. Every byte outside the two copied texts stays zero.
  std::vector<std::byte> b(size);
  // Offset 62 is 54 plus the 8-byte FAT texts used here. A smaller buffer is left all zero.
  if (size >= 62) {
    std::memcpy(b.data() + 3, oem.data(), oem.size());
    std::memcpy(b.data() + 54, fat_text.data(), fat_text.size());
  }
  return b;
}

// The fake is ranked at fs_order::kFat and matches when "FAT16" sits at offset 54. When calls is
// given, the fake records its probe, mark, open and forget events there, and later tests compare
// them.
std::unique_ptr<FakeType> fat_type(std::vector<std::string>* calls = nullptr) {
  return std::make_unique<FakeType>(kFatId, fs_order::kFat, "FAT16", "FAT16", 54, calls);
}
// This type matches the 8-byte "NTFS    " at offset 3, where boot_bytes puts the OEM text.
std::unique_ptr<FakeType> ntfs_type(std::vector<std::string>* calls = nullptr) {
  return std::make_unique<FakeType>(kNtfsId, fs_order::kNtfs, "NTFS", "NTFS    ", 3, calls);
}

// Returns the type id that detection leaves in the drive's 'RCFS' items, or nothing when no id was
// stored.
std::optional<uint32_t> recognized(const Drive& d) { return d.get_u32(rcfs_item::kType, kind::kRcfs); }

// Each case registers its fakes in the listed order against one boot sector that satisfies both
// the NTFS and the FAT markers. Only rank and registration order can therefore pick the winner.
TEST(FileSystemRegistryTest, DetectionTriesTypesByRankThenRegistrationOrder) {
  struct TypeSpec {
    const char* name;
    uint32_t order;
    const char* marker;  // "" matches always
    size_t offset;
  };
  const TypeSpec kFat{"FAT16", fs_order::kFat, "FAT16", 54};
  const TypeSpec kNtfs{"NTFS", fs_order::kNtfs, "NTFS    ", 3};
  // Its order is one below FAT's, and case 3 shows that a smaller order value is tried earlier.
  // Its empty marker matches any drive.
  const TypeSpec kAnyBeforeFat{"Any", fs_order::kFat - 1, "", 0};
  const TypeSpec kAnySameRank{"Any", fs_order::kFat, "", 0};
  const struct {
    const char* what;
    std::vector<TypeSpec> registered;  // in registration order
    const char* winner;
  } cases[] = {
      {"NTFS wins over FAT although FAT registered first", {kFat, kNtfs}, "NTFS"},
      {"NTFS wins over FAT registered in rank order", {kNtfs, kFat}, "NTFS"},
      {"a type ranked before FAT wins", {kFat, kAnyBeforeFat}, "Any"},
      {"equal rank: the earlier registration wins", {kAnySameRank, kFat}, "Any"},
      {"equal rank: the later registration loses", {kFat, kAnySameRank}, "FAT16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileSystemRegistry registry;
    // Ids start at fourcc("T000") and step up by one per registration. register_type refuses a
    // repeated id, as the next test shows.
    uint32_t n = 0;
    for (const auto& t : c.registered)
      ASSERT_TRUE(registry.register_type(
          std::make_unique<FakeType>(fourcc("T000") + n++, t.order, t.name, t.marker, t.offset)));
    // The OEM field holds "NTFS    " and offset 54 holds "FAT16   ", so both real-looking fakes
    // match this drive.
    Ref<Drive> drive = make_memory_drive(boot_bytes("NTFS    ", "FAT16   "));
    ASSERT_TRUE(registry.detect(*drive));
    // The winner is checked in two places: the 'RCFS' name item and recognized_type(). Detection
    // must also leave the probed mark and remove the detecting item.
    EXPECT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), c.winner);
    const FileSystemType* type = registry.recognized_type(*drive);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->type_name(), c.winner);
    EXPECT_TRUE(drive->has_item(rcfs_item::kProbed, kind::kRcfs));
    EXPECT_FALSE(drive->has_item(rcfs_item::kDetecting, kind::kRcfs));
  }
}

// The types are registered in a scrambled order. types() must return them sorted by rank, so the
// expected list gives the trial order, with NTFS first and DebugFS last.
TEST(FileSystemRegistryTest, TypesAreKeptInRankOrderAndIdsAreUnique) {
  FileSystemRegistry registry;
  const std::pair<const char*, uint32_t> registered[] = {{"DebugFS", fs_order::kDebugFs},
                                                         {"Ext2FS", fs_order::kExt2},
                                                         {"Recognized FAT", fs_order::kRecognizedFat},
                                                         {"Recognized NTFS", fs_order::kRecognizedNtfs},
                                                         {"FAT", fs_order::kFat},
                                                         {"NTFS", fs_order::kNtfs},
                                                         {"Recognized Ext2FS", fs_order::kRecognizedExt2}};
  uint32_t n = 0;
  for (const auto& [name, order] : registered)
    ASSERT_TRUE(registry.register_type(std::make_unique<FakeType>(fourcc("T000") + n++, order, name)));
  std::vector<std::string_view> names;
  for (const auto& t : registry.types()) names.push_back(t->type_name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"NTFS", "Recognized NTFS", "FAT", "Recognized FAT", "Ext2FS",
                                                  "Recognized Ext2FS", "DebugFS"}));
  // Reusing the first fake's id is refused even with a different rank and name. A null type is
  // refused too, so the count stays at seven.
  EXPECT_FALSE(registry.register_type(std::make_unique<FakeType>(fourcc("T000"), 1, "again")));
  EXPECT_FALSE(registry.register_type(nullptr));
  EXPECT_EQ(registry.types().size(), 7u);
}

TEST(FileSystemRegistryTest, DetectingAgainForgetsTheEarlierMark) {
  std::vector<std::string> calls;
  FileSystemRegistry registry;
  registry.register_type(ntfs_type(&calls));
  registry.register_type(fat_type(&calls));
  auto image = std::make_shared<MemoryImage>();
  image->bytes = boot_bytes("MSDOS5.0", "FAT16   ");
  // The drive is built over a shared MemoryImage. Rewriting the image's bytes under its mutex
  // changes what the drive reads.
  Ref<Drive> drive = make_memory_drive(image);

  ASSERT_TRUE(registry.detect(*drive));
  EXPECT_EQ(recognized(*drive), kFatId);
  // When FAT's fake is marked, it stores item 1 under kind kFatId. The test treats that item as
  // FAT's parameters.
  EXPECT_TRUE(drive->has_item(1, kFatId));

  // The boot sector now reads as NTFS: FAT's parameters go before the types probe again.
  {
    std::lock_guard lock(image->mutex);
    std::memcpy(image->bytes.data() + 3, "NTFS    ", 8);
    // Clearing the FAT text at 54 leaves only the NTFS marker, so the FAT fake no longer matches.
    std::memset(image->bytes.data() + 54, 0, 8);
  }
  calls.clear();
  ASSERT_TRUE(registry.detect(*drive));
  // The old type's forget runs before any probe. Probing then starts at the top rank, so NTFS
  // matches first and FAT16 is never probed.
  EXPECT_EQ(calls, (std::vector<std::string>{"forget FAT16", "probe NTFS", "mark NTFS"}));
  EXPECT_EQ(recognized(*drive), kNtfsId);
  EXPECT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), "NTFS");
  EXPECT_FALSE(drive->has_item(1, kFatId));
  EXPECT_TRUE(drive->has_item(1, kNtfsId));

  // Nothing matches any more: no name, no probe mark, no detection item; the stale type stays but its
  // parameters are gone, so opening through it fails.
  {
    std::lock_guard lock(image->mutex);
    // Zeroing the first 64 bytes removes both markers, so neither fake matches.
    std::memset(image->bytes.data(), 0, 64);
  }
  EXPECT_FALSE(registry.detect(*drive));
  EXPECT_FALSE(drive->has_item(rcfs_item::kName, kind::kRcfs));
  EXPECT_FALSE(drive->has_item(rcfs_item::kProbed, kind::kRcfs));
  EXPECT_FALSE(drive->has_item(rcfs_item::kDetecting, kind::kRcfs));
  // The type id from the NTFS detection remains, but NTFS's item 1 is gone. open() through that
  // type therefore fails.
  EXPECT_EQ(recognized(*drive), kNtfsId);
  EXPECT_FALSE(drive->has_item(1, kNtfsId));
  EXPECT_FALSE(registry.open(drive, false));
}

TEST(FileSystemRegistryTest, OpenDetectsAnUndetectedDriveFirst) {
  std::vector<std::string> calls;
  FileSystemRegistry registry;
  registry.register_type(ntfs_type(&calls));
  registry.register_type(fat_type(&calls));

  Ref<Drive> drive = make_memory_drive(boot_bytes("MSDOS5.0", "FAT16   "));
  Ref<FileSystem> fs = registry.open(drive, false);
  ASSERT_TRUE(fs);
  // With no type item on the drive, open() first runs detection. NTFS is probed and rejected, then
  // FAT16 matches, is marked and is opened.
  EXPECT_EQ(calls, (std::vector<std::string>{"probe NTFS", "probe FAT16", "mark FAT16", "open FAT16"}));
  EXPECT_EQ(recognized(*drive), kFatId);
  EXPECT_EQ(fs->fs_name(), u"FAT16");

  // Detected once: a second open goes straight to the type.
  calls.clear();
  // Once the type item exists, open() skips detection and calls the type's open directly.
  EXPECT_TRUE(registry.open(drive, false));
  EXPECT_EQ(calls, (std::vector<std::string>{"open FAT16"}));

  // A zero-filled drive matches neither fake, so open fails and no type item is written.
  Ref<Drive> blank = make_memory_drive(std::vector<std::byte>(4096));
  EXPECT_FALSE(registry.open(blank, false));
  EXPECT_FALSE(blank->has_item(rcfs_item::kType, kind::kRcfs));
}

TEST(FileSystemRegistryTest, ADetectionUnderWayIsNotStartedAgain) {
  std::vector<std::string> calls;
  FileSystemRegistry registry;
  registry.register_type(fat_type(&calls));
  Ref<Drive> drive = make_memory_drive(boot_bytes("MSDOS5.0", "FAT16   "));
  // An existing detecting item stands for a detection already under way. detect() returns false
  // without probing any type.
  ASSERT_TRUE(drive->set_item(rcfs_item::kDetecting, kind::kRcfs, nullptr, 0));
  EXPECT_FALSE(registry.detect(*drive));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(drive->has_item(rcfs_item::kDetecting, kind::kRcfs));  // not ours to remove
}

// ---- detection on attach ----

TEST(DetectOnAttachTest, FlagSizeAndBootRecordRules) {
  constexpr uint32_t kCrcOf512Zeros = 0xB2AA7578;
  const struct {
    const char* what;
    uint32_t flags;
    std::vector<std::byte> bytes;
    bool detected;
    bool logged;
    std::optional<uint32_t> crc;
  } cases[] = {
      {"no file system: the CRC of the zeros is still stored", drive_flag::kEnumerated, std::vector<std::byte>(4096),
       false, true, kCrcOf512Zeros},
      {"a FAT volume", drive_flag::kEnumerated, boot_bytes("MSDOS5.0", "FAT16   "), true, true, std::nullopt},
      {"not a drive that may hold a file system", 0, std::vector<std::byte>(4096), false, false, std::nullopt},
      {"an empty drive", drive_flag::kEnumerated, {}, false, false, std::nullopt},
      {"shorter than a boot record: no CRC, false", drive_flag::kEnumerated, boot_bytes("MSDOS5.0", "FAT16   ", 300),
       false, true, std::nullopt},
  };
  // Detection on attach runs only on drives flagged kEnumerated, and an empty drive is skipped
  // without logging. The CRC of the first 512 bytes is stored only when the drive holds at least
  // 512 bytes. The 300-byte case is logged but returns false, even though the fake would accept
  // its bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileSystemRegistry registry;
    // Matches anything that has "FAT16" at 54, even a drive shorter than 512 bytes.
    registry.register_type(fat_type());
    MemoryDriveOptions options;
    options.flags = c.flags;
    // The drive copies c.bytes, including the empty vector of the empty-drive case.
    Ref<Drive> drive = make_memory_drive(c.bytes, options);
    Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
    ASSERT_TRUE(reader);
    LogCapture log;
    // A false result can still have logged, as in the zero-filled and 300-byte cases.
    EXPECT_EQ(detect_on_attach(registry, *drive, *reader), c.detected);
    EXPECT_EQ(log.count("Detecting file system of"), c.logged ? 1u : 0u);
    if (c.crc) {
      EXPECT_EQ(drive->get_u32(rcfs_item::kBootCrc, kind::kRcfs), c.crc);
    } else if (c.detected) {
      // When a file system is detected, the stored CRC is crc32 over the image's first 512 bytes.
      EXPECT_EQ(drive->get_u32(rcfs_item::kBootCrc, kind::kRcfs), crc32(std::span(c.bytes).first(512)));
    } else {
      EXPECT_FALSE(drive->has_item(rcfs_item::kBootCrc, kind::kRcfs));
    }
  }
}

TEST(DetectOnAttachTest, TheDriveTreeRunsItWhenANodeGetsItsFirstReader) {
  // This installs the drive tree's first-reader hook. The hook is set through a static member of
  // DriveTree, so it is reset at the end.
  install_detection_on_attach();
  Ref<DriveTree> tree = DriveTree::create();
  MemoryDriveOptions enumerated;
  enumerated.flags = drive_flag::kEnumerated;
  // The default options carry no kEnumerated flag, so drive b is never detected.
  MemoryDriveOptions image;

  LogCapture log;
  const int32_t a = tree->set(make_memory_drive(std::vector<std::byte>(4096), enumerated), -1);
  const int32_t b = tree->set(make_memory_drive(std::vector<std::byte>(4096), image), -1);
  // Removable media are not opened when placed: detection waits for the first reader.
  enumerated.flags |= drive_flag::kNoAutoOpen;
  // Adding kNoAutoOpen on top of kEnumerated postpones detection of drive c until its first
  // reader.
  const int32_t c = tree->set(make_memory_drive(std::vector<std::byte>(4096), enumerated), -1);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);

  // Drive a was detected as it was placed in the tree. Its zero boot record left the stored CRC,
  // and the detection was logged once.
  EXPECT_EQ(tree->get(a)->get_u32(rcfs_item::kBootCrc, kind::kRcfs), 0xB2AA7578u);
  EXPECT_EQ(log.count("Detecting file system of " + std::to_string(a)), 1u);
  EXPECT_FALSE(tree->get(b)->has_item(rcfs_item::kBootCrc, kind::kRcfs));
  EXPECT_FALSE(tree->get(c)->has_item(rcfs_item::kBootCrc, kind::kRcfs));
  // Opening c's first reader runs the hook, which stores the CRC and logs once for c.
  ASSERT_TRUE(tree->open_reader(c, false));
  EXPECT_EQ(tree->get(c)->get_u32(rcfs_item::kBootCrc, kind::kRcfs), 0xB2AA7578u);
  EXPECT_EQ(log.count("Detecting file system of " + std::to_string(c)), 1u);
  ASSERT_TRUE(tree->open_reader(c, false));  // not the first reader: no second detection
  // Two detections in total, one for a and one for c.
  EXPECT_EQ(log.count("Detecting file system of"), 2u);
  // Without this reset, the hook would stay installed for later tests.
  DriveTree::set_first_reader_hook(nullptr);
}

// ---- the common part of FileSystem ----

TEST(FileSystemTest, ConstructionTakesNameFlagsAndDrive) {
  const struct {
    uint32_t type_code;
    bool writable;
    uint32_t flags;
  } cases[] = {
      {make_type_code(drive_class::kDevice, device_kind::kUnknown), false, info_flag::kLocationUnknown},
      {make_type_code(drive_class::kPhysicalDrive, device_kind::kDisk), false, 0},
      {make_type_code(drive_class::kPhysicalDrive, device_kind::kDisk), true, info_flag::kWritable},
  };
  for (const auto& c : cases) {
    MemoryDriveOptions options;
    options.type_code = c.type_code;
    Ref<Drive> drive = make_memory_drive(std::vector<std::byte>(512), options);
    // fs_name() returns this 'RCFS' name item as UTF-16.
    drive->set_text(rcfs_item::kName, kind::kRcfs, "FAT32");
    // Only the pure virtual members are stubbed. reader() wraps drive_reader() so the test can
    // call it.
    struct Opened : FileSystem {
      Opened(Ref<Drive> d, bool w) : FileSystem(std::move(d), w) {}
      void rewind() override {}
      bool next() override { return false; }
      Ref<Reader> open_data(bool, std::span<const std::byte>) override { return nullptr; }
      Ref<Reader> reader() const { return drive_reader(); }
    };
    auto fs = make_ref<Opened>(drive, c.writable);
    EXPECT_TRUE(fs->is_valid());
    // make_ref leaves the new object as its only holder.
    EXPECT_EQ(fs->ref_count(), 1u);
    EXPECT_EQ(fs->fs_name(), u"FAT32");
    EXPECT_EQ(fs->info().flags, c.flags);
    // query with kObject returns the drive itself.
    EXPECT_EQ(fs->query(query_code::kObject).get(), static_cast<Object*>(drive.get()));
    Ref<Reader> r = fs->reader();
    ASSERT_TRUE(r);
    // The reader's writability follows the flag given at construction.
    EXPECT_EQ(r->is_writable(), c.writable);
    EXPECT_EQ(fs->class_code(), class_code::kPlain);
  }
}

}  // namespace
}  // namespace quorvan::testing
