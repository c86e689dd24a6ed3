/*
 * Tests the base Reader's checks on requests before they reach raw_read and raw_write, and the
 * translation of errno values into error codes and their texts. It also covers memory drive
 * readers, the fault-injecting test reader, path readers and image-file drives, and one reader
 * shared between threads. EchoReader records each request that passes the base checks, so the
 * tests can see exactly what position and length are handed down. The file-based tests write a
 * pattern into a temporary directory and compare what readers return, or what lands in the file,
 * with that pattern.
 */
#include "storage/reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "storage/drive.h"
#include "storage/memory_drive.h"
#include "storage/path_reader.h"
#include "support/fault_reader.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

// Deterministic per index; XORing in higher bits of i keeps the bytes from repeating every 256
// positions.
std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(((i * 131) ^ (i >> 8) ^ (i >> 16)) & 0xFF);
  return v;
}

std::string as_string(const std::vector<std::byte>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// A reader that records the requests reaching raw_read / raw_write.
class EchoReader : public Reader {
 public:
  // The size given here is what size() reports, and -1 produces the unknown-size cases.
  EchoReader(bool writable, int64_t size) : Reader(nullptr, writable), size_(size) {}
  int64_t size() const override { return size_; }
  // Each (position, size) pair that reached raw_read or raw_write, in call order.
  std::vector<std::pair<int64_t, uint32_t>> requests;

 protected:
  // Always reports the full length, so any shorter result seen by a caller comes from the base
  // class's checks.
  uint32_t raw_read(void*, int64_t position, uint32_t size) override {
    requests.emplace_back(position, size);
    return size;
  }
  uint32_t raw_write(const void*, int64_t position, uint32_t size) override {
    requests.emplace_back(position, size);
    return size;
  }

 private:
  int64_t size_;
};

// For an unknown size, requests pass unchecked except at the top of the position range. From
// INT64_MAX - 10, 100 bytes is cut to 10 so the end never passes INT64_MAX.
TEST(ReaderTest, RequestsAreCheckedAndCutAtTheSize) {
  struct Case {
    int64_t size;
    int64_t position;
    uint32_t length;
    bool null_buffer;
    uint32_t expected;  // also what reaches the class
  } cases[] = {
      {100, 90, 100, false, 10},   // size - 10 for 100: 10
      {100, 100, 1, false, 0},     // at the size: 0
      {100, 5000, 1, false, 0},
      {100, 0, 100, false, 100},
      {100, -1, 10, false, 0},     // negative position
      {100, 0, 10, true, 0},       // no buffer
      {100, 10, 0, false, 0},      // nothing to do
      {-1, 1LL << 50, 4096, false, 4096},  // unknown size: passed unchecked
      {-1, INT64_MAX - 10, 100, false, 10},  // but never past the end of the position range
  };
  std::byte buf[8192];
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << c.position << " " << c.length);
    // Every case runs as both a read and a write on a writable reader, with the same expected
    // result.
    for (bool writing : {false, true}) {
      auto r = make_ref<EchoReader>(true, c.size);
      void* b = c.null_buffer ? nullptr : buf;
      const uint32_t n = writing ? r->write(b, c.position, c.length) : r->read(b, c.position, c.length);
      EXPECT_EQ(n, c.expected);
      // A zero result means nothing was handed down at all.
      if (c.expected == 0) {
        EXPECT_TRUE(r->requests.empty());
      } else {
        ASSERT_EQ(r->requests.size(), 1u);
        EXPECT_EQ(r->requests[0], std::make_pair(c.position, c.expected));
      }
    }
  }
  // A read-only reader rejects writes before raw_write is reached. A 50-byte span read at 60 out
  // of size 100 is cut to 40.
  auto read_only = make_ref<EchoReader>(false, 100);
  EXPECT_EQ(read_only->write(buf, 0, 10), 0u);
  EXPECT_TRUE(read_only->requests.empty());
  EXPECT_EQ(read_only->read(std::span<std::byte>(buf, 50), 60), 40u);
}

// The writing flag changes the result for EIO (30 when reading, 29 when writing). An errno with no
// entry, such as ENXIO, comes back as 0x20000000 combined with the errno.
TEST(ReaderTest, ErrnoTranslationAndErrorTexts) {
  struct Case {
    int err;
    bool writing;
    uint32_t code;
  } cases[] = {
      {0, false, 0},     {ENOENT, false, 2},   {ENOTDIR, false, 3},        {EACCES, false, 5},
      {EPERM, false, 5}, {EROFS, true, 5},     {ENOMEM, false, 8},         {EEXIST, false, 80},
      {EINVAL, false, 87}, {ENOSPC, true, 112}, {EDQUOT, true, 112},     {ENAMETOOLONG, false, 206},
      {EIO, false, 30},  {EIO, true, 29},      {ECANCELED, false, 1223},  {ENXIO, false, 0x20000000u | ENXIO},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_from_errno(c.err, c.writing), c.code) << c.err;
  // The third argument changes the result for EEXIST from 80 to 183.
  EXPECT_EQ(error_code_from_errno(EEXIST, false, true), 183u);

  EXPECT_EQ(error_code_text(30), "Input/output error (30).");
  EXPECT_EQ(error_code_text(2), "No such file or directory (2).");
  EXPECT_EQ(error_code_text(5), "Permission denied (5).");
  EXPECT_EQ(error_code_text(0x20000000u | ENXIO), "No such device or address (536870918).");
  // A code with no known text falls back to a generic message carrying the code in decimal.
  EXPECT_EQ(error_code_text(12345), "Operation failed with Win32 error code 12345.");
  EXPECT_EQ(error_code_text(0x20000000u | 9999), "Operation failed with Win32 error code 536880911.");

  auto drive = make_memory_drive(pattern(10));
  auto r = drive->reader(ReaderKind::ReadOnly);
  std::byte b[20];
  // Reading 20 bytes at 5 from a 10-byte drive gives 5, and since being cut at the size is not an
  // error, last_error stays 0.
  EXPECT_EQ(r->read(b, 5, 20), 5u);  // cut at the size: no error
  EXPECT_EQ(r->last_error(), 0u);
  char16_t text[64];
  // A capacity of 19 is refused, while 20 is enough for the 12-character text.
  EXPECT_FALSE(r->error_text(text, 19));
  ASSERT_TRUE(r->error_text(text, 64));
  EXPECT_EQ(std::u16string(text), u"Success (0).");
  ASSERT_TRUE(r->error_text(text, 20));
  EXPECT_EQ(std::u16string(text).size(), 12u);
}

// With the size unknown, 100 bytes at 90 go down unchecked and only 10 exist; a short read with no
// error recorded is reported as 30.
TEST(MemoryDriveTest, UnknownSizePassesRequestsAndReadsWhatIsThere) {
  auto drive = make_memory_drive(pattern(100), {.unknown_size = true});
  auto r = drive->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), -1);
  EXPECT_EQ(drive->size(), -1);
  std::byte b[100];
  EXPECT_EQ(r->read(b, 90, 100), 10u);
  EXPECT_EQ(r->last_error(), 30u);  // short without an error: read fault
  EXPECT_EQ(r->read(b, 1000, 10), 0u);
}

// Both readers share one image; the 5-byte write at 60 is cut to 4 by the 64-byte size, and the
// read-only reader then sees the change.
TEST(MemoryDriveTest, WritableReaderWritesTheSharedBytes) {
  auto image = std::make_shared<MemoryImage>();
  image->bytes = pattern(64);
  auto drive = make_memory_drive(image);
  auto ro = drive->reader(ReaderKind::ReadOnly);
  auto rw = drive->reader(ReaderKind::Writable);
  const char data[] = "hello";
  EXPECT_EQ(ro->write(data, 0, 5), 0u);
  EXPECT_EQ(rw->write(data, 60, 5), 4u);  // cut at the size
  char back[4];
  EXPECT_EQ(ro->read(back, 60, 4), 4u);
  EXPECT_EQ(std::memcmp(back, "hell", 4), 0);
}

// fail_nth_read makes the second read return 100 bytes with error 30, and the third read succeeds
// again. fail_range marks byte 1000 bad for two reads: the read from 900 counts as the first and
// stops there with 100 bytes, the next read at 1000 fails, and the one after succeeds. reads()
// counts all six calls.
TEST(FaultyReaderTest, FailsChosenReads) {
  auto drive = make_memory_drive(pattern(4096));
  auto inner = drive->reader(ReaderKind::ReadOnly);
  auto faulty = make_ref<testing::FaultyReader>(nullptr, inner);
  std::byte b[512];
  faulty->fail_nth_read(2, false, 100);
  EXPECT_EQ(faulty->read(b, 0, 512), 512u);
  EXPECT_EQ(faulty->read(b, 0, 512), 100u);  // the 2nd: short
  EXPECT_EQ(faulty->last_error(), 30u);
  EXPECT_EQ(faulty->read(b, 0, 512), 512u);  // transient
  faulty->fail_range(1000, 1001, 2);
  EXPECT_EQ(faulty->read(b, 900, 200), 100u);  // stops before the bad byte
  EXPECT_EQ(faulty->read(b, 1000, 10), 0u);
  EXPECT_EQ(faulty->read(b, 1000, 10), 10u);  // failed twice, then good
  EXPECT_EQ(faulty->reads(), 6u);
}

// ---- path reader and image files ----

TEST(PathReaderTest, ReadsAFileByPath) {
  // A 10000-byte file: reads are cut at its end, and a write through the read-only reader leaves
  // the file unchanged. A writable reader's 4-byte write at 9998 is cut to 2, and the read-only
  // reader sees the change.
  testing::TempDir dir;
  const auto data = pattern(10000);
  testing::write_file(dir / "disk.img", as_string(data));
  auto drive = open_image_file((dir / "disk.img").string());
  ASSERT_TRUE(drive);
  auto r = drive->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->class_code(), class_code::kHandleReader);
  EXPECT_EQ(r->size(), 10000);
  std::vector<std::byte> buf(200);
  EXPECT_EQ(r->read(buf.data(), 9990, 100), 10u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 9990, 10), 0);
  EXPECT_EQ(r->read(buf.data(), 10000, 100), 0u);
  EXPECT_EQ(r->read(buf.data(), 1234, 200), 200u);
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 1234, 200), 0);
  EXPECT_EQ(r->last_error(), 0u);

  // Writing through the read-only reader does nothing.
  const char junk[] = "junk";
  EXPECT_EQ(r->write(junk, 0, 4), 0u);
  EXPECT_EQ(testing::read_file(dir / "disk.img"), as_string(data));

  // A writable reader opens the file for writing; the read-only one sees the change.
  auto w = drive->reader(ReaderKind::Writable);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->write(junk, 9998, 4), 2u);  // cut at the size: the file does not grow
  EXPECT_EQ(r->read(buf.data(), 9998, 2), 2u);
  EXPECT_EQ(std::memcmp(buf.data(), "ju", 2), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "disk.img"), 10000u);
}

// Each case makes a drive whose reader factory is PathReader::open and whose path is item 33 of
// kind kBase, left unset for the empty path. Opening directly gives an invalid reader carrying the
// case's error code. The drive refuses to hand out a reader, and reads return 0.
TEST(PathReaderTest, OpenFailuresKeepTheirErrorCode) {
  testing::TempDir dir;
  testing::write_file(dir / "ro.img", "abc");
  // Only the owner may read the file, so opening it for writing should fail below.
  std::filesystem::permissions(dir / "ro.img", std::filesystem::perms::owner_read);
  struct Case {
    std::string path;
    bool writable;
    uint32_t error;
  } cases[] = {
      {(dir / "missing.img").string(), false, 2},
      {(dir / "nodir" / "x.img").string(), false, 2},
      {(dir / "ro.img" / "x").string(), false, 3},
      {dir.path().string(), false, 5},  // a folder is not a file
      {dir.path().string(), true, 5},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto drive = make_ref<Drive>(0u, &PathReader::open, 0u, std::string_view("x"));
    if (!c.path.empty()) drive->set_text(33, kind::kBase, c.path);
    auto reader = make_ref<PathReader>(*drive, c.writable);
    EXPECT_FALSE(reader->is_valid());
    EXPECT_EQ(reader->last_error(), c.error);
    EXPECT_FALSE(drive->reader(c.writable ? ReaderKind::Writable : ReaderKind::ReadOnly));
    std::byte b[4];
    EXPECT_EQ(reader->read(b, 0, 4), 0u);
  }
  // A file that is only readable opens read-only, but opening it writable fails with 5.
  if (::geteuid() != 0) {  // root may write anyway
    auto drive = make_ref<Drive>(0u, &PathReader::open, 0u, std::string_view("x"));
    drive->set_text(33, kind::kBase, (dir / "ro.img").string());
    EXPECT_TRUE(drive->reader(ReaderKind::ReadOnly));
    auto reader = make_ref<PathReader>(*drive, true);
    EXPECT_EQ(reader->last_error(), 5u);
  }
}

// Each open_image_file call, including one that fails, takes the next sequence number and stores
// it as temp item 1. Three calls therefore move next_image_sequence on by 3. The reader is opened
// at once, so cached_reader already has one.
TEST(ImageFileTest, ImageFileBecomesAnOsFileDrive) {
  testing::TempDir dir;
  testing::write_file(dir / "a.dsk", std::string(4096, 'a'));
  const std::string path = (dir / "a.dsk").string();
  const uint32_t expected_sequence = next_image_sequence();
  auto a = open_image_file(path);
  auto b = open_image_file(path);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->type_code(), 0xFFFF0001u);
  EXPECT_EQ(a->flags(), 0x1D0002u);
  EXPECT_EQ(a->display_name(), path);
  EXPECT_EQ(a->path(), path);
  EXPECT_EQ(a->size(), 4096);
  EXPECT_EQ(a->get_u32(1, kind::kTemp), expected_sequence);
  EXPECT_EQ(b->get_u32(1, kind::kTemp), expected_sequence + 1);
  EXPECT_TRUE(a->cached_reader(false));  // opened at once
  EXPECT_FALSE(a->descriptors().empty());

  // A file that cannot be opened gives no drive (and still uses up a number).
  EXPECT_FALSE(open_image_file((dir / "none.dsk").string()));
  EXPECT_EQ(next_image_sequence(), expected_sequence + 3);
}

// ---- sharing between threads ----

void read_concurrently(Reader& reader, const std::vector<std::byte>& expected, int threads, int reads_per_thread) {
  // Counts of failed reads, one per thread, checked after all threads join.
  std::vector<int> bad(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // A different seed per thread, so the threads hit different positions at the same time.
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
      std::vector<std::byte> buf(70000);
      for (int i = 0; i < reads_per_thread; ++i) {
        const auto position = static_cast<int64_t>(rng() % expected.size());
        const auto length = static_cast<uint32_t>(rng() % buf.size());
        // Starts the destination up to 7 bytes into the buffer, so unaligned destinations are
        // exercised too.
        const size_t offset = rng() % 8;
        // The length is capped at 69990, so offset plus length stays within the 70000-byte buffer.
        const uint32_t n = reader.read(buf.data() + offset, position, std::min<uint32_t>(length, 69990));
        // The expected count is the capped length, cut to the bytes left after position.
        const uint32_t want = static_cast<uint32_t>(
            std::min<int64_t>(std::min<uint32_t>(length, 69990), static_cast<int64_t>(expected.size()) - position));
        if (n != want || std::memcmp(buf.data() + offset, expected.data() + position, n) != 0) ++bad[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << "thread " << t;
}

// Checks the same way over a memory drive, an image file, and a fault sector device whose
// transfers are limited by max_transfer_log2.
TEST(ReaderThreadTest, OneReaderSharedByManyThreadsReadsEveryByte) {
  const auto data = pattern(1 << 20);
  {
    auto drive = make_memory_drive(data);
    read_concurrently(*drive->reader(ReaderKind::ReadOnly), data, 6, 300);
  }
  {
    testing::TempDir dir;
    testing::write_file(dir / "shared.img", as_string(data));
    auto drive = open_image_file((dir / "shared.img").string());
    ASSERT_TRUE(drive);
    read_concurrently(*drive->reader(ReaderKind::ReadOnly), data, 6, 300);
  }
  {  // a sector device: one bounce buffer, shared under the transfer lock
    DriveControl control;
    control.max_transfer_log2 = 13;
    auto device = make_ref<testing::FaultSectorDevice>(nullptr, data, control);
    read_concurrently(*device, data, 6, 200);
  }
}

}  // namespace
}  // namespace quorvan
