/*
 * Tests create_image, which copies a drive's bytes into an image file through the drive's Reader,
 * reports on a Progress and asks a Prompter before replacing a file or running short of space.
 * Each test builds a drive: in memory, over a fault-injecting reader, over a huge synthetic
 * reader, as a partition range of a disk, or over a sparse file. It then runs create_image and
 * checks the ImageResult's end state, copied count and rescue map against the written file and the
 * captured log records. Map blocks are compared as position, size and status character, and unread
 * ranges are expected as zeros in the image.
 */
#include "recovery/image_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "core/event_log.h"
#include "storage/drive.h"
#include "storage/drive_tree.h"
#include "storage/range_drive.h"
#include "storage/fourcc.h"
#include "storage/memory_drive.h"
#include "storage/path_reader.h"
#include "support/fault_reader.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::TempDir;

// Each byte is (i*131 + i/509) % 251 + 1, so every value lies in 1..251 and none is zero. A zero
// in a written image can therefore only come from a range the writer could not read. For example,
// i = 2 gives 262 % 251 + 1 = 12.
std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 131 + i / 509) % 251 + 1);
  return v;
}

// Gives the bytes as chars so that a whole image can be compared with the string that read_file
// returns.
std::string as_string(const std::vector<std::byte>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// Records the questions and answers as told; can stop the job when the progress first moves.
class RecordingPrompter : public Prompter {
 public:
  // The answers handed back to create_image: low_space for the free-space question, which defaults
  // to refusing, and replace for an existing target, which defaults to agreeing.
  bool low_space = false, replace = true;
  // Each question in the order it was asked, with "replace " before a target path, so tests can
  // count and match the questions.
  std::vector<std::string> asked;
  bool proceed_with_low_space(const FreeSpaceQuestion& q) override {
    asked.push_back(q.text);
    return low_space;
  }
  bool replace_existing_file(const std::string& path) override {
    asked.push_back("replace " + path);
    return replace;
  }
};

// Counts start and end calls, keeps the text of the last start and the last position seen, and
// runs on_move after each position update when it is set.
class CountingProgress : public Progress {
 public:
  using Progress::position;
  using Progress::start;
  // An optional hook run on every position call, so a test can act at the moment the progress
  // moves.
  std::function<void()> on_move;
  std::string start_text;
  int starts = 0, ends = 0;
  uint32_t last = 0;
  void start(uint32_t, std::string_view text) override {
    ++starts;
    start_text = std::string(text);
  }
  void position(uint32_t pos) override {
    last = pos;
    if (on_move) on_move();
  }
  void end() override { ++ends; }
};

// A drive over a reader that the test builds (a fault-injecting one over memory, usually).
Ref<Drive> drive_over(std::function<Ref<Reader>(Drive&)> make, const char* name = "fault disk") {
  // The reader factory passes the new Drive itself to make, so the reader built there can refer to
  // the drive that owns it. The factory's bool argument is ignored.
  return make_ref<Drive>(0u, [make](Drive& d, bool) { return make(d); }, 0u, std::string_view(name));
}

// The size is one byte past 1048576, so copying in whole blocks takes one full read and one read
// of the remainder. Nothing fails, so the progress ends at kDefaultSteps, no question is asked,
// and the map is a single '+' block over all 1048577 bytes.
TEST(ImageWriterTest, CopiesInWholeBlocksAndTheLastRemainder) {
  TempDir dir;
  const auto bytes = pattern(1048577);
  Ref<testing::FaultyReader> counter;
  auto drive = drive_over([&](Drive& d) {
    // counter is captured by reference and set only when the drive opens its reader, so it can be
    // read only after create_image has run.
    counter = make_ref<testing::FaultyReader>(&d, make_memory_drive(bytes)->reader(ReaderKind::ReadOnly));
    return Ref<Reader>(counter);
  });
  RecordingPrompter prompter;
  CountingProgress progress;
  const ImageResult r = create_image(*drive, (dir / "a.dsk").string(), progress, prompter);
  EXPECT_EQ(r.end, ImageEnd::Completed);
  EXPECT_EQ(r.copied, 1048577u);
  EXPECT_EQ(counter->reads(), 2u);  // 1048576 bytes, then 1
  EXPECT_TRUE(testing::read_file(dir / "a.dsk") == as_string(bytes));
  EXPECT_EQ(progress.start_text, "Copying: ");
  EXPECT_EQ(progress.starts, 1);
  EXPECT_EQ(progress.ends, 1);
  EXPECT_EQ(progress.last, Progress::kDefaultSteps);
  EXPECT_TRUE(prompter.asked.empty());
  ASSERT_EQ(r.map.blocks().size(), 1u);
  EXPECT_EQ(r.map.blocks()[0], (RescueBlock{0, 1048577, '+'}));
}

// The source is 3 MiB and the stop is already pending. The worker copies one 1 MiB block before it
// polls, so the file holds 1048576 bytes and the untried 2 MiB form a single '?' block starting at
// 1048576.
TEST(ImageWriterTest, StopAfterTheFirstBlockKeepsThePartialFile) {
  TempDir dir;
  auto drive = make_memory_drive(pattern(3 << 20));
  StopToken stop;
  RecordingPrompter prompter;
  CountingProgress progress;
  testing::LogCapture log;
  ImageOptions options;
  options.map_path = (dir / "a.dsk.map").string();
  // Wraps the memory drive's reader in a new Drive through drive_over, so the job runs over a
  // drive built by a factory.
  Ref<Drive> stopping = drive_over([&](Drive&) { return drive->reader(ReaderKind::ReadOnly); });
  // A stop that is pending when the first block is in (the worker polls after each block).
  stop.request_stop();
  const ImageResult r = create_image(*stopping, (dir / "a.dsk").string(), progress, prompter, stop, options);
  EXPECT_EQ(r.end, ImageEnd::Stopped);
  EXPECT_EQ(std::filesystem::file_size(dir / "a.dsk"), 1048576u);
  // The interruption is logged exactly once for the whole job.
  EXPECT_EQ(log.count("Creating image file " + (dir / "a.dsk").string() + " process is interrupted by user"), 1u);
  // The map says what was copied and that the rest was not tried.
  ASSERT_EQ(r.map.blocks().size(), 2u);
  EXPECT_EQ(r.map.blocks()[0], (RescueBlock{0, 1048576, '+'}));
  EXPECT_EQ(r.map.blocks()[1], (RescueBlock{1048576, 2 << 20, '?'}));
  EXPECT_EQ(r.map.current_status, '?');
  // map_written is true because options.map_path was set. The image writer test for bad sectors
  // uses the same option.
  EXPECT_TRUE(r.map_written);
}

TEST(ImageWriterTest, AnExistingFileIsReplacedOnlyWhenThePrompterAgrees) {
  TempDir dir;
  auto drive = make_memory_drive(pattern(5000));
  const auto path = dir / "a.dsk";
  // The same target is used on both passes. When agree is false, the 70000-byte placeholder must
  // stay as it was and the job ends Declined. When agree is true, the 5000-byte pattern must be
  // the whole file, which shows the longer old file was replaced and not overwritten only at its
  // start.
  for (bool agree : {false, true}) {
    SCOPED_TRACE(agree);
    // The placeholder is written again before each pass, so the second pass also meets an existing
    // file.
    testing::write_file(path, std::string(70000, 'x'));
    RecordingPrompter prompter;
    prompter.replace = agree;
    NullProgress progress;
    const ImageResult r = create_image(*drive, path.string(), progress, prompter);
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0], "replace " + path.string());
    EXPECT_EQ(r.end, agree ? ImageEnd::Completed : ImageEnd::Declined);
    EXPECT_TRUE(testing::read_file(path) == (agree ? as_string(pattern(5000)) : std::string(70000, 'x')));
  }
}

// A reader of a drive far larger than any disk here: only the free-space question is reached.
class HugeReader : public Reader {
 public:
  explicit HugeReader(Drive* d) : Reader(d, false) {}
  // 1<<60 bytes is more than the free space of the temp folder, so the free-space check fails
  // before any byte is copied.
  int64_t size() const override { return int64_t{1} << 60; }

 protected:
  // Fills the buffer with zeros and reports all n bytes as read. It exists to complete the Reader
  // interface, because the test expects no copying.
  uint32_t raw_read(void* b, int64_t, uint32_t n) override {
    std::memset(b, 0, n);
    return n;
  }
  uint32_t raw_write(const void*, int64_t, uint32_t) override { return 0; }
};

// The prompter's low_space is false, so the single free-space question is answered with Cancel.
// create_image then ends Declined without creating the file. The question names the drive "huge",
// the name given to drive_over.
TEST(ImageWriterTest, TooLittleSpaceIsAskedAndCancelMakesNoFile) {
  TempDir dir;
  auto drive = drive_over([](Drive& d) { return Ref<Reader>(make_ref<HugeReader>(&d)); }, "huge");
  RecordingPrompter prompter;
  NullProgress progress;
  const ImageResult r = create_image(*drive, (dir / "a.dsk").string(), progress, prompter);
  EXPECT_EQ(r.end, ImageEnd::Declined);
  ASSERT_EQ(prompter.asked.size(), 1u);
  EXPECT_NE(prompter.asked[0].find("Error creating image file for huge.\nInsufficient disk space! ( Image size - "),
            std::string::npos)
      << prompter.asked[0];
  EXPECT_FALSE(std::filesystem::exists(dir / "a.dsk"));
}

TEST(ImageWriterTest, EmptyDriveMakesNothing) {
  TempDir dir;
  // A zero-length source ends with NothingToDo and leaves no file behind.
  auto drive = make_memory_drive(std::vector<std::byte>{});
  RecordingPrompter prompter;
  NullProgress progress;
  EXPECT_EQ(create_image(*drive, (dir / "a.dsk").string(), progress, prompter).end, ImageEnd::NothingToDo);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.dsk"));
}

// Sets the retry count and takes sectors of 2^9 = 512 bytes and transfers of at most 2^16 = 65536
// bytes. The bad-sector expectations below are in these units.
DriveControl control_with(uint32_t attempts) {
  DriveControl c;
  c.attempts = attempts;
  c.sector_log2 = 9;
  c.max_transfer_log2 = 16;
  return c;
}

// One bad-sector scenario. bad_sectors are 512-byte sector numbers, and name becomes the test name
// through the instantiation's name lambda.
struct BadCase {
  const char* name;
  uint32_t attempts;
  std::vector<int64_t> bad_sectors;
  // The unread ranges the map must hold.
  std::vector<std::pair<int64_t, int64_t>> unread;
  size_t records;  // log records of unread ranges
};

class ImageBadSectorsTest : public ::testing::TestWithParam<BadCase> {};

// The source is 2 MiB plus 4096 bytes, so the last block is a short one of 4096 bytes. The
// expected image is the source with every unread range zeroed. A zeroed range can be told apart
// from data because pattern never yields zero.
TEST_P(ImageBadSectorsTest, UnreadSectorsAreZerosAndMappedOncePerRange) {
  const BadCase& c = GetParam();
  TempDir dir;
  const size_t size = (2 << 20) + 4096;
  const auto bytes = pattern(size);
  auto drive = drive_over([&](Drive& d) {
    auto dev = make_ref<testing::FaultSectorDevice>(&d, bytes, control_with(c.attempts));
    // Registers one IoError read fault for each listed sector.
    for (int64_t s : c.bad_sectors) dev->add_read_fault({s, -1, testing::FaultMode::IoError});
    return Ref<Reader>(dev);
  });
  testing::LogCapture log;
  RecordingPrompter prompter;
  NullProgress progress;
  ImageOptions options;
  options.map_path = (dir / "a.dsk.map").string();
  const ImageResult r = create_image(*drive, (dir / "a.dsk").string(), progress, prompter, StopToken(), options);
  EXPECT_EQ(r.end, ImageEnd::Completed);
  std::string expected = as_string(bytes);
  std::vector<std::pair<int64_t, int64_t>> unread;
  for (const RescueBlock& b : r.map.unread()) {
    EXPECT_EQ(b.status, '-');
    unread.emplace_back(b.position, b.size);
    // The map's unread blocks must all have status '-'. Each one is zeroed in the expected copy at
    // its byte position.
    std::memset(expected.data() + b.position, 0, static_cast<size_t>(b.size));
  }
  EXPECT_EQ(unread, c.unread);
  EXPECT_TRUE(testing::read_file(dir / "a.dsk") == expected);
  // Records are counted per unread range and not per sector. In "retried", the four sectors 5, 6,
  // 7 and 300 give two records.
  EXPECT_EQ(log.count("could not be read and are zeros in the image"), c.records);
  EXPECT_EQ(log.count("Read disk fault disk at position"), c.records);  // no record per sector besides

  // ddrescuelog reads the map back with the same ranges.
  if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0) GTEST_SKIP() << "ddrescuelog is not installed";
  // Lists the map's '-' blocks as 512-byte block numbers, one per line.
  const auto listed = testing::run_command("ddrescuelog -b512 -l- '" + options.map_path + "'");
  ASSERT_EQ(listed.status, 0);
  std::string want;
  for (const auto& [p, n] : c.unread)
    for (int64_t s = p / 512; s < (p + n) / 512; ++s) want += std::to_string(s) + "\n";
  EXPECT_EQ(listed.out, want);
}

// In not_retried, the failure at sector 5 gives up the rest of the first 65536-byte transfer,
// leaving 65536 - 2560 = 62976 bytes unread from byte 2560. In across_blocks, byte 1048576 =
// 2048*512 is the first block boundary, so sectors 2047 and 2048 straddle it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageBadSectorsTest,
    ::testing::Values(
        // Retries per sector: each failing sector is a range of its own unless they touch.
        BadCase{"retried", 2, {5, 6, 7, 300}, {{5 * 512, 3 * 512}, {300 * 512, 512}}, 2},
        // No retries: the rest of the transfer after the first failure is given up.
        BadCase{"not_retried", 0, {5}, {{5 * 512, 65536 - 5 * 512}}, 1},
        // A range across the boundary of two blocks is still one range and one record.
        BadCase{"across_blocks", 1, {2047, 2048, 2049}, {{2047 * 512, 3 * 512}}, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The partition is 3 MiB starting at 2 MiB of an 8 MiB disk. The fault at sector 6144 + 7 = 6151
// is at disk byte 3 MiB + 3584, which is partition offset 1 MiB + 3584. Sector 100, at disk byte
// 51200, lies before the partition and is never read. Map positions are therefore relative to the
// partition.
TEST(ImageWriterTest, APartitionImagesAsItsOwnBytesWithUnreadRangesInItsPositions) {
  TempDir dir;
  const auto bytes = pattern(8 << 20);
  auto disk = drive_over([&](Drive& d) {
    auto dev = make_ref<testing::FaultSectorDevice>(&d, bytes, control_with(1));
    dev->add_read_fault({(3 << 20) / 512 + 7, -1, testing::FaultMode::IoError});  // inside the partition
    dev->add_read_fault({100, -1, testing::FaultMode::IoError});                  // before it
    return Ref<Reader>(dev);
  });
  auto tree = DriveTree::create();
  // Registers the disk with parent -1. A negative result means the registration failed.
  const int32_t parent = tree->set(disk, -1);
  ASSERT_GE(parent, 0);
  // Offset 2<<20 and length 3<<20 match the substr taken for the expected bytes below.
  auto partition = create_range_drive(*tree, parent, 2 << 20, 3 << 20, "part", 0);
  ASSERT_TRUE(partition);
  RecordingPrompter prompter;
  NullProgress progress;
  const ImageResult r = create_image(*partition, (dir / "p.dsk").string(), progress, prompter);
  EXPECT_EQ(r.end, ImageEnd::Completed);
  ASSERT_EQ(r.map.unread().size(), 1u);
  EXPECT_EQ(r.map.unread()[0], (RescueBlock{(1 << 20) + 7 * 512, 512, '-'}));
  std::string expected = as_string(bytes).substr(2 << 20, 3 << 20);
  std::memset(expected.data() + (1 << 20) + 7 * 512, 0, 512);
  EXPECT_TRUE(testing::read_file(dir / "p.dsk") == expected);
}

TEST(ImageWriterTest, ShortReadsOfPlainReadersAreReadAgainBySector) {
  TempDir dir;
  const auto bytes = pattern(1 << 20);
  auto drive = drive_over([&](Drive& d) {
    auto r = make_ref<testing::FaultyReader>(&d, make_memory_drive(bytes)->reader(ReaderKind::ReadOnly));
    // Makes reads that cover bytes 10000..10001 fail on a reader that has no sector control.
    r->fail_range(10000, 10001);
    return Ref<Reader>(r);
  });
  testing::LogCapture log;
  RecordingPrompter prompter;
  NullProgress progress;
  const ImageResult r = create_image(*drive, (dir / "a.dsk").string(), progress, prompter);
  EXPECT_EQ(r.end, ImageEnd::Completed);
  ASSERT_EQ(r.map.unread().size(), 1u);
  // The sector that holds byte 10000 is read again and delivers what lies before it.
  EXPECT_EQ(r.map.unread()[0], (RescueBlock{10000, 240, '-'}));
  std::string expected = as_string(bytes);
  std::memset(expected.data() + 10000, 0, 240);
  EXPECT_TRUE(testing::read_file(dir / "a.dsk") == expected);
  // One record for the one unread range.
  EXPECT_EQ(log.count("could not be read"), 1u);
}

// The source file is 64 MiB but mostly a hole. The copy must read back equal to it and yet occupy
// at most 1 MiB of disk, so zero runs and holes were skipped in the output rather than written.
TEST(ImageWriterTest, ZerosAndHolesOfTheSourceBecomeHoles) {
  TempDir dir;
  // A sparse source file: 64 MiB with data only in its first and last pages, plus a zero page inside.
  const auto source = dir / "src.img";
  {
    std::string head(8192, 'h');
    std::memset(head.data() + 4096, 0, 4096);
    testing::write_file(source, head);
    // Extends the file with a hole up to 64 MiB.
    std::filesystem::resize_file(source, 64 << 20);
    FILE* f = std::fopen(source.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Writes 4096 't' bytes into the last page, at offset 64 MiB - 4096.
    std::fseek(f, (64 << 20) - 4096, SEEK_SET);
    std::fwrite(std::string(4096, 't').data(), 1, 4096, f);
    std::fclose(f);
  }
  // The drive opens its reader through PathReader::open. The source path is stored on the drive
  // before create_image runs.
  auto drive = make_ref<Drive>(0u, &PathReader::open, 0u, std::string_view("src"));
  drive->set_text(33, kind::kBase, source.string());
  RecordingPrompter prompter;
  NullProgress progress;
  const auto out = dir / "a.dsk";
  const ImageResult r = create_image(*drive, out.string(), progress, prompter);
  EXPECT_EQ(r.end, ImageEnd::Completed);
  EXPECT_TRUE(testing::read_file(out) == testing::read_file(source));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // st_blocks counts 512-byte units, so this is the allocated size. The bound is far below the 64
  // MiB length of the file.
  EXPECT_LE(st.st_blocks * 512, 1 << 20) << "the image's holes were written";
}

}  // namespace
}  // namespace quorvan
