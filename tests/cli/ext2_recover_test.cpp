// quorvan-cli recover --all on the Ext2, ext3 and ext4 fixture images: every live file and every deleted one
// the manifest marks intact comes back byte-exact below " Root" at its exact path with its modification time;
// symbolic links hold their target; the unnamed inode comes back as "$Inode<n>"; a deleted file whose map
// was wiped is reported and not written as zeros.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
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

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string contents(const fs::path& p) {
  if (fs::is_symlink(p)) return fs::read_symlink(p).string();
  return testing::read_file(p);
}

TEST(CliExt2RecoverTest, EveryExt2FixtureRecoversWholeAtItsPaths) {
  size_t images = 0;
  for (const json& image : testing::fixture_manifest().at("images")) {
    if (image.at("fs") != "Ext2FS") continue;
    ++images;
    const std::string name = image.at("name");
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const fs::path out = dir / "out";
    const fs::path log = dir / "stderr.log";
    // --max-size leaves out the 5 GiB sparse file (its bytes are checked by the reader test).
    const int status = testing::run_command(
                           testing::cli("recover --all --yes --max-size 1000000000 --to " + q(out.string()) + " " +
                                        q(testing::fixture_image(name).string()) + " >/dev/null 2>" + q(log.string())))
                           .status;
    const std::string text = testing::read_file(log);
    bool wiped = false;
    for (const json& f : image.at("files")) {
      const std::string path = f.at("path");
      SCOPED_TRACE(path);
      if (f.value("wiped", false)) {
        wiped = true;
        EXPECT_NE(text.find(path.substr(path.rfind('/') + 1) + " failed"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(out / (" Root" + path)));
        continue;
      }
      if (f.at("type") == "folder" || (f.at("deleted") && !f.at("intact")) || f.value("inode_reused", false)) continue;
      if (f.contains("sparse_tail")) continue;  // 5 GiB: read back in the reader's own test
      const fs::path p = f.at("lost") ? out / ("$Inode" + std::to_string(f.at("inode").get<uint32_t>()))
                                      : out / (" Root" + path);
      ASSERT_TRUE(fs::exists(fs::symlink_status(p))) << p;
      const std::string data = contents(p);
      if (f.at("type") == "symlink") {
        EXPECT_TRUE(fs::is_symlink(p));
        EXPECT_EQ(data, f.at("target").get<std::string>());
        continue;
      }
      EXPECT_EQ(testing::sha256_hex(data), f.at("sha256"));
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, f.at("mtime").get<int64_t>());
    }
    EXPECT_EQ(status, wiped ? 1 : 0) << text;
  }
  EXPECT_GE(images, 5u);
}

TEST(CliExt2RecoverTest, LsAndInfoShowTheExt2Volume) {
  const std::string image = q(testing::fixture_image("ext2-1k").string());
  const std::string ls = testing::run_command(testing::cli("-q ls -r " + image + " 2>&1")).out;
  const json& manifest = testing::fixture_image_manifest("ext2-1k");
  for (const json& f : manifest.at("files")) {
    SCOPED_TRACE(f.dump());
    const std::string path = f.at("path");
    if (f.at("lost")) {
      EXPECT_NE(ls.find("/$Inode" + std::to_string(f.at("inode").get<uint32_t>()) + "\n"), std::string::npos) << ls;
      continue;
    }
    const std::string state = f.value("wiped", false) ? "wiped" : f.at("deleted") ? "deleted" : "live";
    const std::string kind = f.at("type") == "folder" ? "folder" : "file";
    bool found = false;
    std::istringstream in(ls);
    for (std::string line; std::getline(in, line);)
      if (line.size() > path.size() && line.ends_with(" Root" + path))
        found = line.starts_with(kind) && line.find(" " + state + " ") != std::string::npos;
    EXPECT_TRUE(found) << ls;
  }
  const std::string info = testing::run_command(testing::cli("-q info " + image + " 2>&1")).out;
  EXPECT_NE(info.find("Ext2FS Information"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator OS [4 bytes]: Linux"), std::string::npos) << info;
}

}  // namespace
}  // namespace quorvan
