// Whole hand-made NTFS volumes over the in-memory drive: opening, the entries of records, attribute
// lists with child records, and reading data.
#include <gtest/gtest.h>

#include <map>

#include "fs/file_system.h"
#include "fs/ntfs/ntfs_boot_info.h"
#include "fs/ntfs/ntfs_file_system.h"
#include "fs/ntfs/ntfs_test_util.h"
#include "storage/fourcc.h"
#include "storage/memory_drive.h"
#include "support/log_capture.h"

namespace quorvan::ntfs {
namespace {

using namespace ntfs::testing;
using quorvan::testing::LogCapture;

// Keeps an entry with its own copy of the name, taken by list() while the file system stands on
// that entry.
struct Listed {
  FileEntry entry;
  std::u16string name;
};

// Returns null when the probe fails, otherwise marks and opens the drive. A nonzero mft_position
// overwrites the 8 bytes at offset 8 of the detection item the probe just stored. It therefore has
// to run after probe and before mark and open. When keep is given, it receives the drive so a test
// can read its items afterwards.
Ref<FileSystem> open_volume(std::vector<std::byte> bytes, Ref<Drive>* keep = nullptr, int64_t mft_position = 0) {
  Ref<Drive> drive = make_memory_drive(std::move(bytes));
  auto type = make_ntfs_type();
  if (!type->probe(*drive)) return nullptr;
  if (mft_position != 0) {
    auto item = *drive->get_bytes(ntfs_item::kDetected, kind::kNtfs);
    put(item, 8, static_cast<uint64_t>(mft_position), 8);
    drive->set_bytes(ntfs_item::kDetected, kind::kNtfs, item);
  }
  type->mark(*drive);
  if (keep != nullptr) *keep = drive;
  return type->open(drive, false);
}

// Walks every entry from the start and keys it by id. A later entry with the same id replaces the
// earlier one.
std::map<uint32_t, Listed> list(FileSystem& fs) {
  std::map<uint32_t, Listed> out;
  fs.rewind();
  while (fs.next()) out[fs.entry().id] = {fs.entry(), std::u16string(fs.name())};
  return out;
}

// Builds record n with standard information dated 1000 + n and attribute 0x20. Each given name
// becomes a 0x30 attribute, with ids counting from 1. Last comes a resident 0x80 holding data,
// which is empty unless given. With one name, the data attribute gets id 2.
std::vector<std::byte> user_file(uint32_t n, std::vector<std::vector<std::byte>> names, uint16_t flags = 1,
                                 std::vector<std::byte> data = {}) {
  RecordSpec s;
  s.number = n;
  s.flags = flags;
  s.attributes.push_back(resident(0x10, standard_information(1000 + n, 0x20)));
  uint16_t id = 1;
  for (auto& v : names) s.attributes.push_back(resident(0x30, std::move(v), {}, id++));
  s.attributes.push_back(resident(0x80, std::move(data), {}, id++));
  return record(s);
}

TEST(NtfsVolume, OpensAndListsRecords) {
  std::vector<std::vector<std::byte>> records(32);
  // Flags 3 sets a bit beside in-use, and the test expects record 5 listed as a folder.
  records[5] = user_file(5, {file_name(5, u".", 3)}, 3);
  records[24] = user_file(24, {file_name(5, u"hello.txt", 3)}, 1, {std::byte{'h'}, std::byte{'i'}});
  Ref<FileSystem> fs = open_volume(volume(records));
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->info().data_id_size, 4u);
  EXPECT_EQ(fs->info().root_id, 5u);
  EXPECT_EQ(fs->info().expected_entries, 32u);
  EXPECT_EQ(fs->info().flags & 0x70u, 0x70u);
  const auto entries = list(*fs);
  ASSERT_TRUE(entries.count(0));
  EXPECT_EQ(entries.at(0).name, u"$MFT");
  // mft_record maps 32 * 2 = 64 clusters of 512 bytes, so $MFT's size is 32768, which is 1024
  // bytes per record.
  EXPECT_EQ(entries.at(0).entry.size, 32u * 1024);
  EXPECT_TRUE(entries.at(0).entry.flags & entry_flag::kExtents);
  EXPECT_TRUE(entries.at(0).entry.flags & entry_flag::kMetafile);
  ASSERT_TRUE(entries.count(5));
  EXPECT_FALSE(entries.at(5).entry.flags & entry_flag::kNameValid);
  EXPECT_TRUE(entries.at(5).entry.is_folder());
  const Listed& f = entries.at(24);
  EXPECT_EQ(f.name, u"hello.txt");
  EXPECT_EQ(f.entry.parent_id, 5u);
  EXPECT_EQ(f.entry.size, 2u);
  // standard_information(1024) stores 1024, 1025, 1026 and 1027 in its four time slots. Creation
  // comes from the first slot and access from the fourth.
  EXPECT_EQ(f.entry.creation_time, 1024u);
  EXPECT_EQ(f.entry.access_time, 1027u);
  EXPECT_EQ(f.entry.attributes, 0x20u);
  EXPECT_EQ(f.entry.flags, 0x3F01u);
  // Zeroed records below 24 yield nothing, zeroed records above are unreadable and skipped.
  EXPECT_EQ(entries.size(), 3u);

  // open_data reads the data; the MFT's own data is the records.
  const uint32_t id24 = 24;
  // The data id is the record number as 4 raw bytes, matching data_id_size 4.
  Ref<Reader> r = fs->open_data(false, std::as_bytes(std::span(&id24, 1)));
  ASSERT_TRUE(r);
  char text[3] = {};
  EXPECT_EQ(r->read(text, 0, 2), 2u);
  EXPECT_STREQ(text, "hi");
  const uint32_t id0 = 0;
  r = fs->open_data(false, std::as_bytes(std::span(&id0, 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32 * 1024);
  // A 3-byte id, shorter than data_id_size, opens nothing.
  EXPECT_FALSE(fs->open_data(false, std::as_bytes(std::span(&id0, 1)).first(3)));

  ASSERT_TRUE(fs->goto_entry(24));
  EXPECT_EQ(fs->name(), u"hello.txt");
  // The records run from 0 to 31, so 32 lies past the MFT.
  EXPECT_FALSE(fs->goto_entry(32));
}

// Name space values follow the NTFS file name attribute: 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS.
// The expected names show a Win32 or combined name winning over POSIX and DOS names in any order.
// In record 26 the earlier of two such names is kept.
TEST(NtfsVolume, FileNameNamespaceRules) {
  std::vector<std::vector<std::byte>> records(32);
  records[24] = user_file(24, {file_name(5, u"posix", 0), file_name(5, u"Win32Name", 1)});
  records[25] = user_file(25, {file_name(5, u"LongWin32Name", 1), file_name(5, u"LONGWI~1", 2)});
  records[26] = user_file(26, {file_name(5, u"DOSFIRST", 2), file_name(5, u"both", 3), file_name(5, u"late", 1)});
  Ref<FileSystem> fs = open_volume(volume(records));
  ASSERT_TRUE(fs);
  const auto entries = list(*fs);
  EXPECT_EQ(entries.at(24).name, u"Win32Name");
  EXPECT_EQ(entries.at(25).name, u"LongWin32Name");
  EXPECT_EQ(entries.at(26).name, u"both");
  // The per-file object chooses the same name.
  auto* ntfs = static_cast<NtfsFileSystem*>(fs.get());
  Ref<NtfsFile> file = ntfs->open_file(25, {});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name(), u"LongWin32Name");
  EXPECT_EQ(file->parent(), 5u);
}

// Record 26 has flags 0, so it is not in use, yet its name, parent and 700-byte size are still
// expected. Record 25 names record 11 ($Extend) as its parent, and both are expected to be
// metafiles.
TEST(NtfsVolume, DeletedRecordsAndExtendChildren) {
  std::vector<std::byte> data(700, std::byte{'d'});
  std::vector<std::vector<std::byte>> records(32);
  records[11] = user_file(11, {file_name(5, u"$Extend", 3)}, 3);
  records[25] = user_file(25, {file_name(11, u"$Quota", 3)});
  records[26] = user_file(26, {file_name(5, u"gone.bin", 3)}, 0, data);
  Ref<FileSystem> fs = open_volume(volume(records));
  ASSERT_TRUE(fs);
  const auto entries = list(*fs);
  EXPECT_TRUE(entries.at(25).entry.flags & entry_flag::kMetafile);
  EXPECT_TRUE(entries.at(11).entry.flags & entry_flag::kMetafile);
  const Listed& gone = entries.at(26);
  EXPECT_FALSE(gone.entry.exists());
  EXPECT_EQ(gone.name, u"gone.bin");
  EXPECT_EQ(gone.entry.parent_id, 5u);
  EXPECT_EQ(gone.entry.size, 700u);
  EXPECT_EQ(gone.entry.flags & 0x3F00u, 0x3F00u);
  EXPECT_FALSE(gone.entry.flags & entry_flag::kMetafile);
}

TEST(NtfsVolume, OpensThroughTheMirror) {
  std::vector<std::vector<std::byte>> records(32);
  records[24] = user_file(24, {file_name(5, u"a", 1)});
  // MFT position unknown.
  Ref<FileSystem> fs = open_volume(volume(records), nullptr, -1);
  ASSERT_TRUE(fs);
  auto* ntfs = static_cast<NtfsFileSystem*>(fs.get());
  EXPECT_EQ(ntfs->mft_origin(), static_cast<int64_t>(kMirrorCluster * 512));
  EXPECT_EQ(list(*fs).at(24).name, u"a");
  // A zeroed MFT start: the mirror's record 0 still maps the MFT.
  auto bytes = volume(records);
  // Zeroes record 0 at byte 16 * 512 = 8192, so only the mirror's copy at 4096 still maps the MFT.
  std::fill_n(bytes.begin() + kMftCluster * 512, 1024, std::byte{0});
  fs = open_volume(bytes);
  ASSERT_TRUE(fs);
  EXPECT_EQ(static_cast<NtfsFileSystem*>(fs.get())->mft_origin(), static_cast<int64_t>(kMirrorCluster * 512));
  EXPECT_EQ(list(*fs).at(24).name, u"a");
}

// A base record whose attribute list puts its name and data in child record 27.
std::vector<std::vector<std::byte>> listed_file(uint32_t child_base) {
  // Builds a 32-byte attribute list entry: type at 0, entry length at 4, the record holding the
  // attribute at 16 and its id at 24.
  auto entry = [](uint32_t type, uint32_t rec, uint16_t id) {
    std::vector<std::byte> e(32);
    put(e, 0, type, 4);
    put(e, 4, 32, 2);
    put(e, 16, rec, 4);
    put(e, 24, id, 2);
    return e;
  };
  std::vector<std::byte> list;
  // Standard information and the list stay in base record 26, while the name and data point to
  // child 27 with the ids the child gives them.
  for (const auto& e : {entry(0x10, 26, 0), entry(0x20, 26, 1), entry(0x30, 27, 0), entry(0x80, 27, 1)})
    list.insert(list.end(), e.begin(), e.end());
  std::vector<std::vector<std::byte>> records(32);
  RecordSpec base;
  base.number = 26;
  base.usa_offset = 0x2A;  // no stored number: the list and the child tell it
  // The array holds 1024 / 512 + 1 = 3 words, so attributes start at (42 + 6 + 7) & ~7 = 48, and
  // offset 44 stays zero.
  base.attributes = {resident(0x10, standard_information(9, 0)), resident(0x20, list, {}, 1)};
  records[26] = record(base);
  RecordSpec child;
  child.number = 27;
  // The child's base field names the record it belongs to. 26 agrees with the list, and any other
  // value is a mismatch.
  child.base = child_base;
  child.attributes = {resident(0x30, file_name(5, u"spread.dat", 1), {}, 0),
                      resident(0x80, std::vector<std::byte>(40, std::byte{'s'}), {}, 1)};
  records[27] = record(child);
  return records;
}

TEST(NtfsVolume, AttributeListReachesChildRecords) {
  LogCapture log;
  Ref<FileSystem> fs = open_volume(volume(listed_file(26)));
  ASSERT_TRUE(fs);
  const auto entries = list(*fs);
  ASSERT_TRUE(entries.count(26));
  EXPECT_FALSE(entries.count(27));  // a child yields no entry of its own
  EXPECT_EQ(entries.at(26).name, u"spread.dat");
  EXPECT_EQ(entries.at(26).entry.size, 40u);
  EXPECT_EQ(log.count("MFT record child's claimed parent mismatch"), 0u);
  auto* ntfs = static_cast<NtfsFileSystem*>(fs.get());
  Ref<NtfsFile> file = ntfs->open_file(26, {true, true});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->assumed_number(), 26);
  // Standard information, the list, the name and the data, each once.
  EXPECT_EQ(file->attribute_count(), 4u);
  EXPECT_EQ(file->attribute(99).type, 0x10u);
  ASSERT_TRUE(file->data());
  EXPECT_EQ(file->data()->size(), 40);
}

// With the child claiming base 30, the walk stops after one logged mismatch. The child's name is
// not taken, but the base's own creation time still is.
TEST(NtfsVolume, ChildClaimingAnotherBaseAbortsTheWalk) {
  LogCapture log;
  Ref<FileSystem> fs = open_volume(volume(listed_file(30)));
  ASSERT_TRUE(fs);
  const auto entries = list(*fs);
  EXPECT_EQ(log.count("[FileId: 27] MFT record child's claimed parent mismatch, aborting"), 1u);
  ASSERT_TRUE(entries.count(26));
  EXPECT_FALSE(entries.at(26).entry.flags & entry_flag::kNameValid);
  EXPECT_TRUE(entries.at(26).entry.flags & entry_flag::kCreationTimeValid);
}

TEST(NtfsVolume, AssumedNumberSetByChild) {
  auto records = listed_file(26);
  // Drop the 0x10 list entry, so only the child can tell the base's number.
  RecordSpec s;
  s.number = 26;
  s.usa_offset = 0x2A;
  // Two list entries, 0x30 at offset 0 and 0x80 at 32, both in record 27 with ids 0 and 1. No
  // entry now names record 26.
  std::vector<std::byte> value(64);
  put(value, 0, 0x30, 4); put(value, 4, 32, 2); put(value, 16, 27, 4); put(value, 24, 0, 2);
  put(value, 32, 0x80, 4); put(value, 36, 32, 2); put(value, 48, 27, 4); put(value, 56, 1, 2);
  s.attributes = {resident(0x10, standard_information(9, 0)), resident(0x20, value, {}, 1)};
  records[26] = record(s);
  LogCapture log;
  Ref<FileSystem> fs = open_volume(volume(records));
  ASSERT_TRUE(fs);
  EXPECT_EQ(list(*fs).at(26).name, u"spread.dat");
  // The base stores no number and no list entry names it, so the child's base field 26 supplies
  // it.
  EXPECT_EQ(log.count("[FileId: 27] Setting assumed MFT number by child"), 1u);
}

}  // namespace
}  // namespace quorvan::ntfs
