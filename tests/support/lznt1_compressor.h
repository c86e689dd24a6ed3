// A small LZNT1 compressor for tests and benchmarks: greedy matching with one hash candidate and the
// previous byte, so the output is valid but not as small as it could be. Chunks that do not shrink are
// stored as 4096 literal bytes (a final partial chunk is always written compressed).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorvan::testing {

inline unsigned lznt1_test_shift(size_t t) {
  unsigned shift = 12;
  for (size_t x = t - 1; x > 15; x >>= 1) --shift;
  return shift;
}

inline void lznt1_compress_chunk(std::span<const std::byte> in, std::vector<std::byte>& out) {
  std::vector<std::byte> body;
  std::array<int, 4096> last{};
  last.fill(-1);
  const auto hash = [&](size_t i) {
    return (static_cast<unsigned>(in[i]) * 33u * 33u + static_cast<unsigned>(in[i + 1]) * 33u +
            static_cast<unsigned>(in[i + 2])) & 4095u;
  };
  size_t t = 0;
  while (t < in.size()) {
    const size_t flag_at = body.size();
    body.push_back(std::byte{0});
    uint8_t flags = 0;
    for (unsigned bit = 0; bit < 8 && t < in.size(); ++bit) {
      size_t best_len = 0, best_disp = 0;
      if (t > 0) {
        const unsigned shift = lznt1_test_shift(t);
        const size_t max_disp = size_t{1} << (16 - shift);
        const size_t max_len = std::min<size_t>((size_t{1} << shift) + 2, in.size() - t);
        size_t candidates[2] = {1, 0};
        if (t + 2 < in.size() && last[hash(t)] >= 0) candidates[1] = t - static_cast<size_t>(last[hash(t)]);
        for (size_t d : candidates) {
          if (d == 0 || d > t || d > max_disp) continue;
          size_t l = 0;
          while (l < max_len && in[t + l] == in[t + l - d]) ++l;
          if (l > best_len) best_len = l, best_disp = d;
        }
      }
      const size_t step = best_len >= 3 ? best_len : 1;
      if (best_len >= 3) {
        const unsigned shift = lznt1_test_shift(t);
        const auto token = static_cast<uint16_t>(((best_disp - 1) << shift) | (best_len - 3));
        body.push_back(static_cast<std::byte>(token & 0xFF));
        body.push_back(static_cast<std::byte>(token >> 8));
        flags = static_cast<uint8_t>(flags | (1u << bit));
      } else {
        body.push_back(in[t]);
      }
      for (size_t k = t; k < t + step; ++k) {
        if (k + 2 < in.size()) last[hash(k)] = static_cast<int>(k);
      }
      t += step;
    }
    body[flag_at] = static_cast<std::byte>(flags);
  }
  if (in.size() == 4096 && body.size() >= 4096) {
    out.push_back(std::byte{0xFF});
    out.push_back(std::byte{0x3F});
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  if (body.size() > 4096) throw std::length_error("partial chunk does not fit");
  const auto header = static_cast<uint16_t>(0xB000 | (body.size() - 1));
  out.push_back(static_cast<std::byte>(header & 0xFF));
  out.push_back(static_cast<std::byte>(header >> 8));
  out.insert(out.end(), body.begin(), body.end());
}

// Compresses `in` chunk by chunk; no end marker is written.
inline std::vector<std::byte> lznt1_compress(std::span<const std::byte> in) {
  std::vector<std::byte> out;
  for (size_t at = 0; at < in.size(); at += 4096) {
    lznt1_compress_chunk(in.subspan(at, std::min<size_t>(4096, in.size() - at)), out);
  }
  return out;
}

}  // namespace quorvan::testing
