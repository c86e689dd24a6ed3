// quorvan-cli on whole-disk images (tables written by sfdisk, the file-system fixture images inside):
// `partitions` shows every partition where sfdisk put it, `recover --partition N --all` brings back each
// FAT and NTFS partition's files byte-exact as the inner image's manifest says, --offset/--size reach the
// same bytes, a partitioned SOURCE without a choice prints its table and exits 2, `drives --image` and
// `info --partition` show the partitions; a loop device attached without partition scanning (root only)
// shows its partitions in `drives`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_command;

std::string q(const std::string& s) { return testing::shell_quote(s); }

std::string cli(const std::string& args) { return "TZ=UTC " + testing::cli(args); }

std::string disk(const std::string& name) { return q(testing::fixture_image(name).string()); }

std::vector<json> json_lines(const std::string& out) {
  std::vector<json> v;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) v.push_back(json::parse(line));
  return v;
}

std::vector<std::string> disk_names() {
  std::vector<std::string> names;
  for (const auto& d : testing::fixture_manifest().at("disks")) names.push_back(d.at("name"));
  return names;
}

TEST(CliPartitionsTest, EveryPartitionWhereSfdiskPutIt) {
  for (const std::string& name : disk_names()) {
    SCOPED_TRACE(name);
    const json& m = testing::fixture_image_manifest(name);
    const auto r = run_command(cli("-q partitions --json " + disk(name) + " 2>/dev/null"));
    ASSERT_EQ(r.status, 0);
    const auto rows = json_lines(r.out);
    const auto sector = m.at("sector_size").get<int64_t>();
    ASSERT_EQ(rows.size(), m.at("partitions").size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const json& e = m.at("partitions")[i];
      EXPECT_EQ(rows[i].at("number"), e.at("number"));
      EXPECT_EQ(rows[i].at("scheme"), m.at("scheme"));
      EXPECT_EQ(rows[i].at("start").get<int64_t>(), e.at("start").get<int64_t>() * sector);
      EXPECT_EQ(rows[i].at("size").get<int64_t>(), e.at("size").get<int64_t>() * sector);
      EXPECT_EQ(rows[i].at("gpt_name"), e.value("gpt_name", ""));
      if (e.contains("holds")) {
        const json& inner = testing::fixture_image_manifest(e.at("holds"));
        EXPECT_EQ(rows[i].at("fs"), inner.at("fs"));
        EXPECT_EQ(rows[i].at("label"), inner.at("geometry").value("label", ""));  // FAT labels; NTFS none here
      }
    }
  }
}

// Every file of the image a partition holds comes back byte-exact, through --partition and through the
// same bytes given as --offset/--size.
TEST(CliPartitionsTest, RecoverEachPartitionsFiles) {
  for (const std::string& name : disk_names()) {
    const json& m = testing::fixture_image_manifest(name);
    const auto sector = m.at("sector_size").get<uint64_t>();
    for (const json& p : m.at("partitions")) {
      if (!p.contains("holds")) continue;
      const std::string inner = p.at("holds");
      const uint32_t number = p.at("number");
      SCOPED_TRACE(name + " partition " + std::to_string(number) + " (" + inner + ")");
      const bool by_range = number == 1;  // the first partition of each disk also as a byte range
      testing::TempDir dir;
      const fs::path out = dir / "out";
      const std::string choice =
          by_range ? "--offset " + std::to_string(p.at("start").get<uint64_t>() * sector) + " --size " +
                         std::to_string(p.at("size").get<uint64_t>() * sector)
                   : "--partition " + std::to_string(number);
      const auto r = run_command(cli("-q recover " + disk(name) + " " + choice + " --all --to " + q(out.string()) +
                                     " >/dev/null 2>" + q((dir / "err").string())));
      const std::string err = testing::read_file(dir / "err");
      EXPECT_TRUE(r.status == 0 || r.status == 1) << err;
      size_t checked = 0;
      for (const json& f : testing::fixture_image_manifest(inner).at("files")) {
        if (f.at("folder").get<bool>() || !f.at("intact").get<bool>() || !f.value("readable", true) ||
            !f.value("listable", true))
          continue;
        std::string shown = f.value("shown_path", f.at("path").get<std::string>());
        std::replace(shown.begin(), shown.end(), '\0', '$');
        const fs::path path = out / (" Root" + shown);
        ASSERT_TRUE(fs::exists(path)) << path << "\n" << err;
        EXPECT_EQ(testing::sha256_hex(testing::read_file(path)), f.at("sha256")) << path;
        ++checked;
      }
      EXPECT_GT(checked, 3u);
    }
  }
}

TEST(CliPartitionsTest, ChoicesAndExitStatuses) {
  const std::string gpt = disk("gpt-disk");
  struct Case {
    std::string args;
    int status;
    std::string in_stderr;
  } cases[] = {
      {"ls " + gpt, 2, "Choose a partition with --partition N"},
      {"recover --all --to /nonexistent/x " + gpt, 2, "is a partitioned disk"},
      {"ls " + gpt + " --partition 9", 3, "has no partition 9 (its partitions: 1 2 3)"},
      {"ls " + gpt + " --partition 1 --offset 0", 2, "excludes"},
      {"ls " + gpt + " --size 1000", 2, "requires"},
      {"ls " + gpt + " --offset 1000000000", 3, "past the end"},
      {"ls " + gpt + " --offset 1mb --size 1000gb", 3, "runs past the end"},
      {"ls " + gpt + " --offset zz", 3, "not a position"},
      {"ls " + gpt + " --offset 0", 3, "no file system can be opened"},
      {"partitions " + disk("fat12-floppy"), 1, "holds no partition table"},
      {"ls " + gpt + " --partition 2", 0, ""},
      {"ls " + gpt + " --offset '9 mb' --size 1474560", 0, ""},
      {"entries " + gpt + " --partition 3", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing::TempDir dir;
    const auto r = run_command(cli("-q " + c.args + " >/dev/null 2>" + q((dir / "err").string())));
    const std::string err = testing::read_file(dir / "err");
    EXPECT_EQ(r.status, c.status) << err;
    EXPECT_NE(err.find(c.in_stderr), std::string::npos) << err;
  }
  // The table printed for a partitioned SOURCE is the one `partitions` prints.
  const auto table = run_command(cli("-q partitions " + gpt + " 2>/dev/null"));
  const auto refused = run_command(cli("-q ls " + gpt + " 2>&1"));
  EXPECT_NE(refused.out.find(table.out), std::string::npos) << refused.out;
}

TEST(CliPartitionsTest, DrivesInfoAndLogShowImagePartitions) {
  testing::TempDir dir;
  const std::string path = testing::fixture_image("mbr-disk").string();
  const auto r = run_command(cli("-q drives --image " + q(path) + " --image " + disk("gpt-4k") + " --json"));
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> names;
  for (const json& d : json_lines(r.out))
    if (d.at("group") == "Image Files") names.push_back(d.at("name"));
  const std::string gpt4k = testing::fixture_image("gpt-4k").string();
  const std::vector<std::string> expected = {path,          path + "1",      path + "2",      path + "3", path + "5",
                                             path + "6",    gpt4k,           gpt4k + "1",     gpt4k + "2"};
  EXPECT_EQ(names, expected);

  const auto info = run_command(cli("-q info " + q(path) + " --partition 5"));
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("Partition Number [8 bytes]: 5"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Partition Type [22 bytes]: FAT16 (0x6)"), std::string::npos) << info.out;

  const fs::path log = dir / "q.log";
  run_command(cli("-q --log " + q(log.string()) + " info " + disk("gpt-disk") + " >/dev/null 2>&1"));
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("Name [12 bytes]: volume"), std::string::npos) << text;  // the GPT name of partition 3
  EXPECT_NE(text.find(testing::fixture_image("gpt-disk").string() + "3"), std::string::npos);
}

// A private copy of a fixture disk attached read-only as a loop device (detached again at the end); `skip`
// says why it could not be.
struct AttachedLoop {
  testing::TempDir dir;
  fs::path image = dir / "disk.img";
  std::string device;
  std::string skip;

  AttachedLoop(const std::string& fixture, const std::string& options) {
    if (::geteuid() != 0) {
      skip = "attaching a loop device needs root";
      return;
    }
    if (run_command("command -v losetup >/dev/null").status != 0) {
      skip = "losetup is not installed";
      return;
    }
    fs::copy_file(testing::fixture_image(fixture), image);
    const auto attached = run_command("losetup -f --show -r " + options + " " + q(image.string()) + " 2>/dev/null");
    if (attached.status != 0 || attached.out.empty()) {
      skip = "no loop device can be attached here";
      return;
    }
    device = attached.out.substr(0, attached.out.find('\n'));
  }
  ~AttachedLoop() {
    if (!device.empty()) run_command("losetup -d " + q(device));
  }
};

// A loop device attached without partition scanning: the kernel shows no partitions, our own table does.
TEST(CliPartitionsTest, LoopDeviceWithoutPartitionScanning) {
  AttachedLoop loop("gpt-disk", "");
  if (!loop.skip.empty()) GTEST_SKIP() << loop.skip;
  const std::string& dev = loop.device;
  const auto r = run_command(cli("-q drives --json"));
  const auto parts = run_command(cli("-q partitions --json " + q(dev) + " 2>/dev/null"));
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> children;
  for (const json& d : json_lines(r.out))
    if (d.at("name").get<std::string>().rfind(dev + "p", 0) == 0) children.push_back(d.at("name"));
  EXPECT_EQ(children, (std::vector<std::string>{dev + "p1", dev + "p2", dev + "p3"})) << r.out;
  EXPECT_EQ(json_lines(parts.out).size(), 3u);
}

// The same image attached with partition scanning: the kernel's partitions and the image's own are the same
// drives reached by two routes, linked as equal.
TEST(CliPartitionsTest, ImagePartitionsEqualTheKernelsOfTheSameFile) {
  AttachedLoop loop("mbr-disk", "-P");
  if (!loop.skip.empty()) GTEST_SKIP() << loop.skip;
  const std::string& dev = loop.device;
  const fs::path& copy = loop.image;
  const auto r = run_command(cli("-q drives --json --image " + q(copy.string())));
  ASSERT_EQ(r.status, 0);
  std::map<uint32_t, std::string> names;
  std::vector<json> drives = json_lines(r.out);
  for (const json& d : drives) names[d.at("index")] = d.at("name");
  size_t linked = 0;
  for (const json& d : drives) {
    const std::string name = d.at("name");
    if (name.rfind(copy.string(), 0) != 0 || name == copy.string()) continue;
    const std::string number = name.substr(copy.string().size());
    ASSERT_EQ(d.at("equals").size(), 1u) << name;
    EXPECT_EQ(names[d.at("equals")[0].get<uint32_t>()], dev + "p" + number);
    ++linked;
  }
  EXPECT_EQ(linked, 5u) << r.out;
}

}  // namespace
}  // namespace quorvan
