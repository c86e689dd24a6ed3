// Hand-made NTFS bytes for the NTFS tests and fuzz seeds: MFT records with attributes and fixups, and
// small volumes (512-byte clusters, 1024-byte records) laid out in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorvan::ntfs::testing {

inline void put(std::vector<std::byte>& b, size_t at, uint64_t v, size_t width) {
  if (b.size() < at + width) b.resize(at + width);
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * i));
}
inline uint64_t get(const std::vector<std::byte>& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

inline std::vector<std::byte> utf16(std::u16string_view s) {
  std::vector<std::byte> b;
  for (char16_t c : s) {
    b.push_back(static_cast<std::byte>(c & 0xFF));
    b.push_back(static_cast<std::byte>(c >> 8));
  }
  return b;
}

// One attribute's bytes.
inline std::vector<std::byte> resident(uint32_t type, std::vector<std::byte> value, std::u16string_view name = {},
                                       uint16_t id = 0) {
  const size_t name_at = 24;
  const size_t value_at = (name_at + 2 * name.size() + 7) & ~size_t{7};
  std::vector<std::byte> a(value_at + ((value.size() + 7) & ~size_t{7}));
  put(a, 0, type, 4);
  put(a, 4, a.size(), 4);
  put(a, 9, name.size(), 1);
  put(a, 10, name_at, 2);
  put(a, 14, id, 2);
  put(a, 16, value.size(), 4);
  put(a, 20, value_at, 2);
  const auto n = utf16(name);
  std::copy(n.begin(), n.end(), a.begin() + name_at);
  std::copy(value.begin(), value.end(), a.begin() + static_cast<ptrdiff_t>(value_at));
  return a;
}

inline std::vector<std::byte> non_resident(uint32_t type, std::vector<std::byte> runs, uint64_t data_size,
                                           uint64_t last_vcn, uint64_t allocated, uint16_t id = 0,
                                           uint64_t start_vcn = 0) {
  const size_t runs_at = 64;
  std::vector<std::byte> a(runs_at + ((runs.size() + 1 + 7) & ~size_t{7}));
  put(a, 0, type, 4);
  put(a, 4, a.size(), 4);
  put(a, 8, 1, 1);
  put(a, 10, 64, 2);
  put(a, 14, id, 2);
  put(a, 16, start_vcn, 8);
  put(a, 24, last_vcn, 8);
  put(a, 32, runs_at, 2);
  put(a, 40, allocated, 8);
  put(a, 48, data_size, 8);
  put(a, 56, data_size, 8);
  std::copy(runs.begin(), runs.end(), a.begin() + runs_at);
  return a;
}

inline std::vector<std::byte> standard_information(uint64_t time, uint32_t attributes) {
  std::vector<std::byte> v(72);
  put(v, 0, time, 8);
  put(v, 8, time + 1, 8);
  put(v, 16, time + 2, 8);
  put(v, 24, time + 3, 8);
  put(v, 32, attributes, 4);
  return v;
}

inline std::vector<std::byte> file_name(uint32_t parent, std::u16string_view name, uint8_t space) {
  const auto n = utf16(name);
  std::vector<std::byte> v(66 + n.size());  // sized once: growing it here trips a false g++ 12 bounds warning
  put(v, 0, parent, 4);
  put(v, 6, 1, 2);
  put(v, 64, name.size(), 1);
  put(v, 65, space, 1);
  std::copy(n.begin(), n.end(), v.begin() + 66);
  return v;
}

struct RecordSpec {
  size_t size = 1024;
  uint16_t usa_offset = 0x30;
  uint32_t number = 0;
  uint16_t flags = 1;  // in use
  uint32_t base = 0;
  uint16_t sequence = 0x0042;
  std::vector<std::vector<std::byte>> attributes;
  bool protect = true;  // write the fixups
};

// A record with the update-sequence array after the header, attributes from 0x38 (or after the
// array), the end marker, and the protected words replaced by the sequence value.
inline std::vector<std::byte> record(const RecordSpec& s) {
  std::vector<std::byte> r(s.size);
  const size_t count = s.size / 512 + 1;
  put(r, 0, 0x454C4946, 4);
  put(r, 4, s.usa_offset, 2);
  put(r, 6, count, 2);
  put(r, 16, 1, 2);
  const size_t first = (s.usa_offset + 2 * count + 7) & ~size_t{7};
  put(r, 20, first, 2);
  put(r, 22, s.flags, 2);
  put(r, 28, s.size, 4);
  put(r, 32, s.base, 4);
  if (s.usa_offset >= 48) put(r, 44, s.number, 4);
  size_t at = first;
  for (const auto& a : s.attributes) {
    std::copy(a.begin(), a.end(), r.begin() + static_cast<ptrdiff_t>(at));
    at += a.size();
  }
  put(r, at, 0xFFFFFFFF, 4);
  put(r, 24, at + 8, 4);
  put(r, s.usa_offset, s.sequence, 2);
  for (size_t i = 1; i < count; ++i) {
    const size_t word = 512 * i - 2;
    put(r, s.usa_offset + 2 * i, get(r, word, 2), 2);
    if (s.protect) put(r, word, s.sequence, 2);
  }
  return r;
}

// A volume of 512-byte sectors and clusters and 1024-byte records: boot sector, MFT of `records.size()`
// records at cluster 16 (record 0 gets the $DATA that maps them), the mirror's first four records at
// cluster `kMirrorCluster`, and free space after. `records[i]` empty: a zeroed record.
inline constexpr uint64_t kMftCluster = 16;
inline constexpr uint64_t kMirrorCluster = 8;
inline constexpr size_t kVolumeBytes = 256 * 1024;

inline std::vector<std::byte> boot_sector(int8_t clusters_per_record = -10, uint16_t sector = 512,
                                          uint8_t per_cluster = 1) {
  std::vector<std::byte> b(512);
  const char oem[] = "NTFS    ";
  std::memcpy(b.data() + 3, oem, 8);
  put(b, 11, sector, 2);
  put(b, 13, per_cluster, 1);
  put(b, 40, kVolumeBytes / sector - 1, 8);
  put(b, 48, kMftCluster, 8);
  put(b, 56, kMirrorCluster, 8);
  put(b, 64, static_cast<uint8_t>(clusters_per_record), 1);
  put(b, 68, 1, 4);
  put(b, 510, 0xAA55, 2);
  return b;
}

// Record 0: $MFT with a $DATA mapping `count` records at cluster 16.
inline std::vector<std::byte> mft_record(size_t count) {
  const uint64_t clusters = count * 2;
  std::vector<std::byte> runs = {std::byte{0x12}, static_cast<std::byte>(clusters & 0xFF),
                                 static_cast<std::byte>(clusters >> 8), static_cast<std::byte>(kMftCluster)};
  RecordSpec s;
  s.number = 0;
  s.attributes = {resident(0x10, standard_information(1000, 6)), resident(0x30, file_name(5, u"$MFT", 3), {}, 1),
                  non_resident(0x80, runs, clusters * 512, clusters - 1, clusters * 512, 2)};
  return record(s);
}

inline std::vector<std::byte> volume(const std::vector<std::vector<std::byte>>& records) {
  std::vector<std::byte> v(kVolumeBytes);
  const auto boot = boot_sector();
  std::copy(boot.begin(), boot.end(), v.begin());
  std::vector<std::vector<std::byte>> all = records;
  if (all.empty()) all.emplace_back();
  all[0] = mft_record(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].empty()) continue;
    std::copy(all[i].begin(), all[i].end(), v.begin() + static_cast<ptrdiff_t>(kMftCluster * 512 + 1024 * i));
    if (i < 4)
      std::copy(all[i].begin(), all[i].end(), v.begin() + static_cast<ptrdiff_t>(kMirrorCluster * 512 + 1024 * i));
  }
  return v;
}

}  // namespace quorvan::ntfs::testing
