// quorvan-cli on the name, link and claimed-size images (tests/fixtures, --readers-only), run as a user runs
// it: names in their case, the volume label, a folder named "..", every hard link, and sizes that end.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/fixtures.h"
#include "support/recovered_path.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::run_command;

// Every command runs through a shell with redirections, so each path is quoted before it is
// spliced in.
std::string q(const std::string& s) { return testing::shell_quote(s); }

// TZ=UTC before the command keeps any times the CLI prints independent of the machine's time zone.
std::string cli(const std::string& args) { return "TZ=UTC " + testing::cli(args); }

std::string image(const std::string& name) { return q(testing::fixture_image(name).string()); }

// Maps a path as the image shows it to where recover --all writes it under out. The checks below
// compare against this mapping.
fs::path recovered(const fs::path& out, const std::string& path) { return testing::recovered_path(out, path); }

TEST(CliReadersTest, FatNamesAreListedAndRecoveredAsTheVolumeShowsThem) {
  const json& m = testing::fixture_image_manifest("fat16-names");
  // stderr is dropped so only the listing is searched. Names are matched with a leading " Root"
  // and a trailing newline, so each one is found whole and in its case.
  const auto ls = run_command(cli("ls -r " + image("fat16-names") + " 2>/dev/null"));
  ASSERT_EQ(ls.status, 0);
  EXPECT_NE(ls.out.find("label  live"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" Root/frag\n"), std::string::npos);
  EXPECT_NE(ls.out.find(" Root/NOTES.txt\n"), std::string::npos);
  // ".." stays a folder name in the listed path instead of being collapsed.
  EXPECT_NE(ls.out.find(" Root/../sub/deeper.bin\n"), std::string::npos);

  testing::TempDir dir;
  const fs::path out = dir / "out";
  const auto r = run_command(cli("recover --all --to " + q(out.string()) + " " + image("fat16-names") + " 2>/dev/null"));
  EXPECT_EQ(r.status, 0);
  // Collects every regular file written, relative to out, so the count below can catch extra files
  // and not just missing ones.
  std::set<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) written.insert(fs::relative(e.path(), out).string());
  size_t live = 0;
  for (const json& f : m.at("files")) {
    // Folders and deleted entries are skipped when hashes are checked, but deleted files still
    // count in written.
    if (f.at("folder").get<bool>() || f.at("deleted").get<bool>()) continue;
    ++live;
    const fs::path p = recovered(out, f.at("shown_path"));
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(written.count(fs::relative(p, out).string())) << "missing";
    EXPECT_EQ(testing::sha256_hex(testing::read_file(p)), f.at("sha256").get<std::string>());
  }
  // Nothing else among the live files: the label is no file.
  EXPECT_EQ(written.size(), live + 5);  // and the five deleted files, whose first characters are lost
  // The volume label from the manifest geometry must not be written as a file under the root.
  EXPECT_FALSE(fs::exists(out / " Root" / m.at("geometry").at("label").get<std::string>()));
  // A file inside the folder written as "$$" is recovered as a regular file.
  EXPECT_TRUE(fs::is_regular_file(out / " Root" / "$$" / "inside.txt"));
}

TEST(CliReadersTest, ClaimedSizesEnd) {
  {
    // The first damaged file in the manifest. Its clamped_size is where cat must stop instead of
    // the size the directory entry claims.
    const json& d = testing::fixture_image_manifest("fat16-names-bigsize").at("damaged_files").at(0);
    const auto r = run_command(cli("-q cat " + image("fat16-names-bigsize") + " " + q(d.at("shown_path")) +
                                   " 2>/dev/null"));
    EXPECT_EQ(r.status, 0);
    // Comparing stdout's length with clamped_size shows the read ended rather than running to the
    // claimed size.
    EXPECT_EQ(r.out.size(), d.at("clamped_size").get<size_t>());
    const auto ls = run_command(cli("ls -r " + image("fat16-names-bigsize") + " 2>/dev/null"));
    EXPECT_NE(ls.out.find("/readme.txt  (damaged: size clamped)"), std::string::npos) << ls.out;
  }
  for (const json& f : testing::fixture_image_manifest("ntfs-links-bigsize").at("files")) {
    // Files with no "damaged" key default to false and are skipped.
    if (!f.value("damaged", false)) continue;
    const auto r = run_command(cli("-q cat " + image("ntfs-links-bigsize") + " " + q(f.at("path")) + " 2>/dev/null"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), f.at("clamped_size").get<size_t>());
  }
}

TEST(CliReadersTest, EveryHardLinkIsFoundAndRecoveredAsALink) {
  const json& m = testing::fixture_image_manifest("ntfs-links");
  // The find output is kept so each .bin path can be looked up in it below.
  const auto found = run_command(cli("find " + image("ntfs-links") + " --mask '*.bin' 2>/dev/null"));
  testing::TempDir dir;
  const fs::path out = dir / "out";
  // 2>&1 merges stderr into r.out so the hard-link count message can be searched.
  const auto r = run_command(cli("recover --all --to " + q(out.string()) + " " + image("ntfs-links") + " 2>&1"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("40 of them were written as hard links"), std::string::npos) << r.out;
  std::set<ino_t> inodes;
  size_t links = 0;
  for (const json& f : m.at("files")) {
    if (f.at("folder").get<bool>()) continue;
    const std::string path = f.at("path");
    SCOPED_TRACE(path);
    // Only .bin paths are expected in the find output, since the mask was '*.bin'.
    if (path.ends_with(".bin")) {
      EXPECT_NE(found.out.find(" Root" + path + "\n"), std::string::npos);
    }
    // Each file is read through cat as well as from the recovered copy, so the reader and the
    // written file are both checked against the manifest hash.
    const auto cat = run_command(cli("-q cat " + image("ntfs-links") + " " + q(path) + " 2>/dev/null"));
    EXPECT_EQ(testing::sha256_hex(cat.out), f.at("sha256").get<std::string>());
    const fs::path p = recovered(out, path);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << "missing";
    EXPECT_EQ(testing::sha256_hex(testing::read_file(p)), f.at("sha256").get<std::string>());
    // hard_links defaults to 1. Every file with more than one link must sit on the same inode with
    // 41 links.
    if (f.value("hard_links", 1) > 1) {
      ++links;
      inodes.insert(st.st_ino);
      EXPECT_EQ(st.st_nlink, 41u);
    }
  }
  // There are 41 link names on one inode, one more than the 40 the run reports as written as hard
  // links.
  EXPECT_EQ(links, 41u);
  EXPECT_EQ(inodes.size(), 1u);
}

}  // namespace
}  // namespace quorvan
