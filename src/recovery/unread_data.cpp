#include "recovery/unread_data.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage/extent_reader.h"

namespace quorvan {

namespace {

// Readers stacked deeper than this (extent over extent ...) are not followed.
constexpr int kMaxDepth = 8;

bool touches(Reader& reader, int64_t position, int64_t length, const RescueMap& map, int depth) {
  if (length <= 0) return false;
  Ref<Object> o = reader.query(query_code::kExtentMappedReader);
  auto* ext = o ? dynamic_cast<ExtentReader*>(o.get()) : nullptr;
  if (ext == nullptr) return map.touches_unread(position, length);
  if (depth >= kMaxDepth || !ext->base()) return false;
  const ExtentMap extents = ext->map();
  const int64_t end = position + length;
  for (const Extent& e : extents) {
    if (e.logical_end() <= position || e.logical_offset >= end || e.stored_length <= 0) continue;
    int64_t p, n;
    if (e.is_compressed()) {
      // Any byte of a compressed unit needs its whole stored part.
      p = e.position;
      n = e.stored_length;
    } else if (e.kind == extent_kind::kPlain) {
      const int64_t from = std::max(position, e.logical_offset) - e.logical_offset;
      const int64_t to = std::min(std::min(end, e.logical_end()) - e.logical_offset, e.stored_length);
      if (to <= from) continue;
      p = e.position + from;
      n = to - from;
    } else {
      continue;
    }
    if (touches(*ext->base(), p, n, map, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool touches_unread(Reader& reader, int64_t position, int64_t length, const RescueMap& map) {
  return touches(reader, position, length, map, 0);
}

size_t mark_unread_data(FileTree& tree, FileSystem& fs, const RescueMap& map) {
  std::vector<std::pair<uint32_t, DataId>> files;
  {
    FileTreeLock lock;
    // Cross-linked folders can name each other: every folder is walked once.
    std::vector<const FileTreeNode*> folders{&tree.top()};
    std::unordered_set<const FileTreeNode*> seen{&tree.top()};
    while (!folders.empty()) {
      const FileTreeNode* f = folders.back();
      folders.pop_back();
      if (!f->children) continue;
      for (uint32_t id : f->children->files_added)
        if (const FileTreeNode* n = tree.find_file(id)) files.emplace_back(id, n->data_id);
      for (uint32_t id : f->children->folders_added)
        if (const FileTreeNode* n = tree.find_folder(id); n != nullptr && seen.insert(n).second) folders.push_back(n);
    }
  }
  size_t marked = 0;
  for (const auto& [id, data_id] : files) {
    Ref<Reader> data = fs.open_data(false, data_id);
    if (!data || data->size() <= 0 || !touches_unread(*data, 0, data->size(), map)) continue;
    FileTreeLock lock;
    if (FileTreeNode* n = tree.mutable_file(id)) {
      n->display_flags |= display_flag::kUnreadData;
      ++marked;
    }
  }
  return marked;
}

}  // namespace quorvan
