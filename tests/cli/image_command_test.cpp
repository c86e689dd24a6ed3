// quorvan-cli image, run as a user runs it, on every fixture image.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using testing::run_command;

TEST(ImageCommandTest, TheImageOfEveryFixtureIsTheFixture) {
  testing::TempDir dir;
  for (const auto& image : testing::fixture_manifest()["images"]) {
    const std::string name = image["name"];
    SCOPED_TRACE(name);
    const auto source = testing::fixture_image(name);
    const auto out = dir / (name + ".dsk");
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
  auto r = run_command(testing::cli("-q image '" + source.string() + "' '" + out.string() + "' </dev/null 2>&1"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("--force"), std::string::npos) << r.out;
  EXPECT_EQ(testing::read_file(out), "keep me");
  r = run_command(testing::cli("-q image --force --no-map '" + source.string() + "' '" + out.string() + "' 2>&1"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(std::filesystem::file_size(out), std::filesystem::file_size(source));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.dsk.map"));
}

}  // namespace
}  // namespace quorvan
