// quorvan-cli says why: a target folder that cannot be made names its cause, a full target says so and
// nothing about a user, sources that are no disk (FIFO, socket, terminal) are refused before any open, and a
// FUSE mount is known by its mountinfo line.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "storage/os/linux_enumeration.h"
#include "support/fixtures.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing::cli;
using testing::run_command;

// Shorthand for testing::shell_quote, applied to every path that is spliced into a shell command
// line below, since the temporary paths can hold spaces.
std::string q(const std::string& s) { return testing::shell_quote(s); }

struct CliRun {
  int status = -1;
  std::string err;
};

// Runs the CLI with stdout thrown away and stderr redirected into stderr.log inside dir, then
// reads that log back. The redirection truncates the file, so after each call r.err holds only the
// latest run's messages.
CliRun run_logged(const testing::TempDir& dir, const std::string& args) {
  const fs::path err = dir / "stderr.log";
  CliRun r;
  r.status = run_command(cli(args + " >/dev/null 2>" + q(err.string()))).status;
  r.err = testing::read_file(err);
  return r;
}

// A tmpfs of its own for the test's life; false when it cannot be mounted (not root).
struct SmallMount {
  fs::path path;
  bool mounted = false;
  SmallMount(const fs::path& p, unsigned long flags, const char* options) : path(p) {
    fs::create_directory(p);
    mounted = ::mount("tmpfs", p.c_str(), "tmpfs", flags, options) == 0;
  }
  // MNT_DETACH detaches the mount even while something still uses it. Because members are
  // destroyed in reverse order, each test's SmallMount is unmounted before its TempDir removes the
  // folder.
  ~SmallMount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

TEST(CliCausesTest, ATargetThatCannotBeMadeSaysWhy) {
  testing::TempDir dir;
  const std::string image = q(testing::fixture_image("fat16-volume").string());
  const fs::path file = dir / "a file";
  testing::write_file(file, "x");
  // The target's parent is a regular file, so the output folder cannot be created under it.
  CliRun r = run_logged(dir, "recover --all --to " + q((file / "out").string()) + " " + image);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(file.string() + " is not a folder"), std::string::npos) << r.err;

  // A single 300-character name component, longer than the 255-byte name limit of Linux file
  // systems.
  r = run_logged(dir, "recover --all --to " + q((dir / std::string(300, 'n')).string()) + " " + image);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("is too long"), std::string::npos) << r.err;

  SmallMount ro(dir / "ro", MS_RDONLY, "size=1m");
  // The skip comes after the first two checks, so those still run without root.
  if (!ro.mounted) GTEST_SKIP() << "a read-only tmpfs cannot be mounted here (needs root): " << std::strerror(errno);
  r = run_logged(dir, "recover --all --to " + q((ro.path / "out").string()) + " " + image);
  EXPECT_EQ(r.status, 1) << r.err;
  // The expected message names the target with a trailing slash and blames the read-only file
  // system of the mount point, not the target itself.
  EXPECT_NE(r.err.find("Path " + (ro.path / "out").string() + "/ not valid: the file system of " + ro.path.string() +
                       " is read-only"),
            std::string::npos)
      << r.err;
}

TEST(CliCausesTest, AFullTargetSaysSoAndNothingAboutAUser) {
  testing::TempDir dir;
  // A 1 MiB tmpfs is too small for the fixture's recovered files, so the recovery runs out of
  // space partway through.
  SmallMount small(dir / "small", 0, "size=1m");
  if (!small.mounted) GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root): " << std::strerror(errno);
  const fs::path report = dir / "report.jsonl";
  const CliRun r = run_logged(dir, "recover --all --to " + q((small.path / "out").string()) + " --report " +
                                       q(report.string()) + " " + q(testing::fixture_image("fat16-volume").string()));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Error [Recover] There is not enough space on the disk."), std::string::npos) << r.err;
  // The word "user" must appear nowhere in stderr, so the full-disk message carries no
  // user-related wording.
  EXPECT_EQ(r.err.find("user"), std::string::npos) << r.err;
  const std::string lines = testing::read_file(report);
  EXPECT_NE(lines.find("\"message\":\"There is not enough space on the disk.\""), std::string::npos) << lines;
  // The report also has to record that later steps were not reached once the run stopped.
  EXPECT_NE(lines.find("Not reached: the run could not go on"), std::string::npos) << lines;
}

TEST(CliCausesTest, SourcesThatAreNoDiskAreRefusedAtOnce) {
  testing::TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string source;
    const char* says;
  } cases[] = {{fifo.string(), "is a FIFO (named pipe)"}, {"/dev/null", "is a character device that is no disk"}};
  for (const Case& c : cases) {
    // Under timeout: an open of the FIFO would wait for a writer forever.
    const fs::path err = dir / "stderr.log";
    // timeout ends the run after 20 seconds; a hang then shows up as status 124 instead of the
    // expected 3.
    const int status =
        run_command("timeout 20 env " + cli("ls " + q(c.source) + " >/dev/null 2>" + q(err.string()))).status;
    EXPECT_EQ(status, 3) << c.source;
    EXPECT_NE(testing::read_file(err).find(c.says), std::string::npos) << testing::read_file(err);
  }
}

TEST(CliCausesTest, AFuseMountIsKnownByItsMountinfoLine) {
  // In mountinfo, spaces in paths are written as \040 and the fields after "-" are fstype and
  // source. The cases are a fuseblk mount of an image file, an sshfs mount whose source is no
  // file, a FUSE mount whose root is "/sub" rather than "/", and a plain ext4 mount.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "95 22 0:45 / /mnt/ntfs\\040image rw,nosuid,nodev,relatime shared:50 - fuseblk /srv/disk\\040one.img "
      "rw,user_id=0\n"
      "96 22 0:46 / /mnt/ssh rw shared:51 - fuse.sshfs me@host:/ rw\n"
      "97 22 0:47 /sub /mnt/part rw shared:52 - fuse /srv/two.img rw\n";
  // The \040 escapes are decoded both in the mount point that is looked up and in the source path
  // that is returned.
  EXPECT_EQ(fuse_mount_source(mountinfo, "/mnt/ntfs image"), "/srv/disk one.img");
  EXPECT_EQ(fuse_mount_source(mountinfo, "/mnt/ssh"), std::nullopt);   // no file behind it
  EXPECT_EQ(fuse_mount_source(mountinfo, "/mnt/part"), std::nullopt);  // part of a file system
  EXPECT_EQ(fuse_mount_source(mountinfo, "/"), std::nullopt);          // no FUSE mount
}

}  // namespace
}  // namespace quorvan
