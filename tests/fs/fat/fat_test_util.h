// Helpers of the FAT tests: volumes built in memory, and a listing of a whole enumeration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "fs/fat/fat_file_system.h"
#include "fs/fat/fat_parameters.h"
#include "storage/drive.h"
#include "storage/fourcc.h"
#include "storage/memory_drive.h"

namespace quorvan::fat::testing {

inline void put16(std::vector<std::byte>& b, size_t off, uint16_t v) {
  b[off] = static_cast<std::byte>(v);
  b[off + 1] = static_cast<std::byte>(v >> 8);
}
inline void put32(std::vector<std::byte>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + static_cast<size_t>(i)] = static_cast<std::byte>(v >> (8 * i));
}

// One listed entry.
struct Listed {
  FileEntry entry;
  std::u16string name;
  std::array<std::byte, 8> data_id{};
  uint32_t status = 0;
  uint32_t word0() const { return load_le32(data_id.data()); }
  uint32_t word1() const { return load_le32(data_id.data() + 4); }
};

inline std::vector<Listed> list_all(FileSystem& fs) {
  std::vector<Listed> out;
  fs.rewind();
  while (fs.next()) {
    Listed l;
    l.entry = fs.entry();
    l.name.assign(fs.name());
    const auto id = fs.data_id();
    std::copy_n(id.begin(), std::min<size_t>(id.size(), 8), l.data_id.begin());
    l.status = fs.status();
    out.push_back(l);
  }
  return out;
}

// "/a/b" paths of the listed entries under root 0, keyed by id (roots are "").
inline std::map<uint32_t, std::string> paths_of(const std::vector<Listed>& all) {
  std::map<uint32_t, std::string> by_id;
  std::map<uint32_t, const Listed*> entries;
  for (const Listed& l : all) entries[l.entry.id] = &l;
  for (const Listed& l : all) {
    if (l.entry.parent_id == l.entry.id) {
      by_id[l.entry.id] = "";
      continue;
    }
    std::string path(1, '/');  // appended, not "/" + ...: g++ 12 -O3 warns falsely (-Wrestrict)
    path += to_utf8(l.name);
    uint32_t parent = l.entry.parent_id;
    for (int depth = 0; depth < 64; ++depth) {
      auto it = entries.find(parent);
      if (it == entries.end() || it->second->entry.parent_id == parent) break;
      std::string longer(1, '/');
      longer += to_utf8(it->second->name);
      longer += path;
      path = std::move(longer);
      parent = it->second->entry.parent_id;
    }
    by_id[l.entry.id] = path;
  }
  return by_id;
}

// A drive holding `bytes` with the FAT parameters of its boot sector as item 1 of 'FATX'.
inline Ref<Drive> detected_drive(std::vector<std::byte> bytes, uint32_t active = active_copy::kAuto) {
  auto params = recognize(bytes, false);
  Ref<Drive> drive = make_memory_drive(std::move(bytes));
  if (params) {
    params->active_copy.set(active);
    drive->set_bytes(fatx_item::kDetected, kind::kFatx, bytes_of(*params));
  }
  return drive;
}

inline std::vector<std::byte> read_all(Reader& r) {
  std::vector<std::byte> out(static_cast<size_t>(std::max<int64_t>(r.size(), 0)));
  const uint32_t got = out.empty() ? 0 : r.read(out.data(), 0, static_cast<uint32_t>(out.size()));
  out.resize(got);
  return out;
}

}  // namespace quorvan::fat::testing
