// quorvan-cli image, run as a user runs it, on every fixture image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <sstream>

#include "recovery/enumeration_worker.h"
#include "recovery/file_tree.h"
#include "recovery/image_writer.h"
#include "storage/drive.h"
#include "storage/extent_reader.h"
#include "support/fault_reader.h"
#include "support/fixtures.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::run_command;

// Each image in the fixture manifest goes through the CLI's `image` command, and the copy must
// hash to the manifest's image_sha256. No map option is passed, so the `.dsk.map` checked below is
// written by default beside the output.
TEST(ImageCommandTest, TheImageOfEveryFixtureIsTheFixture) {
  testing::TempDir dir;
  for (const auto& image : testing::fixture_manifest()["images"]) {
    const std::string name = image["name"];
    SCOPED_TRACE(name);
    const auto source = testing::fixture_image(name);
    const auto out = dir / (name + ".dsk");
    // Paths are single-quoted for the shell, and 2>&1 folds stderr into r.out, so a failing status
    // prints the CLI's own messages.
    const auto r = run_command(testing::cli("-q image '" + source.string() + "' '" + out.string() + "' 2>&1"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testing::sha256_hex(testing::read_file(out)), image["image_sha256"].get<std::string>());
    // The map says every byte was read.
    EXPECT_EQ(testing::read_file(dir / (name + ".dsk.map")).find("  -\n"), std::string::npos);
  }
}

TEST(ImageCommandTest, AnExistingFileIsKeptUnlessForced) {
  testing::TempDir dir;
  const auto source = testing::fixture_image("fat12-floppy");
  const auto out = dir / "a.dsk";
  testing::write_file(out, "keep me");
  // stdin is /dev/null, so no answer can be read. Without --force the command must exit 1, name
  // --force, and leave the existing contents as they were.
  auto r = run_command(testing::cli("-q image '" + source.string() + "' '" + out.string() + "' </dev/null 2>&1"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("--force"), std::string::npos) << r.out;
  EXPECT_EQ(testing::read_file(out), "keep me");
  // With --force the file is replaced by a full copy, so its size equals the source's. --no-map
  // keeps any `.map` file from appearing beside it.
  r = run_command(testing::cli("-q image --force --no-map '" + source.string() + "' '" + out.string() + "' 2>&1"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(std::filesystem::file_size(out), std::filesystem::file_size(source));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.dsk.map"));
}

// The first byte of a file's data in the volume, found through its extent map.
struct PlacedFile {
  // Stays -1 when no candidate had an extent, so callers check position >= 0 before using it.
  uint32_t id = 0;
  int64_t position = -1;
};

// Enumerates the volume into a fresh FileTree, then picks the largest existing file that has a
// nonempty extent map. It returns that file's id and the position of its first extent.
PlacedFile largest_live_file(const Ref<FileSystem>& fs) {
  FileTree tree;
  NullProgress progress;
  EnumerationWorker(tree, fs, "fixture", progress, nullptr, StopToken()).run();
  PlacedFile best;
  uint64_t best_size = 0;
  std::vector<std::pair<uint32_t, DataId>> files;
  {
    FileTreeLock lock;
    // Only ids below 4096 are probed. A file is appended only when it is larger than every earlier
    // one, so `files` grows in ascending size: sizes 10, 300, 50, 900 yield entries for 10, 300
    // and 900.
    for (uint32_t id = 0; id < 4096; ++id)
      if (const FileTreeNode* n = tree.find_file(id); n != nullptr && n->entry.exists() && n->entry.size > best_size) {
        best_size = n->entry.size;
        files.emplace_back(id, n->data_id);
      }
  }
  // Walking backward starts at the largest file and stops at the first one with extents. If the
  // largest has no extent-mapped reader, the next smaller candidate is tried.
  for (auto it = files.rbegin(); it != files.rend() && best.position < 0; ++it) {
    Ref<Reader> data = fs->open_data(false, it->second);
    Ref<Object> o = data ? data->query(query_code::kExtentMappedReader) : nullptr;
    // query may return an object of another type; dynamic_cast then yields null and the candidate
    // is skipped.
    auto* ext = o ? dynamic_cast<ExtentReader*>(o.get()) : nullptr;
    if (ext == nullptr || ext->map().empty()) continue;
    best = PlacedFile{it->first, ext->map()[0].position};
  }
  return best;
}

TEST(ImageCommandTest, FilesOverUnreadSectorsAreFlaggedWhenTheImageIsOpenedWithItsMap) {
  testing::TempDir dir;
  const testing::FixtureVolume volume = testing::open_fixture_volume("fat16-volume");
  ASSERT_TRUE(volume.fs);
  const PlacedFile file = largest_live_file(volume.fs);
  ASSERT_GE(file.position, 0);

  // Image the fixture from a disk whose sector under that file cannot be read.
  const std::string bytes = testing::read_file(testing::fixture_image("fat16-volume"));
  std::vector<std::byte> source(bytes.size());
  std::memcpy(source.data(), bytes.data(), bytes.size());
  // The factory builds a FaultSectorDevice over the in-memory copy with one read attempt, so the
  // injected fault is not retried away.
  auto drive = make_ref<Drive>(
      0u,
      [&](Drive& d, bool) {
        DriveControl c;
        c.attempts = 1;
        auto dev = make_ref<testing::FaultSectorDevice>(&d, source, c);
        // The byte position becomes a 512-byte sector number; for example, position 40960 faults
        // sector 80.
        dev->add_read_fault({file.position / 512, -1, testing::FaultMode::IoError});
        return Ref<Reader>(dev);
      },
      0u, std::string_view("failing"));
  NullProgress progress;
  Prompter prompter;
  ImageOptions options;
  const auto image = dir / "img.dsk";
  options.map_path = image.string() + ".map";
  // Imaging still ends Completed despite the unreadable sector; the map written at map_path
  // records it.
  ASSERT_EQ(create_image(*drive, image.string(), progress, prompter, StopToken(), options).end, ImageEnd::Completed);

  // Without the map nothing is flagged; with it, the file is (and few others: deleted files may share it).
  auto listed = run_command(testing::cli("-q ls -r --json '" + image.string() + "'"));
  EXPECT_EQ(listed.out.find("\"damaged\":true"), std::string::npos);
  listed = run_command(testing::cli("-q ls -r --json '" + image.string() + "' --map '" + options.map_path + "'"));
  ASSERT_EQ(listed.status, 0);
  // `ls --json` prints one object per line. Folders are skipped, so `files` counts only files.
  std::istringstream lines(listed.out);
  size_t damaged = 0, files = 0;
  bool flagged = false;
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["folder"].get<bool>()) continue;
    ++files;
    if (!j.value("damaged", false)) continue;
    ++damaged;
    if (j["id"].get<uint32_t>() == file.id) flagged = true;
  }
  EXPECT_TRUE(flagged);
  // Fewer than half the files may be flagged: with 40 files, at most 19 may be damaged.
  EXPECT_LT(damaged * 2, files);
  const auto line = run_command(testing::cli("-q find '" + image.string() + "' --map '" + options.map_path + "'"));
  EXPECT_NE(line.out.find("live+damaged"), std::string::npos) << line.out;

  // Recovery says so in its log.
  const auto out = dir / "out";
  // The file is chosen by '#' and its id. The map makes recovery report that it read over
  // unreadable bytes.
  const auto recovered = run_command(testing::cli("recover '" + image.string() + "' '#" + std::to_string(file.id) +
                                                  "' --to '" + out.string() + "' --map '" + options.map_path +
                                                  "' 2>&1"));
  EXPECT_NE(recovered.out.find("has data on bytes the image could not read"), std::string::npos) << recovered.out;

  // A file that is not a map is refused.
  testing::write_file(dir / "bad.map", "0x0 +\n0x0 0x10 x\n");
  // These contents do not form a valid map, and the CLI must reject them with status 2 rather than
  // ignore them.
  EXPECT_EQ(run_command(testing::cli("-q ls '" + image.string() + "' --map '" + (dir / "bad.map").string() + "' 2>&1")).status, 2);
}

// A real block device with unreadable sectors: a device-mapper "error" target between two linear
// stretches of a loop device. Needs root and device-mapper; skipped elsewhere.
TEST(ImageCommandTest, ADeviceWithAnErrorTargetImagesWithZerosAndAMap) {
  // Missing root, device-mapper or any of the three tools skips the test rather than failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (loop and device-mapper devices)";
  if (!std::filesystem::exists("/dev/mapper/control")) GTEST_SKIP() << "no device-mapper on this machine";
  if (run_command("command -v dmsetup && command -v losetup && command -v ddrescuelog").status != 0)
    GTEST_SKIP() << "dmsetup, losetup or ddrescuelog missing";
  testing::TempDir dir;
  // 4 MiB is 8192 sectors. Each byte is i % 253 + 1, never 0, so zeroed stretches in the output
  // can only come from the error target.
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253 + 1);
  testing::write_file(dir / "disk.img", bytes);
  const auto loop = run_command("losetup -f --show '" + (dir / "disk.img").string() + "'");
  if (loop.status != 0 || loop.out.empty()) GTEST_SKIP() << "no loop device could be set up";
  const std::string dev = loop.out.substr(0, loop.out.find('\n'));
  const std::string name = "quorvan-test-" + std::to_string(::getpid());
  // The destructor removes the mapping before detaching the loop device it uses. It also runs when
  // a later GTEST_SKIP returns early.
  struct Cleanup {
    std::string dev, name;
    ~Cleanup() {
      run_command("dmsetup remove --noudevsync " + name + " 2>/dev/null");
      run_command("losetup -d " + dev);
    }
  } cleanup{dev, name};
  // Sectors 2048 ... 2063 fail; the rest maps the loop device one to one.
  const std::string table = "0 2048 linear " + dev + " 0\n2048 16 error\n2064 6128 linear " + dev + " 2064\n";
  // --noudevsync together with mknodes makes the /dev/mapper node without waiting on udev.
  if (run_command("printf '" + table + "' | dmsetup create --noudevsync " + name + " && dmsetup mknodes " + name)
          .status != 0)
    GTEST_SKIP() << "dmsetup create failed";
  const std::string mapped = "/dev/mapper/" + name;
  const auto out = dir / "out.img";
  const auto r = run_command(testing::cli("-q image --yes '" + mapped + "' '" + out.string() + "' 2>&1"));
  EXPECT_EQ(r.status, 1) << r.out;  // complete, with unreadable bytes
  std::string expected = bytes;
  // Sector 2048 begins at byte 1048576; its 16 sectors are 8192 bytes expected as zeros.
  std::memset(expected.data() + 2048 * 512, 0, 16 * 512);
  EXPECT_TRUE(testing::read_file(out) == expected);
  // With -b512, ddrescuelog lists each bad block of the map as a sector number, one per line. The
  // result must be exactly 2048 through 2063.
  const auto listed = run_command("ddrescuelog -b512 -l- '" + out.string() + ".map'");
  std::string want;
  for (int s = 2048; s < 2064; ++s) want += std::to_string(s) + "\n";
  EXPECT_EQ(listed.out, want);
}

}  // namespace
}  // namespace quorvan
