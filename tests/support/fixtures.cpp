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

#include "storage/memory_drive.h"
#include "support/temp_dir.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtureDir = fs::path(QUORVAN_SOURCE_DIR) / "tests" / "fixtures";
const fs::path kImageCache = fs::path(QUORVAN_BINARY_DIR) / "fixtures";

std::mutex g_mutex;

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
  bool ok = static_cast<bool>(out);
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (ok && !out.write(buf.data(), static_cast<std::streamsize>(n))) ok = false;
  }
  const int status = ::pclose(in);
  out.close();
  ok = ok && out && status == 0;
  if (!ok) {
    std::error_code ec;
    fs::remove(target, ec);
  }
  return ok;
}

// SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  void update(const uint8_t* p, size_t n) {
    length_ += n;
    while (n > 0) {
      const size_t take = std::min(n, block_.size() - used_);
      std::copy(p, p + take, block_.begin() + static_cast<std::ptrdiff_t>(used_));
      used_ += take;
      p += take;
      n -= take;
      if (used_ == block_.size()) {
        compress();
        used_ = 0;
      }
    }
  }

  std::string hex() {
    const uint64_t bits = length_ * 8;
    const uint8_t one = 0x80, zero = 0;
    update(&one, 1);
    while (used_ != 56) update(&zero, 1);
    uint8_t tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(tail, 8);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h_) {
      for (int shift = 28; shift >= 0; shift -= 4) out += digits[(v >> shift) & 15];
    }
    return out;
  }

 private:
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void compress() {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (uint32_t{block_[4 * i]} << 24) | (uint32_t{block_[4 * i + 1]} << 16) |
             (uint32_t{block_[4 * i + 2]} << 8) | uint32_t{block_[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  std::array<uint8_t, 64> block_{};
  size_t used_ = 0;
  uint64_t length_ = 0;
  std::array<uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

}  // namespace

const nlohmann::json& fixture_manifest() {
  static const nlohmann::json manifest = [] {
    const fs::path path = kFixtureDir / "manifest.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("fixture manifest missing: " + path.string());
    return nlohmann::json::parse(in);
  }();
  return manifest;
}

const nlohmann::json& fixture_image_manifest(const std::string& name) {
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
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == size) return target;

  const fs::path source = kFixtureDir / image.at("file").get<std::string>();
  if (!fs::is_regular_file(source, ec)) throw std::runtime_error("fixture image missing: " + source.string());
  fs::create_directories(kImageCache, ec);
  const fs::path temporary = kImageCache / (name + ".img.tmp" + std::to_string(::getpid()));
  if (!decompress(source, temporary)) throw std::runtime_error("cannot decompress " + source.string());
  if (fs::file_size(temporary, ec) != size) {
    fs::remove(temporary, ec);
    throw std::runtime_error("fixture image has the wrong size after decompression: " + source.string());
  }
  fs::rename(temporary, target);
  // Copies of earlier versions of this image go.
  for (const auto& entry : fs::directory_iterator(kImageCache, ec)) {
    const std::string file = entry.path().filename().string();
    if (entry.path() != target && file.size() == name.size() + 17 && file.starts_with(name + "-") &&
        file.ends_with(".img")) {
      fs::remove(entry.path(), ec);
    }
  }
  return target;
}

std::string sha256_hex(std::span<const std::byte> data) {
  Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return h.hex();
}

std::string sha256_hex(const std::string& data) {
  return sha256_hex(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

}  // namespace quorvan::testing

namespace quorvan::testing {

FixtureVolume open_fixture_volume(const std::string& name) {
  const std::string text = read_file(fixture_image(name));
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  FixtureVolume v;
  v.drive = make_memory_drive(std::move(bytes));
  v.fs = FileSystemRegistry::instance().open(v.drive, false);
  return v;
}

}  // namespace quorvan::testing
