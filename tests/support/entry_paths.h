// Paths of listed entries from their parent links, for the file-system fixture tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/text.h"
#include "fs/file_entry.h"

namespace quorvan::testing {

// "/a/b" for every entry (by id) whose parent chain reaches `root_id` through named entries; `Listed`
// has `entry` (FileEntry) and `name` (UTF-16). The root itself, entries without a valid name, and those
// whose chain breaks (a missing parent, a nameless one, a loop) get no path.
template <class Listed>
std::map<std::string, uint32_t> paths_from_parents(const std::map<uint32_t, Listed>& all, uint32_t root_id) {
  std::map<std::string, uint32_t> out;
  for (const auto& [id, l] : all) {
    if (id == root_id || (l.entry.flags & entry_flag::kNameValid) == 0) continue;
    std::string path(1, '/');  // appended, not "/" + ...: g++ 12 -O3 warns falsely (-Wrestrict)
    path += to_utf8(l.name);
    uint32_t parent = l.entry.parent_id;
    bool reached = false;
    for (int depth = 0; depth < 64; ++depth) {
      if (parent == root_id) {
        reached = true;
        break;
      }
      const auto it = all.find(parent);
      if (it == all.end() || (it->second.entry.flags & entry_flag::kNameValid) == 0) break;
      std::string longer(1, '/');
      longer += to_utf8(it->second.name);
      longer += path;
      path = std::move(longer);
      parent = it->second.entry.parent_id;
    }
    if (reached) out.emplace(path, id);
  }
  return out;
}

}  // namespace quorvan::testing
