// The snapshot file: the stored entry layout, a listing written and read back through the DebugFS type,
// and damaged snapshots read as far as they are sound.
#include "fs/snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "fs/snapshot_format.h"
#include "storage/memory_drive.h"
#include "support/fake_file_system.h"
#include "support/fault_reader.h"
#include "support/temp_dir.h"

namespace quorvan::testing {
namespace {

// Adds kRunModeDebug for the object's lifetime and restores the flags saved at construction when
// destroyed. Probing and the registry below need it, while the type's direct open does not.
class DebugModeOn {
 public:
  DebugModeOn() : saved_(run_mode_flags()) { set_run_mode_flags(saved_ | kRunModeDebug); }
  ~DebugModeOn() { set_run_mode_flags(saved_); }

 private:
  uint32_t saved_;
};

// Copies byte for byte with the string's own size, so embedded NULs are kept.
std::vector<std::byte> to_bytes(const std::string& s) {
  std::vector<std::byte> b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// The three times are t, t + 1 and t + 2, so their stored bytes differ only in the lowest one.
FileEntry make_entry(uint32_t flags, uint32_t id, uint32_t parent, uint32_t attributes, uint64_t t, uint64_t size) {
  FileEntry e;
  e.flags = flags;
  e.id = id;
  e.parent_id = parent;
  e.attributes = attributes;
  e.creation_time = t;
  e.modification_time = t + 1;
  e.access_time = t + 2;
  e.size = size;
  return e;
}

// A small volume: metafile, root, a folder sharing data (status = earlier id), a deleted file whose
// first character is lost, non-ASCII and unpaired-surrogate names, an empty name.
std::vector<FakeEntry> sample_entries() {
  using namespace entry_flag;
  // Builds an 8-byte data id from two 32-bit words, a at offset 0 and b at 4, matching
  // data_id_size 8 in sample_info.
  const auto id = [](uint32_t a, uint32_t b) {
    std::vector<std::byte> v(8);
    store_u32(v.data(), a);
    store_u32(v.data() + 4, b);
    return v;
  };
  return {
      {make_entry(kExists | kMetafile | kNameValid | kSizeValid, 0, 0, 0, 0, 512), u"$BOOT", id(0x20000000, 0), 0},
      {make_entry(kExists | kFolder | kNameValid | kAttributesValid, 1, 1, entry_attribute::kFolder, 0, 0), u".",
       id(0x40000000, 0), entry_status::kParsed},
      {make_entry(kExists | kFolder | kNameValid | kDataListed | 0x3C00, 2, 1, entry_attribute::kFolder | 0x20,
                  132000000000000000ull, 0),
       u"Fotos \u00e9t\u00e9 \u65e5\u672c", id(7, 0), 1},
      {make_entry(kFirstCharLost | kNameValid | kSizeValid, 3, 2, 0x20, 0, 0x1'0000'0001ull),
       std::u16string(u"_EPORT  TXT"), id(9, 1234), 0},
      {make_entry(kNameValid, 4, 2, 0, 0, 0), std::u16string(1, char16_t(0xD800)) + u"x", id(0, 0), 0},
      {make_entry(kExists | kNameValid, 5, 1, 0, 0, 0), u"", id(11, 0), 0},
  };
}

// A reopened snapshot must report this info field for field, and data_id_size 8 must fit the ids
// of sample_entries.
FileSystemInfo sample_info() {
  FileSystemInfo info;
  info.flags = 0x26;
  info.data_id_size = 8;
  info.root_id = 1;
  info.expected_entries = 6;
  info.expected_shared[0] = 1;
  info.expected_shared[1] = 2;
  return info;
}

// Each call writes the same volume.fss in dir and fails the test on an unsuccessful or non-OK
// write. It returns the file's bytes.
std::string write_to_string(FileSystem& fs, const TempDir& dir) {
  const auto path = dir / "volume.fss";
  const SnapshotWriteResult r = write_snapshot(fs, path);
  EXPECT_TRUE(r);
  EXPECT_TRUE(r.status.is_ok()) << r.status.message();
  return read_file(path);
}

// Skips probe and opens through the type, which the damage tests do without turning debug mode on.
Ref<FileSystem> open_snapshot(const std::string& bytes) {
  return make_debug_fs_type()->open(make_memory_drive(to_bytes(bytes)), false);
}

// Rewinds first, so a second call reads the whole listing again. It copies name and data id while
// standing on each entry.
std::vector<FakeEntry> read_all(FileSystem& fs) {
  std::vector<FakeEntry> out;
  fs.rewind();
  while (fs.next()) {
    const auto id = fs.data_id();
    out.push_back({fs.entry(), std::u16string(fs.name()), {id.begin(), id.end()}, fs.status()});
  }
  return out;
}

// got must hold exactly count entries, each compared with the same position in want. Entries of
// want past count are ignored.
void expect_same(const std::vector<FakeEntry>& got, const std::vector<FakeEntry>& want, size_t count) {
  ASSERT_EQ(got.size(), count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(got[i].entry, want[i].entry);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].data_id, want[i].data_id);
    EXPECT_EQ(got[i].status, want[i].status);
  }
}

TEST(FileEntryLayoutTest, StoredRecordHoldsEveryFieldLittleEndianAtItsOffset) {
  FileEntry e = make_entry(0x3F01, 0x11223344, 0x55667788, 0x00100020, 0x0102030405060708ull, 0xA0B0C0D0E0F00010ull);
  const auto record = snapshot_format::StoredEntry::from(e, 0xCAFEBABE, 0x000D);
  // A stored record is 56 bytes. Flags, id, parent and attributes are 32-bit values at 0 to 15.
  // Creation, modification, access and size are 64-bit values at 16, 24, 32 and 40. The two extra
  // arguments follow at 48 and 52. Creation 0x0102030405060708 appears as 08 down to 01, and the
  // next two times start with 09 and 0A.
  const unsigned char want[56] = {
      0x01, 0x3F, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x20, 0x00, 0x10, 0x00,  // 0-15
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x09, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // 16-31
      0x0A, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x10, 0x00, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0,  // 32-47
      0xBE, 0xBA, 0xFE, 0xCA, 0x0D, 0x00, 0x00, 0x00};                                                 // 48-55
  ASSERT_EQ(sizeof record, sizeof want);
  EXPECT_EQ(std::memcmp(&record, want, sizeof want), 0);
  EXPECT_EQ(record.to_entry(), e);
  // The in-memory record has the same layout as the first 48 stored bytes on this (little-endian) host.
  EXPECT_EQ(std::memcmp(&e, want, FileEntry::kStoredSize), 0);
}

TEST(SnapshotTest, SignatureBlockIsFixed) {
  const auto sig = snapshot_signature();
  // The first 16 bytes are text, the block is 336 bytes, and every call returns the same block.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sig.data()), 16), "Quorvan DbgFS 10");
  EXPECT_EQ(sig.size(), 336u);
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), snapshot_signature().begin()));
}

TEST(SnapshotTest, AListingReadsBackWithTheSameEntriesNamesAndDataIds) {
  TempDir dir;
  const auto entries = sample_entries();
  auto source = make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), sample_info(), entries);
  const std::string bytes = write_to_string(*source, dir);

  DebugModeOn debug;
  FileSystemRegistry registry;
  registry.register_type(make_debug_fs_type());
  Ref<Drive> drive = make_memory_drive(to_bytes(bytes));
  Ref<FileSystem> fs = registry.open(drive, false);
  ASSERT_TRUE(fs);
  // Opening through the registry records the type's name on the drive.
  EXPECT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), "DebugFS");
  EXPECT_EQ(fs->fs_name(), u"DebugFS");
  EXPECT_EQ(fs->info(), sample_info());
  expect_same(read_all(*fs), entries, entries.size());
  EXPECT_TRUE(fs->enumeration_status().is_ok());
  // rewind starts over; the snapshot serves no data and moves nowhere else.
  expect_same(read_all(*fs), entries, entries.size());
  // The snapshot only lists: data, moving to an entry and seeking data all yield nothing.
  EXPECT_FALSE(fs->open_data(false, entries[3].data_id));
  EXPECT_FALSE(fs->goto_entry(1));
  EXPECT_FALSE(fs->seek_data(entries[2].data_id, entries[2].entry));

  // A snapshot of the snapshot is the same file.
  EXPECT_EQ(write_to_string(*fs, dir), bytes);
}

TEST(SnapshotTest, AnEmptyFileSystemHoldsSignatureAndInfoOnly) {
  TempDir dir;
  auto source =
      make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), sample_info(), std::vector<FakeEntry>{});
  const std::string bytes = write_to_string(*source, dir);
  // An empty listing writes only the 336-byte signature and 28 bytes of info.
  EXPECT_EQ(bytes.size(), 336u + 28u);

  DebugModeOn debug;
  FileSystemRegistry registry;
  registry.register_type(make_debug_fs_type());
  Ref<FileSystem> fs = registry.open(make_memory_drive(to_bytes(bytes)), false);
  ASSERT_TRUE(fs);
  EXPECT_TRUE(read_all(*fs).empty());
  EXPECT_TRUE(fs->enumeration_status().is_ok());
}

TEST(SnapshotTest, SnapshotsAreRecognizedInDebugModeOnly) {
  TempDir dir;
  auto source =
      make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), sample_info(), sample_entries());
  const std::string bytes = write_to_string(*source, dir);
  auto type = make_debug_fs_type();
  // Without debug mode even a sound snapshot is not recognized.
  EXPECT_FALSE(type->probe(*make_memory_drive(to_bytes(bytes))));
  DebugModeOn debug;
  Ref<Drive> drive = make_memory_drive(to_bytes(bytes));
  EXPECT_TRUE(type->probe(*drive));
  EXPECT_FALSE(drive->has_item(rcfs_item::kProbed, kind::kRcfs));  // no parameters
  std::string other = bytes;
  other[200] = static_cast<char>(other[200] ^ 1);  // inside the 320 constant bytes
  EXPECT_FALSE(type->probe(*make_memory_drive(to_bytes(other))));
  EXPECT_FALSE(open_snapshot(other));
  // 335 bytes, one short of the signature, is not recognized.
  EXPECT_FALSE(type->probe(*make_memory_drive(to_bytes(bytes.substr(0, 335)))));
}

// Keeps every corruption report in order, so a test can check how many came and what record and
// offset each named.
class CollectingReporter : public CorruptionReporter {
 public:
  struct Report {
    int64_t record, offset;
    std::string reason;
    uint64_t dropped;
  };
  void report(int64_t record, int64_t offset, std::string_view reason, uint64_t dropped) override {
    reports.push_back({record, offset, std::string(reason), dropped});
  }
  std::vector<Report> reports;
};

TEST(SnapshotDamageTest, ATruncatedSnapshotYieldsEveryWholeRecord) {
  TempDir dir;
  const auto entries = sample_entries();
  auto source = make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), sample_info(), entries);
  const std::string bytes = write_to_string(*source, dir);

  // Where each record ends.
  std::vector<size_t> ends;
  size_t at = kSnapshotHeaderSize;
  // Each record takes 56 fixed bytes, 8 for the data id and 2 per UTF-16 unit of the name. $BOOT's
  // 5 units end it 74 bytes after the header, and "." adds 66 more.
  for (const auto& e : entries) ends.push_back(at += 56 + 8 + e.name.size() * 2);
  // The file is the header plus the records, with nothing after the last one.
  ASSERT_EQ(ends.back(), bytes.size());

  EXPECT_FALSE(open_snapshot(bytes.substr(0, kSnapshotHeaderSize - 1)));  // the info is cut
  // Every cut from the bare header to the full length must open, since only a cut inside the
  // header is refused.
  for (size_t length = kSnapshotHeaderSize; length <= bytes.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    Ref<FileSystem> fs = open_snapshot(bytes.substr(0, length));
    ASSERT_TRUE(fs);
    CollectingReporter reporter;
    fs->set_reporter(&reporter);
    // upper_bound counts the ends at or before length. A cut exactly at the first record's end
    // gives whole = 1, and so does a cut one byte later.
    const size_t whole = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), length) - ends.begin());
    expect_same(read_all(*fs), entries, whole);
    // A cut at the header or at a record's end reads as a complete listing, with OK status and no
    // report. Any other cut gives one report naming the partial record's index and where it
    // starts, and a Corruption status.
    const bool at_boundary = length == kSnapshotHeaderSize || (whole > 0 && ends[whole - 1] == length);
    EXPECT_EQ(fs->enumeration_status().is_ok(), at_boundary);
    ASSERT_EQ(reporter.reports.size(), at_boundary ? 0u : 1u);
    if (!at_boundary) {
      EXPECT_EQ(reporter.reports[0].record, static_cast<int64_t>(whole));
      EXPECT_EQ(reporter.reports[0].offset, static_cast<int64_t>(whole ? ends[whole - 1] : kSnapshotHeaderSize));
      EXPECT_EQ(fs->enumeration_status().code(), Status::Code::Corruption);
    }
    EXPECT_FALSE(fs->next());  // stays at the end
  }
}

TEST(SnapshotDamageTest, LengthsPastTheEndStopTheListingThere) {
  TempDir dir;
  const auto entries = sample_entries();
  auto source = make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), sample_info(), entries);
  const std::string good = write_to_string(*source, dir);
  // The third record starts at header + 74 for $BOOT + 66 for ".".
  const size_t third =
      kSnapshotHeaderSize + (56 + 8 + entries[0].name.size() * 2) + (56 + 8 + entries[1].name.size() * 2);

  const struct {
    const char* what;
    size_t offset;
    uint32_t value;
    size_t readable;  // entries read before the damage; SIZE_MAX: the snapshot does not open
  } cases[] = {
      {"name length of the third record far past the end", third + 52, 0xFFFFFFFF, 2},
      {"name of the third record one unit longer than the rest of the file", third + 52,
       static_cast<uint32_t>((good.size() - third - 56 - 8) / 2 + 1), 2},
      {"DataId size larger than any reader's", kSnapshotSignatureSize + 4, 17, SIZE_MAX},
      {"DataId size past the end of the file", kSnapshotSignatureSize + 4, 16, 0},
  };
  // The first two cases write a name length at offset 52 of the third record, where the layout
  // test placed the third argument of StoredEntry::from. The last two change the word 4 bytes into
  // the info after the signature.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    std::vector<std::byte> v(4);
    store_u32(v.data(), c.value);
    std::memcpy(bytes.data() + c.offset, v.data(), 4);
    Ref<FileSystem> fs = open_snapshot(bytes);
    if (c.readable == SIZE_MAX) {
      EXPECT_FALSE(fs);
      continue;
    }
    ASSERT_TRUE(fs);
    const auto got = read_all(*fs);
    // A DataId size of 16 against the written 8 shifts every record boundary, so only an upper
    // bound on the count is checked.
    if (std::string(c.what).starts_with("DataId")) {
      // With a wrong DataId size the records are misread, but nothing is read past the end.
      EXPECT_LE(got.size(), entries.size());
      continue;
    }
    expect_same(got, entries, c.readable);
    EXPECT_EQ(fs->enumeration_status().code(), Status::Code::Corruption);
    // The error position is the third record's start, where its bad length was read.
    EXPECT_EQ(fs->enumeration_status().position(), static_cast<int64_t>(third));
  }
}

TEST(SnapshotDamageTest, AReadErrorPartWayListsTheRecordsBeforeItAndSaysWhy) {
  TempDir dir;
  const auto entries = sample_entries();
  auto source = make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), sample_info(), entries);
  auto image = std::make_shared<MemoryImage>();
  image->bytes = to_bytes(write_to_string(*source, dir));
  // The third record cannot be read: what arrived ends exactly after the second.
  const auto bad =
      static_cast<int64_t>(kSnapshotHeaderSize + 2 * (56 + 8) + 2 * (entries[0].name.size() + entries[1].name.size()));
  // bad works out to header + 2 * 64 + 2 * (5 + 1), the third record's start. The drive builds its
  // reader on demand, wrapping a memory reader over the shared image in one that fails at byte bad
  // alone.
  auto drive = make_ref<Drive>(
      0,
      [image, bad](Drive& d, bool writable) -> Ref<Reader> {
        // The inner reader stands free: only the reader the drive caches may hold the drive, or the two
        // would keep each other alive.
        auto faulty = make_ref<FaultyReader>(&d, make_ref<MemoryReader>(nullptr, writable, image));
        faulty->fail_range(bad, bad + 1);
        return faulty;
      },
      make_type_code(drive_class::kOsFile, device_kind::kDisk), "faulty.fss");
  Ref<FileSystem> fs = make_debug_fs_type()->open(drive, false);
  ASSERT_TRUE(fs);
  expect_same(read_all(*fs), entries, 2);
  // The listing stops with an I/O error at that one byte, after the two records before it.
  EXPECT_EQ(fs->enumeration_status().code(), Status::Code::IoError);
  EXPECT_EQ(fs->enumeration_status().position(), bad);
}

TEST(SnapshotWriteTest, AnEntryWithoutItsDataIdEndsTheListingAndAnUnwritableFileFails) {
  TempDir dir;
  auto entries = sample_entries();
  entries[2].data_id.resize(4);  // shorter than data_id_size
  auto source = make_ref<FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), sample_info(), entries);
  // The writer stops at the entry whose id is short. It still reports a written file holding two
  // entries, with a Corruption status.
  const SnapshotWriteResult r = write_snapshot(*source, dir / "cut.fss");
  EXPECT_TRUE(r);
  EXPECT_EQ(r.entries, 2u);
  EXPECT_EQ(r.status.code(), Status::Code::Corruption);
  Ref<FileSystem> back = open_snapshot(read_file(dir / "cut.fss"));
  ASSERT_TRUE(back);
  expect_same(read_all(*back), entries, 2);

  // A file in a folder that does not exist cannot be created, so the result is false with an I/O
  // error.
  const SnapshotWriteResult missing = write_snapshot(*source, dir / "no-such-folder" / "x.fss");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.status.code(), Status::Code::IoError);

  // A full device: the header goes out, the entries do not.
  if (std::filesystem::exists("/dev/full")) {
    // This runs only where the device exists, and the write as a whole fails with an I/O error.
    const SnapshotWriteResult full = write_snapshot(*source, "/dev/full");
    EXPECT_FALSE(full);
    EXPECT_EQ(full.status.code(), Status::Code::IoError);
  }
}

}  // namespace
}  // namespace quorvan::testing
