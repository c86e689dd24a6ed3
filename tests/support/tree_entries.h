// Entries made by hand for file-tree tests: live files and folders with ids, parents and sizes, added
// to a tree with an empty data id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fs/file_entry.h"
#include "recovery/file_tree.h"

namespace quorvan::testing {

inline constexpr uint32_t kLive = entry_flag::kExists | entry_flag::kNameValid | entry_flag::kSizeValid;

inline FileEntry folder_entry(uint32_t id, uint32_t parent, uint32_t flags = kLive) {
  FileEntry e;
  e.flags = flags | entry_flag::kFolder;
  e.id = id;
  e.parent_id = parent;
  e.attributes = entry_attribute::kFolder;
  return e;
}

inline FileEntry file_entry(uint32_t id, uint32_t parent, uint64_t size = 0, uint32_t flags = kLive) {
  FileEntry e;
  e.flags = flags;
  e.id = id;
  e.parent_id = parent;
  e.size = size;
  return e;
}

inline constexpr std::byte kDataId[8]{};

inline bool add(FileTree& t, const FileEntry& e, std::u16string_view name, uint32_t link = 0,
                NodeSnapshot* node = nullptr, NodeSnapshot* parent = nullptr) {
  return t.add_entry(e, name, kDataId, link, node, parent);
}

}  // namespace quorvan::testing
