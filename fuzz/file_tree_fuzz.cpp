// The file tree under entries as a damaged disk may report them (any flags, ids, parents, links, in any
// order) mixed with marking, sorting, cross-link holder changes and rescans. After every input the tree
// must still be one tree: every folder reachable from the top exactly once, every child listed by the
// folder its parent id names, the marked totals equal to the marked nodes, and each folder's mark state
// the one its children give.
//
// Input: a sequence of 12-byte operations. Byte 0 picks the operation; ids and parents are taken from a
// small range (plus the special ids) so that collisions, late parents and loops are common.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/file_system.h"
#include "recovery/file_tree.h"
#include "storage/memory_drive.h"

namespace {

using namespace quorvan;

uint32_t pick_id(uint8_t b) {
  switch (b % 40) {
    case 37:
      return tree_id::kMetafiles;
    case 38:
      return tree_id::kTop;
    case 39:
      return tree_id::kNone;
    default:
      return b % 40;
  }
}

// A file system whose rescan yields nothing (or refuses, by the folder's id).
class EmptyRescanFs : public FileSystem {
 public:
  EmptyRescanFs() : FileSystem(make_memory_drive(std::vector<std::byte>(512)), false) {}
  void rewind() override {}
  bool next() override { return false; }
  bool seek_data(std::span<const std::byte>, const FileEntry& entry) override { return entry.id % 3 != 0; }
  Ref<Reader> open_data(bool, std::span<const std::byte>) override { return nullptr; }
};

void check(const FileTree& t) {
  FileTreeLock lock;
  std::unordered_set<const FileTreeNode*> seen;
  std::vector<const FileTreeNode*> stack{&t.top()};
  TreeTotals marked;
  auto count = [&](const FileTreeNode& n) {
    if (n.mark_state() == MarkState::Unmarked || n.is_top()) return;
    if (!n.is_folder())
      ++marked.files;
    else if (n.id() < tree_id::kFirstUncounted)
      ++marked.folders;
    // A further name of a file (flag 0x0010 on a file: a hard link) shares the bytes its first name counts.
    if (n.is_folder() || (n.entry.flags & entry_flag::kDataListed) == 0) marked.size += n.entry.size;
  };
  while (!stack.empty()) {
    const FileTreeNode* f = stack.back();
    stack.pop_back();
    if (!seen.insert(f).second) std::abort();  // reached twice: a loop or a node listed twice
    count(*f);
    const FolderChildren& c = *f->children;
    uint32_t m = 0, p = 0;
    for (uint32_t id : c.files_added) {
      const FileTreeNode* file = t.find_file(id);
      if (file == nullptr || file->parent_id() != f->id()) std::abort();
      count(*file);
    }
    for (uint32_t id : c.files_display) {
      const MarkState s = t.find_file(id)->mark_state();
      m += s == MarkState::Marked;
      p += s == MarkState::PartlyMarked;
    }
    for (uint32_t id : c.folders_added) {
      const FileTreeNode* sub = t.find_folder(id);
      if (sub == nullptr || sub->parent_id() != f->id() || !sub->children) std::abort();
      stack.push_back(sub);
    }
    for (uint32_t id : c.folders_display) {
      const MarkState s = t.find_folder(id)->mark_state();
      m += s == MarkState::Marked;
      p += s == MarkState::PartlyMarked;
    }
    if (f->is_top()) continue;
    if (c.marked != m || c.partly_marked != p) std::abort();
    const size_t n = c.child_count();
    const MarkState want = n == 0 ? (f->mark_state() == MarkState::PartlyMarked ? MarkState::Unmarked : f->mark_state())
                           : m == n             ? MarkState::Marked
                           : (m != 0 || p != 0) ? MarkState::PartlyMarked
                                                : MarkState::Unmarked;
    if (f->mark_state() != want) std::abort();
  }
  if (seen.size() != t.folder_node_count() + 1) std::abort();  // a folder nobody lists
  if (!(marked == t.marked_totals())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kOp = 12;
  FileTree tree;
  tree.attach(1);
  tree.reset(static_cast<uint32_t>(size / kOp), 2, 4);
  Ref<EmptyRescanFs> fs = make_ref<EmptyRescanFs>();
  const std::byte data_id[8]{};
  std::u16string name;
  for (size_t at = 0; at + kOp <= size; at += kOp) {
    const uint8_t* op = data + at;
    const uint32_t id = pick_id(op[1]);
    const uint32_t parent = pick_id(op[2]);
    const bool folder = (op[3] & 1) != 0;
    switch (op[0] % 8) {
      case 0:
      case 1:
      case 2: {
        FileEntry e;
        e.flags = static_cast<uint32_t>(op[3] | (op[4] << 8)) & 0x3FFF;
        e.id = id;
        e.parent_id = parent;
        e.size = op[5];
        name.assign(op[6] % 4 == 0 ? 0 : (op[6] == 255 ? 300 : op[6] % 9), static_cast<char16_t>(u'a' + op[7] % 26));
        tree.add_entry(e, name, data_id, pick_id(op[8]));
        break;
      }
      case 3:
        tree.mark(id, folder);
        break;
      case 4:
        tree.unmark(id, folder);
        break;
      case 5:
        tree.sort(id, static_cast<SortKey>(op[4] % 9), (op[5] & 1) != 0, (op[5] & 2) != 0);
        break;
      case 6:
        tree.select_cross_link_holder(id);
        break;
      case 7:
        if (tree.prepare_rescan(*fs, id)) tree.finish_rescan(id);
        (void)tree.folder_path(id, (op[4] & 1) != 0);
        break;
    }
  }
  check(tree);
  return 0;
}
