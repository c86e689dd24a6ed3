// What the file commands (ls, find, cat, recover) share: opening the file system of a SOURCE, reading it
// into a FileTree, the mask options, finding nodes by the path a listing shows, and the two forms of a
// listed node (a line and a JSON object).
//
// Paths. A node's path is the chain of display names from the top node down, joined with "/": the root
// folder keeps its name " Root" (leading blank included), so " Root/DOCS/a.txt" is both what a listing
// shows and where `recover --all` writes that file under its target folder. Metafiles live under
// " Metafiles", folders whose parent is unknown directly under the top ("$$$Folder00042/...").
//
// The CLI runs one command per process: the tree is filled before these functions read it and nothing
// else touches it, so they take the tree lock only as the tree's rules ask.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/file_system.h"
#include "recovery/file_mask.h"
#include "recovery/file_tree.h"
#include "recovery/progress.h"
#include "storage/object.h"

namespace quorvan::cli {

struct OpenedSource {
  int32_t drive_index = -1;
  Ref<Drive> drive;
  Ref<FileSystem> fs;
  std::string drive_name;  // for the log records of enumeration and recovery
};

// Opens the file system of SOURCE (an image file, a device, a mount folder or "#N"; narrowed by --partition or
// --offset/--size, cli/session.h), read-only. Prints why not on stderr and returns nullopt when it cannot be
// opened; `exit_code` then holds the command's exit status: kExitUsage for a partitioned disk given without
// a choice (its table is printed), kExitCannotOpen otherwise.
std::optional<OpenedSource> open_source(const std::string& source, int* exit_code = nullptr);

// How reading a tree ended.
enum class ReadEnd : uint8_t {
  Complete,
  Incomplete,  // the reader stopped early (an I/O error or damage it could not pass); said on stderr
  Stopped,     // a stop request (Ctrl-C) ended the reading
};

// Reads every entry of the source into the tree, with a progress bar on a terminal. The tree keeps
// whatever was read, however the reading ended.
ReadEnd read_tree(FileTree& tree, const OpenedSource& source, const StopToken& stop = StopToken());

// ---- the map of an image ----

// Adds --map FILE: the map of unread ranges written beside an image (GNU ddrescue mapfile format).
void add_map_option(CLI::App& app, std::string& map_path);

// With a map path given: loads the map and flags the files of the tree whose data touches bytes the
// image could not read (they show as damaged). False after saying why on stderr when the map cannot be
// read (the command exits with kExitUsage); true without a map.
bool apply_unread_map(FileTree& tree, const OpenedSource& source, const std::string& map_path);

// ---- mask options ----

struct MaskOptions {
  bool deleted = false;
  bool existing = false;
  std::string pattern;
  bool regex = false;
  bool match_case = false;
  std::string min_size;
  std::string max_size;
  std::string time = "modified";  // which time the dates read: modified, created, accessed
  std::string after;               // "2010-03-01" or "2010-03-01T12:00:00" (UTC)
  std::string before;
  uint32_t last_days = 0;
  uint32_t last_months = 0;
  std::optional<uint32_t> id;
  bool show_empty_folders = false;

  // Any option given: the mask is in force.
  bool given() const;
};

// Adds --deleted, --existing, --mask, --regex, --match-case, --min-size, --max-size, the dates (--time,
// --after, --before, --last-days, --last-months), --id and --show-empty-folders.
void add_mask_options(CLI::App& app, MaskOptions& options);

// The FileMask the options describe. False with `error` set for a bad size, a bad regular expression or
// sizes out of order.
bool make_file_mask(const MaskOptions& options, FileMask& mask, std::string& error);

// ---- nodes by path ----

struct NodeRef {
  uint32_t id = 0;
  bool folder = false;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// The nodes a path names: "#ID" (decimal; the folder and the file with that id, whichever exist), or a
// path as listings show it (" Root/DOCS/a.txt"). Empty components are ignored, so "/" names the top node.
// A first component that names nothing under the top node is looked up in the root folder ("/DOCS/a.txt"
// and "DOCS/a.txt" both work), and top-level names match without their leading blank ("Root/DOCS").
// Each component matches its exact display name, or when none does, the names equal to it without regard
// to case. Several nodes of one name (a deleted file beside a live one) are all returned.
std::vector<NodeRef> find_nodes(const FileTree& tree, std::string_view path);

// The path of a node (see the header comment). Call with the tree lock held.
std::string node_path(const FileTree& tree, const FileTreeNode& node);
// The path of a child of a folder whose path is known.
std::string child_path(const std::string& parent_path, const FileTreeNode& child);

// ISO 8601 UTC text of a FILETIME ("2010-01-02T01:00:02Z"; a fraction only when there is one); empty
// when the value cannot be shown.
std::string iso_time(uint64_t filetime);

// The JSON object of a node: id, parent_id, path, name, folder, exists, metafile, first_char_lost,
// size, created, modified, accessed (only when valid), attributes, flags, and "damaged": true for a file
// over unread bytes of an image (--map).
nlohmann::ordered_json node_json(const FileTreeNode& node, const std::string& path);
// One line of a listing: kind, state ("live" or "deleted", "+damaged" added for a file over unread bytes
// of an image), size, modification time, id and path (control characters and backslashes escaped).
std::string node_line(const FileTreeNode& node, const std::string& path);
// Writes the node as a line or as JSON on stdout.
void print_node(const FileTreeNode& node, const std::string& path, bool json);

}  // namespace quorvan::cli
