// What the commands of one quorvan-cli run share: the drive manager with the machine's drives, and the
// resolution of a SOURCE argument (an image path, a device path or "#N").
//
// SOURCE and the part of it a command works on are resolved here and nowhere else. Every subcommand that
// declares a positional "SOURCE" gets the options --partition N and --offset POS [--size SIZE] added by
// `add_source_selection` (run once over all commands before parsing), and `resolve` applies them: the
// command then works on that partition or byte range as on any drive. A command needs no code of its own
// for this; it only has to name its positional "SOURCE" and resolve it through this session.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/data_manager.h"

namespace quorvan::cli {

// The part of SOURCE asked for on the command line.
struct SourceSelection {
  std::optional<uint32_t> partition;  // --partition N: the partition numbered N in SOURCE's table
  std::string offset;                 // --offset POS: a byte range from POS (size syntax)...
  std::string size;                   // --size SIZE: ...of SIZE bytes (default: to SOURCE's end)
  bool given() const { return partition || !offset.empty() || !size.empty(); }
};

class Session {
 public:
  static Session& instance();

  // Lists the machine's drives (once per run) and hooks the drive dump into log-file headers.
  CDataManager& drives();

  // The index of SOURCE in the drive tree: "#N" is index N; a path names the drive with that path (a
  // device node or a mount folder); any other existing file is opened as an image file and added (with
  // the partitions of its own table). Then the selection is applied: a partition of it, or a byte range
  // of it placed as a new drive. -1 with `error` set when there is no such drive or part.
  int32_t resolve(const std::string& source, std::string& error);

  // The selection `resolve` applies (filled by the options `add_source_selection` adds).
  SourceSelection& selection() { return selection_; }

  // Adds an image file (and its partitions) to the tree; -1 when it cannot be opened.
  int32_t add_image(const std::string& path);

 private:
  int32_t resolve_drive(const std::string& source, std::string& error);
  int32_t apply_selection(int32_t disk, const std::string& source, std::string& error);
  // The log file's drive dump, written again once the drives changed after the header was written.
  void dump_to_log_file();

  std::unique_ptr<CDataManager> manager_;
  SourceSelection selection_;
};

// Adds --partition, --offset and --size to every subcommand of `app` that has a positional "SOURCE".
void add_source_selection(CLI::App& app);

// The index of the drive the list knows under `source` (its device path or mount folder), or -1.
int32_t listed_drive(const DriveTree& tree, const std::string& source);

// Why `path` cannot be opened for reading (": Permission denied ..."), tried without blocking; empty when
// it can be. A device refused for want of rights says how to get them.
std::string open_failure_cause(const std::string& path, bool device);

// The partitions of a drive (its children carrying a partition number), in number order.
std::vector<int32_t> partition_children(const DriveTree& tree, int32_t disk);

// Says on stderr that SOURCE holds partitions and no file system of its own: its table and how to choose
// one. True when SOURCE is such a drive (the command then exits with kExitUsage).
bool explain_partitioned_source(int32_t disk, const std::string& source);

}  // namespace quorvan::cli
