// The framework with the real FAT reader on the fixture volumes: detection order against FAT, and a
// snapshot of a whole volume read back entry for entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "fs/fat/fat_file_system.h"
#include "fs/file_system.h"
#include "fs/snapshot.h"
#include "storage/memory_drive.h"
#include "support/fake_file_system.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace quorvan::testing {
namespace {

// The decompressed fixture is copied into a shared MemoryImage. Drives built on it see later edits
// made under its mutex.
std::shared_ptr<MemoryImage> fixture_bytes(const std::string& name) {
  auto image = std::make_shared<MemoryImage>();
  const std::string data = read_file(fixture_image(name));
  image->bytes.resize(data.size());
  std::memcpy(image->bytes.data(), data.data(), data.size());
  return image;
}

TEST(FsFixtureTest, DetectionOrderAgainstTheFatReader) {
  // The first two blocks only read this image. The third works on a copy because it rewrites the
  // boot sector.
  const auto image = fixture_bytes("fat16-volume");
  {
    FileSystemRegistry registry;
    registry.register_type(fat::make_fat_type());
    Ref<Drive> drive = make_memory_drive(image);
    ASSERT_TRUE(registry.detect(*drive));
    EXPECT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), "FAT16");
    // The real FAT reader's mark stores item 1 under kind::kFatx.
    EXPECT_TRUE(drive->has_item(1, kind::kFatx));
  }
  {
    // A type that matches everything, ranked before FAT, wins although it registered later.
    FileSystemRegistry registry;
    registry.register_type(fat::make_fat_type());
    // With no marker the fake matches any drive. Ranked at kNtfs, it is tried before FAT.
    registry.register_type(std::make_unique<FakeType>(fourcc("ANY "), fs_order::kNtfs, "Any"));
    Ref<Drive> drive = make_memory_drive(image);
    ASSERT_TRUE(registry.detect(*drive));
    EXPECT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), "Any");
    EXPECT_FALSE(drive->has_item(1, kind::kFatx));  // FAT was never probed
  }
  {
    // NTFS ranks before FAT: once the boot sector also reads as NTFS, a second detection replaces the
    // FAT mark and FAT's parameters are gone.
    FileSystemRegistry registry;
    registry.register_type(fat::make_fat_type());
    registry.register_type(std::make_unique<FakeType>(kind::kNtfs, fs_order::kNtfs, "NTFS", "NTFS    ", 3));
    auto copy = std::make_shared<MemoryImage>();
    // Copying the bytes keeps the shared fixture image unchanged for the other blocks.
    copy->bytes = image->bytes;
    Ref<Drive> drive = make_memory_drive(copy);
    ASSERT_TRUE(registry.detect(*drive));
    ASSERT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), "FAT16");
    {
      std::lock_guard lock(copy->mutex);
      // Only the OEM field changes and the FAT fields stay. Both types now match, and NTFS wins by
      // rank.
      std::memcpy(copy->bytes.data() + 3, "NTFS    ", 8);
    }
    ASSERT_TRUE(registry.detect(*drive));
    EXPECT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), "NTFS");
    EXPECT_FALSE(drive->has_item(1, kind::kFatx));
  }
}

TEST(FsFixtureTest, ASnapshotOfAFatVolumeReadsBackEntryForEntry) {
  for (const char* name : {"fat12-floppy", "fat16-volume", "fat32-volume"}) {
    SCOPED_TRACE(name);
    FileSystemRegistry registry;
    registry.register_type(fat::make_fat_type());
    // The DebugFS type is registered so the same registry can open the snapshot file.
    registry.register_type(make_debug_fs_type());
    Ref<FileSystem> fat = registry.open(make_memory_drive(fixture_bytes(name)), false);
    ASSERT_TRUE(fat);
    TempDir dir;
    const SnapshotWriteResult written = write_snapshot(*fat, dir / "volume.fss");
    ASSERT_TRUE(written);
    ASSERT_TRUE(written.status.is_ok()) << written.status.message();

    // The debug run-mode flag is set only around opening the snapshot drive. The saved flags are
    // restored before ASSERT_TRUE(back) can return early.
    const uint32_t saved = run_mode_flags();
    set_run_mode_flags(saved | kRunModeDebug);
    auto image = std::make_shared<MemoryImage>();
    const std::string bytes = read_file(dir / "volume.fss");
    image->bytes.resize(bytes.size());
    std::memcpy(image->bytes.data(), bytes.data(), bytes.size());
    Ref<FileSystem> back = registry.open(make_memory_drive(image), false);
    set_run_mode_flags(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fs_name(), u"DebugFS");
    // The snapshot must reproduce the volume's info as well as its entries.
    EXPECT_EQ(back->info(), fat->info());

    // Both volumes are rewound and walked in step, and every entry must match field for field.
    fat->rewind();
    back->rewind();
    uint64_t count = 0;
    while (fat->next()) {
      ASSERT_TRUE(back->next()) << "entry " << count;
      EXPECT_EQ(back->entry(), fat->entry()) << "entry " << count;
      EXPECT_EQ(back->name(), fat->name()) << "entry " << count;
      EXPECT_TRUE(std::ranges::equal(back->data_id(), fat->data_id())) << "entry " << count;
      EXPECT_EQ(back->status(), fat->status()) << "entry " << count;
      ++count;
    }
    EXPECT_FALSE(back->next());
    // The snapshot must end where the volume ends, and hold exactly the entry count write_snapshot
    // reported. More than three entries keeps the walk meaningful.
    EXPECT_EQ(count, written.entries);
    EXPECT_GT(count, 3u);
  }
}

}  // namespace
}  // namespace quorvan::testing
