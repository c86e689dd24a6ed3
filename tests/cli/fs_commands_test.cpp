// quorvan-cli entries and snapshot, run on snapshot files written here from a fake file system.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "fs/snapshot.h"
#include "storage/memory_drive.h"
#include "support/fake_file_system.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::cli;
using testing::run_command;

std::vector<testing::FakeEntry> cli_entries() {
  FileEntry root;
  root.flags = entry_flag::kExists | entry_flag::kFolder | entry_flag::kNameValid;
  root.id = 1;
  root.parent_id = 1;
  root.attributes = entry_attribute::kFolder;
  FileEntry file;
  file.flags = entry_flag::kNameValid | entry_flag::kSizeValid | entry_flag::kModificationTimeValid;
  file.id = 2;
  file.parent_id = 1;
  file.attributes = 0x20;
  file.modification_time = 132223104000000000ull;
  file.size = 513;
  return {{root, u".", {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0x40}}, 0},
          {file, u"r\u00e9sum\u00e9\n\\x.txt", {std::byte{0x0A}, std::byte{0}, std::byte{0}, std::byte{0xFF}}, 0}};
}

std::string write_sample(const testing::TempDir& dir) {
  FileSystemInfo info;
  info.data_id_size = 4;
  info.root_id = 1;
  // The fake file system sits on a 512-byte zeroed memory drive; its data ids are 4 bytes, which
  // matches the four-byte ids each entry carries in cli_entries.
  auto fs = make_ref<testing::FakeFileSystem>(make_memory_drive(std::vector<std::byte>(512)), info, cli_entries());
  const std::string path = (dir / "sample.fss").string();
  // A failed write is reported but the path is still returned, so the tests that follow then fail
  // on the missing or partial file.
  EXPECT_TRUE(write_snapshot(*fs, path));
  return path;
}

TEST(CliFsCommandsTest, EntriesListsEveryEntryAsTheReaderYieldsIt) {
  testing::TempDir dir;
  const std::string snapshot = write_sample(dir);

  // With --json, each entry is one JSON object per line, in the order the snapshot reader yields
  // the entries.
  const auto json = run_command(cli("--debug entries --json '" + snapshot + "' 2>/dev/null"));
  ASSERT_EQ(json.status, 0);
  std::istringstream lines(json.out);
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["parent_id"], 1);
  EXPECT_EQ(got[0]["flags"], 0x103);
  EXPECT_EQ(got[0]["attributes"], 0x100000);
  EXPECT_EQ(got[0]["name"], ".");
  // The data id is printed as hex in byte order: {0,0,0,0x40} gives "00000040" and {0x0A,0,0,0xFF}
  // gives "0a0000ff".
  EXPECT_EQ(got[0]["data_id"], "00000040");
  EXPECT_EQ(got[1]["modification_time"], 132223104000000000ull);
  EXPECT_EQ(got[1]["size"], 513);
  EXPECT_EQ(got[1]["status"], 0);
  EXPECT_EQ(got[1]["name"], "r\u00e9sum\u00e9\n\\x.txt");
  EXPECT_EQ(got[1]["data_id"], "0a0000ff");

  // The text form keeps each entry on one line: flags and attributes are zero-padded hex, and
  // times not set print as 0. In the name, a newline is escaped as \x0a and a backslash is
  // doubled, so the second entry's name cannot break its line.
  const auto text = run_command(cli("--debug entries '" + snapshot + "' 2>/dev/null"));
  ASSERT_EQ(text.status, 0);
  EXPECT_EQ(text.out,
            "id=1 parent=1 flags=0x0103 attr=0x00100000 ctime=0 mtime=0 atime=0 size=0 status=0 data_id=00000040 "
            "name=.\n"
            "id=2 parent=1 flags=0x2900 attr=0x00000020 ctime=0 mtime=132223104000000000 atime=0 size=513 status=0 "
            "data_id=0a0000ff name=r\u00e9sum\u00e9\\x0a\\\\x.txt\n");
}

TEST(CliFsCommandsTest, SnapshotOfASnapshotIsTheSameFile) {
  testing::TempDir dir;
  const std::string snapshot = write_sample(dir);
  const std::string copy = (dir / "copy.fss").string();
  // Rewriting a snapshot read from a snapshot must give the same bytes. The same command without
  // --debug is refused with the usage status 2.
  ASSERT_EQ(run_command(cli("--debug snapshot '" + snapshot + "' '" + copy + "' 2>/dev/null")).status, 0);
  EXPECT_EQ(testing::read_file(copy), testing::read_file(snapshot));
  // A debug command.
  EXPECT_EQ(run_command(cli("snapshot '" + snapshot + "' '" + copy + "' >/dev/null 2>&1")).status, 2);
}

TEST(CliFsCommandsTest, SourcesWithoutAFileSystemExitWith3) {
  testing::TempDir dir;
  const std::string snapshot = write_sample(dir);
  const std::string blank = (dir / "blank.img").string();
  testing::write_file(blank, std::string(64 * 1024, '\0'));
  // Each of these sources gives status 3: a zero-filled image, a snapshot opened without --debug,
  // a missing path, the '#9999' source, and a snapshot taken of the blank image.
  for (const std::string& args : {"entries '" + blank + "'", "entries '" + snapshot + "'",  // snapshots: debug only
                                  "entries '" + (dir / "missing.img").string() + "'", std::string("entries '#9999'"),
                                  "--debug snapshot '" + blank + "' '" + (dir / "x.fss").string() + "'"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run_command(cli(args + " >/dev/null 2>&1")).status, 3);
  }
}

}  // namespace
}  // namespace quorvan
