// SHA-256 (FIPS 180-4), streamed: update() with the pieces, hex() once at the end. The recovery report
// uses it for what was written; the tests for fixture contents.
//
// Thread rules: one object per thread; a plain value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvan {

class Sha256 {
 public:
  void update(std::span<const std::byte> data);
  // The digest as 64 lowercase hex digits; ends the object's use.
  std::string hex();

 private:
  void compress();

  std::array<uint8_t, 64> block_{};
  size_t used_ = 0;
  uint64_t length_ = 0;
  std::array<uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

// The digest of a whole file, read in 1 MiB pieces; empty when it cannot be read.
std::string sha256_of_file(const std::string& path);

}  // namespace quorvan
