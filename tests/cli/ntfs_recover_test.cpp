// quorvan-cli recover on the NTFS fixture images: every live file and every intact deleted one comes back
// byte-exact below " Root" (resident, compressed, sparse, fragmented and attribute-list files among them),
// named streams as user.* extended attributes or ".$data." side files, none with --no-streams, the
// security descriptors with --security; the damaged copies recover what is sound without crashing.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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

struct CliRun {
  int status = -1;
  std::string log;  // stderr
};

CliRun recover(const testing::TempDir& dir, const std::string& image, const fs::path& out, const std::string& options) {
  const fs::path log = dir / "stderr.log";
  CliRun r;
  r.status = run_command(testing::cli("recover --all " + options + " --to " + q(out.string()) + " " +
                                      q(testing::fixture_image(image).string()) + " >/dev/null 2>" + q(log.string())))
                 .status;
  r.log = testing::read_file(log);
  return r;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

std::optional<std::string> xattr(const fs::path& p, const std::string& name) {
  const ssize_t n = ::getxattr(p.c_str(), name.c_str(), nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<size_t>(n), '\0');
  const ssize_t got = ::getxattr(p.c_str(), name.c_str(), v.data(), v.size());
  if (got < 0) return std::nullopt;
  v.resize(static_cast<size_t>(got));
  return v;
}

std::vector<std::string> user_xattrs(const fs::path& p) {
  std::vector<std::string> out;
  const ssize_t n = ::listxattr(p.c_str(), nullptr, 0);
  if (n <= 0) return out;
  std::string names(static_cast<size_t>(n), '\0');
  const ssize_t got = ::listxattr(p.c_str(), names.data(), names.size());
  for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
    const std::string name(names.c_str() + at);
    if (name.rfind("user.", 0) == 0) out.push_back(name);
    at += name.size() + 1;
  }
  return out;
}

time_t utc_seconds(const std::string& iso) {
  std::tm tm{};
  std::istringstream in(iso);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return timegm(&tm);
}

std::vector<std::string> ntfs_images() {
  std::vector<std::string> names;
  for (const json& image : testing::fixture_manifest().at("images"))
    if (image.at("fs") == "NTFS") names.push_back(image.at("name"));
  return names;
}

// The image's bytes, read once per image.
const std::string& image_bytes(const std::string& image) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(image);
  if (it == cache.end()) it = cache.emplace(image, testing::read_file(testing::fixture_image(image))).first;
  return it->second;
}

// The file's security descriptor (0x50) as its MFT record holds it, read straight from the image: the
// MFT lies in the runs the manifest records; the descriptor is resident or in clusters of its own.
std::optional<std::string> security_of(const std::string& image, uint32_t record) {
  const std::string& bytes = image_bytes(image);
  const json& m = testing::fixture_image_manifest(image);
  const json& geometry = m.at("geometry");
  const uint64_t cluster = m.at("cluster_size");
  const uint64_t size = geometry.at("mft_record_size");
  uint64_t first = record * size;  // byte offset inside the MFT
  std::optional<uint64_t> at;
  for (const json& run : geometry.at("mft_runs")) {
    const uint64_t length = run.at(1).get<uint64_t>() * cluster;
    if (first < length) {
      at = run.at(0).get<uint64_t>() * cluster + first;
      break;
    }
    first -= length;
  }
  if (!at || *at + size > bytes.size()) return std::nullopt;
  std::string r = bytes.substr(*at, size);
  auto u8 = [&](size_t o) { return static_cast<uint64_t>(static_cast<uint8_t>(r.at(o))); };
  auto u16 = [&](size_t o) { return u8(o) | u8(o + 1) << 8; };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  // Fixups: the last word of every 512-byte stride comes from the update-sequence array.
  const size_t usa = u16(4), count = u16(6);
  for (size_t i = 1; i < count && usa + 2 * i + 1 < r.size() && 512 * i <= r.size(); ++i) {
    r[512 * i - 2] = r[usa + 2 * i];
    r[512 * i - 1] = r[usa + 2 * i + 1];
  }
  for (size_t o = u16(20); o + 24 <= r.size();) {
    const uint64_t type = u32(o), length = u32(o + 4);
    if (type == 0xFFFFFFFF || length < 24 || length > r.size() - o) break;
    if (type != 0x50) {
      o += length;
      continue;
    }
    if (u8(o + 8) == 0) return r.substr(o + u16(o + 20), u32(o + 16));
    // Non-resident: decode the run list and gather the data size's bytes.
    const uint64_t data_size = u32(o + 48);
    std::string value;
    int64_t lcn = 0;
    for (size_t p = o + u16(o + 32); p < o + length && u8(p) != 0;) {
      const size_t len_bytes = u8(p) & 0xF, off_bytes = u8(p) >> 4;
      uint64_t clusters = 0;
      for (size_t i = 0; i < len_bytes; ++i) clusters |= u8(p + 1 + i) << (8 * i);
      int64_t delta = 0;
      for (size_t i = 0; i < off_bytes; ++i) delta |= static_cast<int64_t>(u8(p + 1 + len_bytes + i)) << (8 * i);
      if (off_bytes > 0 && off_bytes < 8 && (u8(p + len_bytes + off_bytes) & 0x80) != 0)
        delta -= int64_t{1} << (8 * off_bytes);
      lcn += delta;
      value += bytes.substr(static_cast<size_t>(lcn) * cluster, clusters * cluster);
      p += 1 + len_bytes + off_bytes;
    }
    if (value.size() < data_size) return std::nullopt;
    return value.substr(0, data_size);
  }
  return std::nullopt;
}

TEST(CliNtfsRecoverTest, EveryNtfsFixtureRecoversWithItsStreams) {
  const std::vector<std::string> images = ntfs_images();
  ASSERT_GE(images.size(), 6u);
  for (const std::string& name : images) {
    SCOPED_TRACE(name);
    const json& image = testing::fixture_image_manifest(name);
    testing::TempDir dir;
    const fs::path out = dir / "out";
    const CliRun r = recover(dir, name, out, "");
    // Failures are allowed only for records that hold no file at all (listed nameless, without data) and
    // for the files a damaged image leaves unreadable.
    std::vector<std::string> unreadable;
    for (const json& f : image.at("files"))
      if (!f.value("readable", true)) unreadable.push_back(" Root" + f.at("path").get<std::string>());
    bool any_failed = false;
    for (const std::string& line : lines_with(r.log, " failed. ")) {
      if (line.find("Restoring file") == std::string::npos) {
        ADD_FAILURE() << line;
        continue;
      }
      any_failed = true;
      bool expected = line.find(out.string() + "/$ failed") != std::string::npos;
      for (const std::string& u : unreadable) expected = expected || line.find(u + " failed") != std::string::npos;
      EXPECT_TRUE(expected) << line;
    }
    EXPECT_EQ(r.status, any_failed ? 1 : 0) << r.log;

    size_t files = 0, streams = 0;
    for (const json& f : image.at("files")) {
      if (f.at("folder").get<bool>() || (f.at("deleted").get<bool>() && !f.at("intact").get<bool>())) continue;
      if (!f.value("listable", true)) continue;
      const fs::path p = out / (" Root" + f.at("path").get<std::string>());
      SCOPED_TRACE(p.string());
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << "missing";
      const std::string bytes = testing::read_file(p);
      if (!f.value("readable", true)) {
        // What is sound comes back, and nothing after it is made up.
        if (f.contains("readable_bytes")) {
          const auto sound = f.at("readable_bytes").get<size_t>();
          EXPECT_EQ(bytes.size(), sound);
          EXPECT_EQ(testing::sha256_hex(bytes.substr(0, sound)), f.at("readable_prefix_sha256"));
        }
        continue;
      }
      EXPECT_EQ(st.st_mtim.tv_sec, utc_seconds(f.at("modified")));
      EXPECT_EQ(testing::sha256_hex(bytes), f.at("sha256"));
      ++files;
      for (const json& s : f.value("streams", json::array())) {
        const std::string stream = s.at("name");
        SCOPED_TRACE(stream);
        // A user.* extended attribute where the target takes it, else the side file.
        std::optional<std::string> value = xattr(p, "user." + stream);
        if (!value) {
          const fs::path side = p.string() + ".$data." + stream;
          ASSERT_TRUE(fs::exists(side)) << "the stream is neither an extended attribute nor a side file";
          value = testing::read_file(side);
        }
        EXPECT_EQ(testing::sha256_hex(*value), s.at("sha256"));
        ++streams;
      }
    }
    EXPECT_GT(files, 10u);
    if (name.rfind("ntfs-512", 0) != 0 && name.rfind("ntfs-links", 0) != 0) {
      EXPECT_EQ(streams, 63u);  // 3 on one file, 60 on the attribute-list file
    }
  }
}

TEST(CliNtfsRecoverTest, StreamAndSecurityOptions) {
  const std::string name = "ntfs-volume";
  const json& image = testing::fixture_image_manifest(name);
  testing::TempDir dir;
  const fs::path out = dir / "out";
  const CliRun r = recover(dir, name, out, "--no-streams --security");
  EXPECT_LE(r.status, 1) << r.log;
  EXPECT_TRUE(lines_with(r.log, "data attribute").empty()) << "a stream was restored with --no-streams";
  size_t descriptors = 0;
  for (const json& f : image.at("files")) {
    if (f.at("folder").get<bool>() || f.at("deleted").get<bool>()) continue;
    const fs::path p = out / (" Root" + f.at("path").get<std::string>());
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(fs::exists(p));
    EXPECT_TRUE(user_xattrs(p).empty());
    for (const json& s : f.value("streams", json::array())) {
      EXPECT_FALSE(fs::exists(p.string() + ".$data." + s.at("name").get<std::string>()));
    }
    // ntfs-3g gives every file it makes its own descriptor (0x50): it comes back beside the file, as
    // this target is no ntfs-3g volume.
    const std::optional<std::string> sd = security_of(name, f.at("mft_record").get<uint32_t>());
    const fs::path side = p.string() + ".$sec";
    if (!sd) {
      EXPECT_FALSE(fs::exists(side));
      continue;
    }
    ASSERT_TRUE(fs::exists(side));
    EXPECT_EQ(testing::read_file(side), *sd);
    ++descriptors;
  }
  EXPECT_GT(descriptors, 300u);

  // Without --security no descriptor is written.
  const fs::path plain = dir / "plain";
  recover(dir, name, plain, "");
  for (const auto& e : fs::recursive_directory_iterator(plain)) {
    EXPECT_NE(e.path().extension(), ".$sec") << e.path();
  }
}

}  // namespace
}  // namespace quorvan
