// The recovery driver: one recovery run that copies chosen nodes of a FileTree (the items selected in the
// file list, a folder of the folder tree, every node, the marked nodes, or every entry of a file system
// read on the fly) through FileRestorers to paths under a target folder.
//
//   RecoveryOptions       what the Recover dialog sets and the file view keeps between runs.
//   accept_output_folder  the Recover dialog's OK: checks the folder, asks the same-disk question, makes
//                         the folder.
//   RecoveryDriver        one run: decides each target path (with or without the folder structure),
//                         creates the folders on the way, settles name conflicts and broken names by
//                         asking the Prompter or by a remembered answer, checks free space, counts what
//                         was recovered and reports every step in the event log (type Recover).
//   CFuleBufferException  the one exception type of a run: out of disk space (code 0), interrupted by a
//                         stop request (1), and the user's abort of the whole run (2).
//
// Kinds of run, and where their files land (with the folder structure on):
//   Selected  the file list's selected items; paths start below the folder the list shows (with " Root"
//             when the list shows the top node's children).
//   Tree      the folder tree's selection, whose own name starts the paths (the top item: as All).
//   All       every child of the top node; paths start with " Root" (or a lost folder's name).
//   Marked    the marked and partly marked nodes; paths start below their common base: the deepest
//             folder reached through folders holding the only marked child, when it holds two or more.
//   OnTheFly  the file system is enumerated into the tree anew and each entry recovered as it comes,
//             paths as for All. With a file mask in force only the files that pass it are taken, and
//             folders only as the parents of those files (a folder cannot be judged before its children).
// Children are all children when the file mask is ignored, else the ones the mask left in the display
// lists. Metafiles are skipped unless asked for. Recovered files that were marked are unmarked.
//
// Target paths. A node's relative path is its name, preceded (while the node has a valid parent, entry
// flag 0x100) by each parent's name, walking up until the parent is the run's base folder; the walk stops
// at the root folder unless the root's own name (" Root") is included. Names go through TargetPath, which
// replaces what a disk may hold but a Linux name may not ('/', control characters, "." and "..") and
// shortens names that do not fit. The driver checks the joined path as well: a path that would leave the
// target folder (through a name typed in a conflict dialog, or a symbolic link met on the way) is refused
// with "Path %s not valid" and the file fails.
//
// Conflicts and broken names. An existing target is a name conflict ("File already exists"): Overwrite,
// Rename (to the path plus ".Id_<id>", then that plus 99, 98, ... 1) or Skip, each also "All" for the rest
// of the run. A name whose first character was lost ("Broken File Name") is renamed (by default its lost
// characters become the replacement character, '$') or skipped; a folder's answer holds for everything
// below it.
//
// Stop requests and full disks. The run polls its StopToken and its own request_stop() before every file,
// the restorer polls both before every block it copies. A stop, a full disk, and a file larger than the
// free space (unless the Prompter says go on) delete the partial file and lead to the Stop dialog: Retry,
// Skip File, or Abort Recovering, which ends the run ("Recovering process was interrupted by user.").
// Once the dialog has answered a stop, the request is spent, so that Retry and Skip File go on; the run's
// StopToken then no longer counts, and a front end that lets the user stop again calls request_stop().
// The counts are logged at the end however the run ended: "%u %s of %u were successfully recovered".
//
// Thread rules.
// - start(), wait(), running() and the accessors are called from one controlling thread; request_stop()
//   and the StopToken from any thread. run() does the whole run on the calling thread.
// - The worker calls the Progress, the Prompter and the sink on its own thread, never while it holds the
//   file-tree lock. It reads the tree under FileTreeLock in short steps (node copies), so the tree may be
//   shown meanwhile; it changes the tree only by unmarking recovered files (and, on the fly, by adding
//   the entries it reads).
// - The FileSystem is used by the worker alone while a run goes on (on the fly: its enumeration too).
//
// Lifetime rules. The tree, the Progress, the Prompter and the sink must outlive the run; the driver holds
// its own reference to the FileSystem. The destructor requests a stop and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/file_system.h"
#include "recovery/file_mask.h"
#include "recovery/file_restorer.h"
#include "recovery/file_tree.h"
#include "recovery/progress.h"
#include "recovery/target_path.h"
#include "recovery/target_system.h"
#include "storage/object.h"

namespace quorvan {

class CDataManager;
class Drive;

// The texts a run reports and a front end shows.
namespace recovery_text {
inline constexpr std::string_view kErrorPath = "Error path";
inline constexpr std::string_view kSameDisk =
    "Warning: Recovering to the same disk may cause permanent data loss.\nClick Cancel to abort or OK to proceed "
    "anyway.";
inline constexpr std::string_view kNotEnoughSpace = "There is not enough space on the disk.";
inline constexpr std::string_view kInterrupted = "Recovering process was interrupted by user.";
inline constexpr std::string_view kUserBreak = "User break";
inline constexpr std::string_view kProgress = "Recovering :";
}  // namespace recovery_text

// What the Recover dialog sets; kept by the file view between runs.
struct RecoveryOptions {
  // Absolute folder path, ending in '/' once accepted (accept_output_folder).
  std::string target_folder;
  // Files go to their relative folder path under the target; off: all directly into the target folder.
  bool restore_folder_structure = true;
  // Off: only nodes that pass the file mask in force are taken.
  bool ignore_file_mask = true;
  // The FileRestorer option bits (recovery/file_restorer.h).
  uint32_t restorer_options = restore_option::kDefault;
  // Off: nodes with the metafile flag (0x80) are skipped.
  bool recover_metafiles = false;
  // The broken-name dialog's remembered settings: the replacement character persists between runs.
  char16_t replacement = u'$';
  bool edit_broken_symbols_only = true;
  bool change_all_invalid = true;
  // A file that could not be read completely keeps its readable prefix under its name; off: it is deleted.
  bool keep_incomplete = true;

  // Stores the dialog's boxes: streams, security and extended attributes set or clear 0x10, 0x20 and
  // 0x40; condense on clears 0x100 and 0x200, off sets both; metafiles as given.
  void set_dialog_boxes(bool streams, bool security, bool extended_attributes, bool condense, bool metafiles);
  // The boxes as the dialog shows them.
  bool streams() const { return (restorer_options & restore_option::kStreams) != 0; }
  bool security() const { return (restorer_options & restore_option::kSecurity) != 0; }
  bool extended_attributes() const { return (restorer_options & restore_option::kExtendedAttributes) != 0; }
  bool condense() const {
    return (restorer_options & (restore_option::kReportStart | restore_option::kReportParts)) == 0;
  }
};

// The kinds of run, with the numbers the Recover command uses.
enum class RecoveryKind : uint8_t { Selected = 0, Tree = 1, OnTheFly = 2, All = 3, Marked = 4 };

// A node of the tree as front ends name it (files and folders live in two maps).
struct NodeKey {
  uint32_t id = 0;
  bool is_folder = false;
};

// What the views had chosen when the run was asked for.
struct RecoverySelection {
  // Selected: the folder whose children the file list shows (tree_id::kTop for the top node's children)
  // and the selected items of the list.
  uint32_t list_folder = tree_id::kTop;
  std::vector<NodeKey> items;
  // Tree: the folder selected in the folder tree (tree_id::kTop for the top item).
  uint32_t tree_folder = tree_id::kTop;
};

// The one exception type of a run.
class CFuleBufferException : public std::exception {
 public:
  static constexpr uint32_t kOutOfSpace = 0;   // the target disk is full
  static constexpr uint32_t kInterrupted = 1;  // a stop request was seen
  static constexpr uint32_t kUserBreak = 2;    // the whole run is abandoned

  CFuleBufferException(std::string_view message, uint32_t code) : message_(message), code_(code) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  uint32_t code() const { return code_; }

 private:
  std::string message_;
  uint32_t code_;
};

struct RecoveryCounts {
  uint32_t files_tried = 0;
  uint32_t files_recovered = 0;
  uint32_t folders_tried = 0;
  uint32_t folders_created = 0;
  // Of files_recovered: names written as hard links to a file recovered before (its data counted once).
  uint32_t files_linked = 0;
  friend bool operator==(const RecoveryCounts&, const RecoveryCounts&) = default;
};

// What became of one file of a run.
enum class FileOutcome : uint8_t {
  Recovered,   // written completely under its name
  Incomplete,  // only a readable prefix was written (or deleted, without keep_incomplete)
  Failed,      // nothing usable was written
  Skipped,     // left out by an answer (conflict, broken name, Stop dialog) or not reached by the run
  Renamed,     // written completely under another name (a name conflict)
  Linked,      // written as a hard link to a file recovered before under another name
};
// "recovered", "incomplete", "failed", "skipped", "renamed", "linked".
std::string_view file_outcome_name(FileOutcome outcome);
// Recovered, Renamed and Linked: the file's whole data is at its target path.
inline bool file_outcome_complete(FileOutcome o) {
  return o == FileOutcome::Recovered || o == FileOutcome::Renamed || o == FileOutcome::Linked;
}

struct FileReport {
  uint32_t id = 0;
  std::string source_path;  // the file's path in the tree (" Root/DOCS/A.TXT")
  std::string target_path;  // where it was written, or the path tried; empty when none was reached
  FileOutcome outcome = FileOutcome::Failed;
  uint64_t bytes_written = 0;  // bytes written for this name (a link writes none)
  uint64_t expected_size = 0;  // the entry's size
  std::string message;         // why it failed, is incomplete or was skipped; for a link, the first name
};

// How a run ended.
enum class RecoveryEnd : uint8_t {
  Completed,    // every node was tried (files may have failed: see the counts)
  Interrupted,  // the user stopped or aborted the run ("Recovering process was interrupted by user.")
  Failed,       // the run could not go on (the target folder could not be made, the disk was full there)
};

// What a front end hears from the worker besides progress and questions.
class RecoverySink {
 public:
  virtual ~RecoverySink() = default;
  // A marked file was recovered and unmarked: refresh its row.
  virtual void file_unmarked(uint32_t id) { (void)id; }
  // One file of the run has its outcome. Every file the run was to take is reported once: as it is
  // tried, and at the end (as Skipped, "Not reached") each one a stop or a full disk left out. A run on
  // the fly reports the files it met.
  virtual void file_done(const FileReport& report) { (void)report; }
  // The run has ended; the counts are final. Called on the worker thread just before running() turns
  // false: start no new run from here.
  virtual void finished(const RecoveryCounts& counts, RecoveryEnd end) {
    (void)counts;
    (void)end;
  }
};

// ---- folders ----

// Creates an absolute folder path and every folder on the way (a trailing '/' is allowed). True when the
// folder exists afterwards. Leading blanks are dropped; a relative path fails. A full disk throws
// CFuleBufferException(kNotEnoughSpace, 0). `system` is handed to the FileRestorers that create the folders.
bool create_folder_path(std::string_view path, TargetSystem* system = nullptr);

// Whether `path` names something strictly inside `folder`, both absolute, judged on the text alone: no
// empty, "." or ".." elements after the folder.
bool path_within(std::string_view folder, std::string_view path);

// Why a folder path cannot be made or written: "the file system of /mnt is read-only", "/a/b is not a
// folder", "the name ... is too long", the system's text ("Permission denied"); empty when no cause shows.
std::string path_failure_cause(std::string_view path);
// "Path %s not valid", with its cause when one shows.
std::string not_valid_text(std::string_view path);

// Bytes free for this user on the file system holding `folder` (statvfs: f_bavail × f_frsize), or nothing
// when it cannot be asked.
std::optional<uint64_t> free_space(const std::string& folder);

// ---- the Recover dialog ----

enum class OutputFolderResult : uint8_t {
  Accepted,           // stored in the options (with a trailing '/') and created
  ErrorPath,          // not an absolute path: show recovery_text::kErrorPath, the dialog stays
  SameDiskCancelled,  // the same-disk warning was answered Cancel: back to the dialog
  NotValid,           // could not be created: "Path %s not valid" was logged, the run is not started
};

// The dialog's OK for the output folder text. With a data manager and a source drive, a folder on the same
// physical disk as the source gets the same-disk warning (logged, then asked through the Prompter).
OutputFolderResult accept_output_folder(std::string_view text, RecoveryOptions& options, Prompter& prompter,
                                        const CDataManager* manager = nullptr, const Drive* source = nullptr,
                                        TargetSystem* system = nullptr);

// Whether the dialog presets "Recover metafiles" for a run: on for a marked run, and for a selection made
// only of metafiles and the Metafiles folder (kinds Selected and Tree).
bool recover_metafiles_preset(const FileTree& tree, RecoveryKind kind, const RecoverySelection& selection);

// ---- the driver ----

class RecoveryDriver {
 public:
  RecoveryDriver(FileTree& tree, Ref<FileSystem> file_system, RecoveryOptions options, Progress& progress,
                 Prompter& prompter, StopToken stop = StopToken());
  ~RecoveryDriver();
  RecoveryDriver(const RecoveryDriver&) = delete;
  RecoveryDriver& operator=(const RecoveryDriver&) = delete;

  // Optional collaborators; set before the run.
  void set_sink(RecoverySink* sink) { sink_ = sink; }
  // The target's attribute support for the restorers (null: the real one).
  void set_target_system(TargetSystem* system) { system_ = system; }
  // The drive's name for the log records of a run on the fly.
  void set_drive_name(std::string name) { drive_name_ = std::move(name); }
  // A StopToken stops once: give the driver a fresh one before running it again after a stop. Only while
  // it is not running.
  void set_stop_token(StopToken stop) {
    if (!running()) {
      stop_ = std::move(stop);
      token_spent_ = false;
    }
  }
  // Starts the worker thread. False when a run is going on or the thread cannot be started. A run on the
  // fly is refused while the driver runs (as is every kind: one run at a time).
  bool start(RecoveryKind kind, RecoverySelection selection = {});
  // The same run on the calling thread; false only when a run is going on.
  bool run(RecoveryKind kind, RecoverySelection selection = {});
  // Joins the thread (no-op without one).
  void wait();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // The Stop command: tells the current FileRestorer to stop and leaves a request the worker sees before
  // the next file. Any thread; may be called again after an earlier stop was answered.
  void request_stop();

  // After the run (or so far): the counts, how it ended, and the options with the target folder a Retry
  // of the Stop dialog may have changed and the remembered replacement character.
  RecoveryCounts counts() const;
  RecoveryEnd end() const { return end_.load(std::memory_order_acquire); }
  const RecoveryOptions& options() const { return options_; }

 private:
  enum class BrokenAnswer : uint8_t { Ask, RenameAll, SkipAll };

  void body(RecoveryKind kind, const RecoverySelection& selection);
  void run_kind(RecoveryKind kind, const RecoverySelection& selection);
  void recover_selected(const RecoverySelection& selection);
  void recover_tree(const RecoverySelection& selection);
  void recover_all();
  void recover_marked();
  void recover_on_the_fly();
  // Recovers each key; codes 1 and 2 end the loop with the interruption message.
  void recover_list(const std::vector<NodeKey>& keys, bool marked_only);
  void begin_kind(const char* trace);
  bool make_target_folder();

  bool recover_node(const NodeKey& key, bool marked_only, bool recurse = true);
  bool recover_node(const NodeSnapshot& node, bool marked_only, bool recurse);
  bool recover_folder(const NodeSnapshot& node, bool marked_only, bool recurse);
  bool recover_file(const NodeSnapshot& node);
  // Whether the run takes the node at all (marks, metafiles, volume labels).
  bool taken(const NodeSnapshot& node, bool marked_only) const;
  // The files a run of this kind is to take, for the report of those it does not reach.
  void plan_files(RecoveryKind kind, const RecoverySelection& selection);
  void plan_node(const NodeKey& key, bool marked_only, size_t depth);
  void report_file();
  // The report's outcome and message for a restorer's failure code.
  void outcome_of(uint32_t result);
  void report_unreached();
  // `shown_path` receives the full target path as soon as it is known (for the Stop dialog).
  bool copy_file(const NodeSnapshot& node, std::string& shown_path);
  // Resolves a name conflict at `full`; true when the file was written (then `full` is the final path).
  bool resolve_conflict(const NodeSnapshot& node, TargetPath& full);
  // Restores the node's data to `path`; returns the restorer's result; throws on a full disk and a stop.
  uint32_t restore_through(const NodeSnapshot& node, const TargetPath& path, uint32_t options);
  // Runs `action` and, on codes 0 and 1, shows the Stop dialog: Retry runs it again, Skip File gives
  // false, Abort throws code 2.
  bool with_stop_dialog(const std::function<std::string()>& path, uint64_t size, const std::function<bool()>& action);

  // Paths.
  std::vector<NodeKey> children_of(uint32_t folder_id) const;
  bool relative_path(const NodeSnapshot& node, TargetPath& out);
  std::optional<std::u16string> corrected_name(const NodeSnapshot& node);
  bool make_folder(const std::string& path);
  bool inside_target(const TargetPath& path);
  bool own_folder(const NodeSnapshot& node) const;
  std::string tree_path(const NodeSnapshot& node) const;

  // Stop requests.
  bool stop_pending() const;
  void spend_stop();
  // Per-file progress, 0..300.
  void file_progress(uint32_t position);

  FileTree& tree_;
  Ref<FileSystem> fs_;
  RecoveryOptions options_;
  Progress& progress_;
  Prompter& prompter_;
  StopToken stop_;
  RecoverySink* sink_ = nullptr;
  TargetSystem* system_ = nullptr;
  std::string drive_name_;

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<RecoveryEnd> end_{RecoveryEnd::Completed};

  // The view's lock: the current FileRestorer, which request_stop() tells to stop.
  mutable std::mutex restorer_mutex_;
  FileRestorer* current_ = nullptr;
  std::atomic<uint32_t> stop_requests_{0};
  uint32_t stop_seen_ = 0;
  bool token_spent_ = false;

  // Per-run state (worker thread only; counts also read by counts()).
  mutable std::mutex counts_mutex_;
  RecoveryCounts counts_;
  uint32_t base_folder_ = tree_id::kNone;
  bool include_root_ = true;
  ConflictChoice conflict_answer_ = ConflictChoice::None;
  BrokenAnswer broken_answer_ = BrokenAnswer::Ask;
  std::unordered_map<uint32_t, std::u16string> broken_cache_;
  // Folder names after sanitising: two folders of one parent whose names differ but become the same
  // target name must not merge. The later one is renamed by the conflict rule (".Id_%lu").
  struct ClaimedFolder {
    uint32_t id = 0;
    std::u16string name;  // the name as the file system gave it
  };
  std::unordered_map<std::string, ClaimedFolder> claimed_folders_;  // target path -> first folder there
  std::unordered_map<uint32_t, std::u16string> folder_names_;       // folder id -> its element name
  // Files sharing their data (equal DataId bytes: the names of one hard-linked file) are one file: the
  // first name recovered is written, every further one linked to it (a copy when the target cannot link).
  std::unordered_map<std::string, std::string> written_data_;  // DataId bytes -> the first target path
  // Links `full` to an earlier file with the node's data; true when it was linked.
  bool link_to_written(const NodeSnapshot& node, const TargetPath& full);
  std::string target_real_;       // the target folder with symbolic links resolved
  std::string last_made_folder_;  // the last folder path made for a file (made again only when it changes)
  bool on_the_fly_ = false;
  bool progress_started_ = false;
  uint32_t file_position_ = 0;
  // The file being recovered, and the files still to report (only with a sink).
  FileReport report_;
  uint64_t last_written_ = 0;
  std::string skipped_by_dialog_;  // the Stop dialog's Skip File: why it came up
  std::vector<FileReport> planned_;
  std::unordered_set<uint32_t> reported_;  // file ids reported
};

}  // namespace quorvan
