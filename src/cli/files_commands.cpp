// quorvan-cli ls SOURCE [FOLDER] [-r] [mask options] [--sort KEY] [--desc] [--json]: the files and folders
//   of a drive's file system as the file view shows them, live and deleted.
// quorvan-cli find SOURCE [mask options] [--folders] [--json]: the files (or folders) that pass the mask,
//   in tree order.
// quorvan-cli cat SOURCE PATH|#ID: one file's data on stdout.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/cli.h"
#include "cli/file_access.h"
#include "core/fd_write.h"
#include "core/messages.h"
#include "core/text.h"
#include "recovery/file_restorer.h"
#include "recovery/rescue_map.h"
#include "recovery/unread_data.h"

namespace quorvan::cli {
namespace {

// Maps each word that --sort accepts to its SortKey. The CLI::IsMember check on --sort allows
// exactly these seven words, so the at() lookup in ls never meets an unknown key.
const std::map<std::string, SortKey>& sort_keys() {
  static const std::map<std::string, SortKey> keys{
      {"name", SortKey::Name},         {"size", SortKey::Size}, {"created", SortKey::Created},
      {"modified", SortKey::Modified}, {"id", SortKey::Id},     {"parent", SortKey::ParentId},
      {"accessed", SortKey::Accessed},
  };
  return keys;
}

// The compiled mask of the options, or null when none is given. False after printing why the options are
// wrong.
bool compile_options(const MaskOptions& options, std::shared_ptr<const CompiledFileMask>& compiled) {
  // The pointer is cleared first, so it is null on every return path, including when no mask
  // options are given.
  compiled.reset();
  // With no mask options this is a success that leaves the pointer null, and callers read null as
  // "every node passes".
  if (!options.given()) return true;
  FileMask mask;
  std::string error;
  if (!make_file_mask(options, mask, error)) {
    std::fprintf(stderr, "quorvan-cli: %s\n", error.c_str());
    return false;
  }
  // The mask is built from the options first and compiled second, and each step reports its own
  // error text. A compile failure adds its detail after the error.
  MaskCompileResult r = compile_file_mask(mask);
  if (!r.ok()) {
    std::fprintf(stderr, "quorvan-cli: %s: %s\n", r.error.c_str(), r.detail.c_str());
    return false;
  }
  compiled = r.mask;
  return true;
}

// Lists the children of a folder (child folders, then files, each in display order); with `recursive`
// each child folder's own listing follows its line.
void list_folder(FileTree& tree, uint32_t folder_id, bool recursive, std::optional<SortKey> key, bool descending,
                 bool json) {
  // The walk uses an explicit stack of frames instead of recursion. next_folder is the index of
  // the next child folder to print, and files_done records whether this folder's files have been
  // printed.
  struct Frame {
    uint32_t id;
    std::string path;
    size_t next_folder = 0;
    bool files_done = false;
  };
  // The lock is held for the whole walk, so every lookup, sort and print happens under it.
  FileTreeLock lock;
  const FileTreeNode* start = tree.find_folder(folder_id);
  if (start == nullptr) return;
  // seen holds the ids already entered. A folder reached a second time (a cycle, or a duplicate in
  // a display list) is printed again but not descended into.
  std::unordered_set<uint32_t> seen{folder_id};
  std::vector<Frame> stack;
  auto enter = [&](uint32_t id, std::string path) {
    // Each folder is sorted once, when it is entered and just before its display lists are read.
    // Without a key the tree's display order is kept as it is.
    if (key) tree.sort(id, *key, descending);
    stack.push_back({id, std::move(path)});
  };
  enter(folder_id, node_path(tree, *start));
  while (!stack.empty()) {
    // The reference can go stale when enter() pushes a frame, because push_back may reallocate the
    // vector. Each branch that calls enter() therefore goes straight to continue and does not
    // touch f again.
    Frame& f = stack.back();
    const FileTreeNode* folder = tree.find_folder(f.id);
    // A folder that has vanished, or has no children list, has nothing to list, so its frame is
    // dropped.
    if (folder == nullptr || !folder->children) {
      stack.pop_back();
      continue;
    }
    const FolderChildren& c = *folder->children;
    if (f.next_folder < c.folders_display.size()) {
      // The index moves forward before the lookup, so a missing child is skipped for good. For
      // example, root holding folders A and B and file f, with A holding file g, prints A, A/g, B,
      // f when recursive.
      const uint32_t id = c.folders_display[f.next_folder++];
      const FileTreeNode* child = tree.find_folder(id);
      if (child == nullptr) continue;
      std::string path = child_path(f.path, *child);
      print_node(*child, path, json);
      // Entering the child right after printing its line makes its whole listing come out before
      // its next sibling folder.
      if (recursive && seen.insert(id).second) enter(id, std::move(path));
      continue;
    }
    if (!f.files_done) {
      f.files_done = true;
      // Files are printed once, and only after every child folder, together with its subtree, has
      // been printed.
      for (uint32_t id : c.files_display)
        if (const FileTreeNode* file = tree.find_file(id)) print_node(*file, child_path(f.path, *file), json);
    }
    stack.pop_back();
  }
}

Command ls_command(CLI::App& parent) {
  auto* app = parent.add_subcommand(
      "ls",
      "List the files and folders of a drive's file system, live and deleted. Paths use '/' and start at the "
      "top level: \" Root\" (the root folder, with its leading blank), \" Metafiles\" and folders whose parent "
      "is lost. Times are UTC.");
  struct Options {
    std::string source;
    std::string folder = "/";
    bool recursive = false;
    MaskOptions mask;
    std::string sort;
    bool descending = false;
    bool json = false;
    std::string map;
  };
  // The options are shared with the run callback, so the fields that the parser fills stay alive
  // until the command runs.
  auto o = std::make_shared<Options>();
  app->add_option("SOURCE", o->source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  app->add_option("FOLDER", o->folder,
                  "The folder to list: a path as listed (\" Root/DOCS\", \"/DOCS\") or #ID; the top level by default");
  app->add_flag("-r,--recursive", o->recursive, "Also list every folder below");
  add_mask_options(*app, o->mask);
  app->add_option("--sort", o->sort, "Order of each folder's entries: name, size, created, modified, id, parent")
      ->check(CLI::IsMember({"name", "size", "created", "modified", "accessed", "id", "parent"}));
  app->add_flag("--desc", o->descending, "Descending order (by name unless --sort says otherwise)");
  add_map_option(*app, o->map);
  app->add_flag("--json", o->json,
                "One JSON object per line and node: id, parent_id, path, name, folder, exists, metafile, "
                "first_char_lost, size, created, modified, accessed (ISO 8601 UTC, when valid), attributes, flags");
  return {app, [o]() {
            std::shared_ptr<const CompiledFileMask> mask;
            if (!compile_options(o->mask, mask)) return kExitUsage;
            // This is the exit status used when open_source fails; open_source can replace it with
            // a more specific status through the pointer.
            int exit = kExitCannotOpen;
            const auto source = open_source(o->source, &exit);
            if (!source) return exit;
            FileTree tree;
            // A partial read is not fatal. The listing goes on with whatever was read, and the
            // command then exits with kExitSomeFailed.
            const ReadEnd read = read_tree(tree, *source);
            if (!apply_unread_map(tree, *source, o->map)) return kExitUsage;
            // The mask is applied to the tree before any path lookup or listing.
            if (mask) apply_file_mask(tree, mask);

            // --sort picks the key. --desc without --sort sorts by name. With neither option, no
            // sort is done.
            std::optional<SortKey> key;
            if (!o->sort.empty())
              key = sort_keys().at(o->sort);
            else if (o->descending)
              key = SortKey::Name;

            // A path can match several nodes, and each match is listed in turn.
            const std::vector<NodeRef> nodes = find_nodes(tree, o->folder);
            if (nodes.empty()) {
              std::fprintf(stderr, "quorvan-cli: no file or folder %s\n", o->folder.c_str());
              return kExitUsage;
            }
            for (const NodeRef& r : nodes) {
              if (r.folder) {
                list_folder(tree, r.id, o->recursive, key, o->descending, o->json);
              } else {
                // list_folder takes its own lock, so this branch locks only around its single
                // lookup and print.
                FileTreeLock lock;
                if (const FileTreeNode* file = tree.find_file(r.id)) print_node(*file, node_path(tree, *file), o->json);
              }
            }
            std::fflush(stdout);
            return read == ReadEnd::Complete ? kExitOk : kExitSomeFailed;
          }};
}

// Every node that passes, in tree order: depth-first pre-order over the display lists from the top;
// looking at files, each folder's files when the folder is visited.
void find_nodes_passing(const FileTree& tree, const CompiledFileMask* mask, bool folders, bool json) {
  FileTreeLock lock;
  struct Frame {
    uint32_t id;
    std::string path;
    size_t next_folder = 0;
  };
  // A null mask lets every node pass.
  auto passes = [&](const FileTreeNode& n) { return mask == nullptr || mask->passes(n); };
  auto visit = [&](const FileTreeNode& folder, const std::string& path) {
    if (folders) {
      // In folders mode each visited folder is tested itself. The top pseudo-folder is never
      // printed.
      if (!folder.is_top() && passes(folder)) print_node(folder, path, json);
      return;
    }
    // Only folders that have a children list are visited (see the check in the loop), so
    // dereferencing children here is always on a non-null list, apart from the top folder.
    for (uint32_t id : folder.children->files_display)
      if (const FileTreeNode* file = tree.find_file(id); file != nullptr && passes(*file))
        print_node(*file, child_path(path, *file), json);
  };
  // The top is marked as seen from the start, so a folder that lists it as a child cannot start
  // the walk over again.
  std::unordered_set<uint32_t> seen{tree_id::kTop};
  std::vector<Frame> stack{{tree_id::kTop, {}}};
  // The top is visited before the loop. Each folder after it is visited before its frame is
  // pushed, which gives pre-order: top→A→A1 plus top→B yields A, A1, B.
  visit(tree.top(), {});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const FileTreeNode* folder = tree.find_folder(f.id);
    // A frame is finished once all of its child folders have been taken.
    if (folder == nullptr || !folder->children || f.next_folder >= folder->children->folders_display.size()) {
      stack.pop_back();
      continue;
    }
    const uint32_t id = folder->children->folders_display[f.next_folder++];
    const FileTreeNode* child = tree.find_folder(id);
    // A child folder without a children list, or one already seen, is skipped whole, so it is not
    // printed even in folders mode.
    if (child == nullptr || !child->children || !seen.insert(id).second) continue;
    std::string path = child_path(f.path, *child);
    visit(*child, path);
    stack.push_back({id, std::move(path)});
  }
}

Command find_command(CLI::App& parent) {
  auto* app = parent.add_subcommand(
      "find",
      "List the files (or with --folders the folders) of a drive's file system that pass the mask options, "
      "in tree order");
  struct Options {
    std::string source;
    MaskOptions mask;
    bool folders = false;
    bool json = false;
    std::string map;
  };
  auto o = std::make_shared<Options>();
  app->add_option("SOURCE", o->source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  add_mask_options(*app, o->mask);
  app->add_flag("--folders", o->folders, "Look at folders instead of files");
  app->add_flag("--json", o->json, "One JSON object per line and node, as ls --json writes them");
  add_map_option(*app, o->map);
  return {app, [o]() {
            std::shared_ptr<const CompiledFileMask> mask;
            if (!compile_options(o->mask, mask)) return kExitUsage;
            int exit = kExitCannotOpen;
            const auto source = open_source(o->source, &exit);
            if (!source) return exit;
            FileTree tree;
            const ReadEnd read = read_tree(tree, *source);
            if (!apply_unread_map(tree, *source, o->map)) return kExitUsage;
            // mask.get() is null when no mask options were given.
            find_nodes_passing(tree, mask.get(), o->folders, o->json);
            // Errors gathered by the mask are reported once, after every node has been tested.
            if (mask) mask->report_errors();
            std::fflush(stdout);
            return read == ReadEnd::Complete ? kExitOk : kExitSomeFailed;
          }};
}

// Returns true only when write_fully returns 0 for the whole range.
bool write_out(const std::byte* data, size_t size) { return write_fully(STDOUT_FILENO, data, size) == 0; }

Command cat_command(CLI::App& parent) {
  auto* app = parent.add_subcommand("cat", "Write the data of one file, live or deleted, to stdout");
  struct Options {
    std::string source;
    std::string path;
    std::string map;
  };
  auto o = std::make_shared<Options>();
  app->add_option("SOURCE", o->source, "An image file, a device, a mount folder or #N (a drive's index)")->required();
  app->add_option("PATH", o->path, "The file: a path as ls shows it (\" Root/DOCS/a.txt\", \"/DOCS/a.txt\") or #ID")
      ->required();
  add_map_option(*app, o->map);
  return {app, [o]() {
            int exit = kExitCannotOpen;
            const auto source = open_source(o->source, &exit);
            if (!source) return exit;
            FileTree tree;
            // The read result is ignored here. cat works with whatever part of the tree could be
            // read.
            read_tree(tree, *source);
            // The map is used only to warn that the file touches unread ranges. An unloadable map
            // is a usage error.
            std::optional<RescueMap> map;
            if (!o->map.empty()) {
              std::string error;
              map = RescueMap::load(o->map, error);
              if (!map) {
                std::fprintf(stderr, "quorvan-cli: not a map: %s\n", error.c_str());
                return kExitUsage;
              }
            }

            std::vector<NodeRef> files;
            bool folder = false;
            // Matches are split into files and folders. The folder flag only chooses between the
            // two error messages.
            for (const NodeRef& r : find_nodes(tree, o->path)) {
              if (r.folder)
                folder = true;
              else
                files.push_back(r);
            }
            // Exactly one file must match. Several matches are listed as " #12 #40" so that one
            // can be given as #ID.
            if (files.size() != 1) {
              if (files.empty())
                std::fprintf(stderr, "quorvan-cli: %s %s\n", folder ? "not a file:" : "no file", o->path.c_str());
              else {
                std::string ids;
                for (const NodeRef& r : files) ids += sformat(" #%u", r.id);
                std::fprintf(stderr, "quorvan-cli: %s names several files:%s; give one as #ID\n", o->path.c_str(),
                             ids.c_str());
              }
              return kExitUsage;
            }
            DataId data_id;
            FileEntry entry;
            {
              FileTreeLock lock;
              const FileTreeNode* node = tree.find_file(files[0].id);
              data_id = node->data_id;
              entry = node->entry;
            }
            const uint64_t entry_size = entry.size;
            Ref<Reader> data = source->fs->open_entry_data(entry, data_id);
            if (!data) {
              std::fprintf(stderr, "quorvan-cli: %s\n", restore_error_text(restore_error::kCannotOpen).c_str());
              return kExitSomeFailed;
            }
            // The reader's own size is preferred. A negative size means it is unknown, and then
            // the entry's recorded size is used.
            const int64_t size = data->size() >= 0 ? data->size() : static_cast<int64_t>(entry_size);
            // Touching unread ranges only triggers a warning; the data is still written.
            if (map && touches_unread(*data, 0, size, *map))
              std::fprintf(stderr, "quorvan-cli: %s\n", format_message(msg::m49711, o->path.c_str()).c_str());
            std::vector<std::byte> buffer(size_t{1} << 20);
            for (int64_t pos = 0; pos < size;) {
              // A single read is capped at the 1 MiB buffer, so the cast to uint32_t cannot
              // overflow. For example, 2.5 MiB is read as 1 MiB, 1 MiB, 0.5 MiB.
              const auto want =
                  static_cast<uint32_t>(std::min<int64_t>(size - pos, static_cast<int64_t>(buffer.size())));
              const uint32_t got = data->read(buffer.data(), pos, want);
              // Whatever was read is written before the short-read check, so partial data still
              // reaches stdout.
              if (got > 0 && !write_out(buffer.data(), got)) {
                std::fprintf(stderr, "quorvan-cli: cannot write to stdout: %s\n", std::strerror(errno));
                return kExitSomeFailed;
              }
              pos += got;
              // A short read, including zero bytes, ends the copy. The message gives the bytes
              // written so far against the expected size.
              if (got < want) {
                std::fprintf(stderr, "quorvan-cli: %s (%" PRId64 " of %" PRId64 " bytes)\n",
                             restore_error_text(restore_error::kIncomplete).c_str(), pos, size);
                return kExitSomeFailed;
              }
            }
            return kExitOk;
          }};
}

}  // namespace

// Registers the three commands in the order ls, find, cat.
std::vector<CommandFactory> files_commands() { return {ls_command, find_command, cat_command}; }

}  // namespace quorvan::cli
