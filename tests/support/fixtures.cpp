/*
 * Finds fixture images through a JSON manifest, decompresses each one on first request into a
 * build-side cache, and loads such images into in-memory drives with a detected file system.
 * `fixture_image` looks the name up through `fixture_image_manifest`, which reads the manifest
 * parsed once by `fixture_manifest`. The image is unpacked by piping `xz` into a temporary file
 * that is renamed into place while a process-wide mutex is held; afterwards older cached copies of
 * the same name are deleted. The two `sha256_hex` overloads hash raw bytes or a string.
 */
#include "support/fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/sha256.h"
#include "storage/memory_drive.h"
#include "support/temp_dir.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureDir = fs::path(QUORVAN_SOURCE_DIR) / "tests" / "fixtures";
const fs::path kImageCache = fs::path(QUORVAN_BINARY_DIR) / "fixtures";

std::mutex g_mutex;

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so the shell sees the whole
// path as one word: a'b becomes 'a'\''b'.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `xz -dc source` into target; false on any failure (the partial target is removed).
bool decompress(const fs::path& source, const fs::path& target) {
  const std::string command = "xz -dc " + quoted(source);
  FILE* in = ::popen(command.c_str(), "r");
  if (in == nullptr) return false;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  std::array<char, 1 << 16> buf;
  size_t n;
  // After a failed write the loop goes on reading, so the pipe is drained before `pclose` waits
  // for `xz`.
  bool ok = static_cast<bool>(out);
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (ok && !out.write(buf.data(), static_cast<std::streamsize>(n))) ok = false;
  }
  // A nonzero status covers `xz` failing and the shell not finding `xz` at all.
  const int status = ::pclose(in);
  out.close();
  ok = ok && out && status == 0;
  if (!ok) {
    std::error_code ec;
    fs::remove(target, ec);
  }
  return ok;
}

}  // namespace

const nlohmann::json& fixture_manifest() {
  // The static local is initialised once, even across threads; if the lambda throws, it stays
  // uninitialised and the next call tries again.
  static const nlohmann::json manifest = [] {
    const fs::path path = kFixtureDir / "manifest.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("fixture manifest missing: " + path.string());
    return nlohmann::json::parse(in);
  }();
  return manifest;
}

const nlohmann::json& fixture_image_manifest(const std::string& name) {
  // "images" is searched before "disks", so a name found in both resolves to the image.
  for (const auto& image : fixture_manifest().at("images")) {
    if (image.at("name") == name) return image;
  }
  // The partitioned disks made of those images.
  if (fixture_manifest().contains("disks"))
    for (const auto& disk : fixture_manifest().at("disks"))
      if (disk.at("name") == name) return disk;
  throw std::runtime_error("no fixture image named " + name);
}

fs::path fixture_image(const std::string& name) {
  const nlohmann::json& image = fixture_image_manifest(name);
  const auto size = image.at("size").get<uintmax_t>();
  // The image's hash is part of the name, so that a regenerated image never meets a stale copy.
  const std::string hash = image.at("image_sha256").get<std::string>().substr(0, 12);
  const fs::path target = kImageCache / (name + "-" + hash + ".img");

  std::lock_guard lock(g_mutex);
  std::error_code ec;
  // A cached file is trusted on its size alone; its contents are not hashed again.
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == size) return target;

  const fs::path source = kFixtureDir / image.at("file").get<std::string>();
  if (!fs::is_regular_file(source, ec)) throw std::runtime_error("fixture image missing: " + source.string());
  fs::create_directories(kImageCache, ec);
  // The pid suffix keeps parallel test processes apart, since the mutex guards only threads within
  // this process.
  const fs::path temporary = kImageCache / (name + ".img.tmp" + std::to_string(::getpid()));
  if (!decompress(source, temporary)) throw std::runtime_error("cannot decompress " + source.string());
  if (fs::file_size(temporary, ec) != size) {
    fs::remove(temporary, ec);
    throw std::runtime_error("fixture image has the wrong size after decompression: " + source.string());
  }
  // The rename replaces the target in one step, so readers see either no file or the complete
  // image; it throws on failure.
  fs::rename(temporary, target);
  // Copies of earlier versions of this image go.
  for (const auto& entry : fs::directory_iterator(kImageCache, ec)) {
    const std::string file = entry.path().filename().string();
    // 17 is "-" plus 12 hash digits plus ".img"; "fat16-volume" gives 29-character names.
    // Temporaries end in ".tmp<pid>" and are never matched.
    if (entry.path() != target && file.size() == name.size() + 17 && file.starts_with(name + "-") &&
        file.ends_with(".img")) {
      fs::remove(entry.path(), ec);
    }
  }
  return target;
}

std::string sha256_hex(std::span<const std::byte> data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

std::string sha256_hex(const std::string& data) {
  return sha256_hex(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

}  // namespace quorvan::testing

namespace quorvan::testing {

FixtureVolume open_fixture_volume(const std::string& name) {
  // The bytes are copied into the drive, so a test that damages the volume leaves the cached file
  // unchanged.
  const std::string text = read_file(fixture_image(name));
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  FixtureVolume v;
  v.drive = make_memory_drive(std::move(bytes));
  v.fs = FileSystemRegistry::instance().open(v.drive, false);
  return v;
}

}  // namespace quorvan::testing
