/*
 * Drives a file-recovery run: it checks and makes output folders, walks the file tree as the
 * chosen recovery kind says, and copies each file through a FileRestorer into the target folder.
 * body() runs either on the driver's own thread (start) or on the caller's (run). It resets the
 * per-run state, dispatches through run_kind, and logs and reports the counts. A file goes
 * recover_node → recover_file → copy_file → restore_through; with_stop_dialog retries failed
 * attempts, and resolve_conflict handles names that exist. Stop requests come from a counter and
 * the StopToken, checked by stop_pending. counts_ and current_ are guarded by their mutexes, and
 * tree nodes are read as snapshots under FileTreeLock.
 */
#include "recovery/recovery_driver.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "core/event_log.h"
#include "core/log_view.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/size.h"
#include "core/text.h"
#include "storage/data_manager.h"
#include "storage/reader.h"

namespace quorvan {

namespace {

constexpr uint32_t kRecover = logflag::kRecover;
constexpr uint32_t kInfo = logflag::kRecover | logflag::kInformation;
constexpr uint32_t kError = logflag::kRecover | logflag::kError;
// Debug traces carry the same flags as information events.
constexpr uint32_t kTrace = logflag::kRecover | logflag::kInformation;
constexpr uint32_t kSteps = Progress::kDefaultSteps;
// Walks up a tree never take more steps than this (a path this deep could not be created anyway).
constexpr size_t kMaxDepth = TargetPath::kMaxPathBytes / 2 + 1;
// The broken-name cache is sized from the tree's unnamed folders, within these bounds.
constexpr uint32_t kMinCache = 17;
constexpr uint32_t kMaxCache = 10000;

std::string utf8(std::u16string_view s) { return to_utf8(s); }

// A debug trace naming a node; the name is converted only in debug mode.
void trace_name(const char* fmt, const NodeSnapshot& node) {
  // Skips the UTF-16 conversion when no trace would be written.
  if (!debug_mode()) return;
  debug_trace(kTrace, fmt, utf8(node.display_name()).c_str());
}

std::string without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder here.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer, realpath allocates the result; it is released with free after the copy.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

[[noreturn]] void throw_out_of_space() {
  // The kOutOfSpace code is what makes body, recover_list and with_stop_dialog end the run as
  // Failed rather than Interrupted.
  throw CFuleBufferException(recovery_text::kNotEnoughSpace, CFuleBufferException::kOutOfSpace);
}

// A reader in front of an entry's data that tells how far the copy has got after every block. Every
// query other than the reader's own goes to the data reader, so the restorer still finds the entry's
// attribute list and extent map there.
class ProgressReader final : public Reader {
 public:
  using Callback = std::function<void(uint64_t done, int64_t size)>;

  ProgressReader(Ref<Reader> inner, Callback callback)
      : Reader(inner->drive_ptr(), false), inner_(std::move(inner)), callback_(std::move(callback)) {}

  int64_t size() const override { return inner_->size(); }

  // A copier that takes the bytes straight from the file asks here before each piece: what came
  // before `position` is done.
  bool file_slice(int64_t position, FileSlice& out) override {
    // Reports the position before delegating, so the display follows copiers that bypass raw_read.
    if (callback_) callback_(static_cast<uint64_t>(position), inner_->size());
    return inner_->file_slice(position, out);
  }

  Ref<Object> query(uint32_t code) override {
    // The wrapper answers for its own object and reader interfaces; every other query reaches the
    // data reader.
    switch (code) {
      case query_code::kObject:
      case query_code::kReaderObject:
      case query_code::kReaderInterface:
        return Reader::query(code);
      default:
        return inner_->query(code);
    }
  }

 protected:
  uint32_t raw_read(void* buffer, int64_t position, uint32_t size) override {
    // Reads through the inner reader's public read, then copies its error so callers of this
    // wrapper see the cause of a short read.
    const uint32_t got = inner_->read(buffer, position, size);
    set_last_error(inner_->last_error());
    // The callback gets the end of what was read, position + got, against the inner size.
    if (callback_) callback_(static_cast<uint64_t>(position) + got, inner_->size());
    return got;
  }
  uint32_t raw_write(const void*, int64_t, uint32_t) override {
    // The wrapper is read-only: any write is refused with access denied and nothing written.
    set_last_error(error_code::kAccessDenied);
    return 0;
  }

 private:
  Ref<Reader> inner_;
  Callback callback_;
};

}  // namespace

// ---- options ----

void RecoveryOptions::set_dialog_boxes(bool streams, bool security, bool extended_attributes, bool condense,
                                       bool metafiles) {
  // Sets or clears each group of restorer bits without touching the others in restorer_options.
  auto set = [this](uint32_t bits, bool on) {
    if (on)
      restorer_options |= bits;
    else
      restorer_options &= ~bits;
  };
  set(restore_option::kStreams, streams);
  set(restore_option::kSecurity, security);
  set(restore_option::kExtendedAttributes, extended_attributes);
  set(restore_option::kReportStart | restore_option::kReportParts, !condense);
  recover_metafiles = metafiles;
}

// ---- folders ----

bool path_within(std::string_view folder, std::string_view path) {
  // Tests whether path lies strictly below folder. Example: folder "/t/" and path "/t/a/b" give
  // base "/t" and rest "a/b", both elements plain, so true; "/t" itself, "/tx/a" and "/t/../x"
  // give false.
  const std::string base = without_trailing_slashes(folder);
  // A relative folder is never accepted as a base.
  if (base.empty() || base[0] != '/') return false;
  if (path.size() <= base.size() || path.substr(0, base.size()) != base) return false;
  std::string_view rest = path.substr(base.size());
  // With "/" as the base, the rest already starts after the slash.
  if (base != "/") {
    if (rest[0] != '/') return false;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return false;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    // Empty elements (double slashes), "." and ".." are rejected, so the path cannot climb back
    // out of the base.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<uint64_t> free_space(const std::string& folder) {
  struct statvfs st {};
  // When statvfs fails the free space is unknown, and callers skip their space check.
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  uint64_t bytes = 0;
  // An overflowing product of blocks and block size is reported as UINT64_MAX rather than
  // wrapping.
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_frsize), &bytes))
    return UINT64_MAX;
  return bytes;
}

bool create_folder_path(std::string_view text, TargetSystem* system) {
  std::string path(text);
  debug_trace(kTrace, "Create folder step 1. Path=%s", path.c_str());
  // Leading spaces are dropped before the path is checked.
  const size_t lead = path.find_first_not_of(' ');
  path.erase(0, lead == std::string::npos ? path.size() : lead);
  if (path.empty() || path.find('/') == std::string::npos) return false;
  // Only absolute paths: a relative one would depend on the process's working folder.
  if (path[0] != '/') {
    debug_trace(kTrace, "Error! Invalid name. %s", path.c_str());
    return false;
  }
  auto make = [system](const std::string& folder) {
    // Each folder is made through a FileRestorer with no options, so creation goes through the
    // chosen TargetSystem.
    FileRestorer restorer(TargetPath(folder), 0, system);
    return restorer.create_folder();
  };
  const std::string whole = without_trailing_slashes(path);
  // Nothing can be created at "/"; it only has to exist.
  if (whole == "/") {
    // The root of the name space: always a mount, it only has to be there.
    if (is_directory(whole)) return true;
    debug_trace(kTrace, "Error! Invalid mountpoint!. %s", path.c_str());
    return false;
  }
  uint32_t last = 0;
  // Makes every prefix ending before a slash. Example: "/a/b/c" makes "/a" and "/a/b" here and
  // "/a/b/c" in step 2; with "/a/b/" the loop makes both and step 2 is skipped.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;  // a run of slashes
    last = make(path.substr(0, pos));
    // Access denied and already exists are tolerated on prefixes, since existing parents may not
    // be creatable by this process; any other error ends the attempt.
    if (last == 0 || last == error_code::kAccessDenied || last == error_code::kAlreadyExists) continue;
    if (last == error_code::kDiskFull) throw_out_of_space();
    debug_trace(kTrace, "Error! %s", error_code_text(last).c_str());
    return false;
  }
  // For a path with a trailing slash the last prefix is the folder itself, so access denied there
  // is a failure.
  if (last == error_code::kAccessDenied) return false;
  debug_trace(kTrace, "Create folder step 2. Path=%s", path.c_str());
  if (path.back() != '/') {
    const uint32_t r = make(path);
    if (r == error_code::kDiskFull) throw_out_of_space();
    if (r != 0 && r != error_code::kAlreadyExists) {
      debug_trace(kTrace, "Error! %s", error_code_text(r).c_str());
      return false;
    }
  }
  // "Already exists" also comes back for a file of that name: the folder must really be there.
  if (!is_directory(whole)) {
    debug_trace(kTrace, "Error! %s", error_code_text(error_code::kPathNotFound).c_str());
    return false;
  }
  debug_trace(kTrace, "Create folder step 3. Path=%s", path.c_str());
  return true;
}

std::string path_failure_cause(std::string_view text) {
  // Returns why the path cannot be used, or an empty string when no cause is found; it only
  // inspects and never creates anything.
  const std::string path = without_trailing_slashes(std::string(text));
  if (path.empty() || path[0] != '/') return "not an absolute path";
  // Measured after trailing slashes are removed, against the system's PATH_MAX.
  if (path.size() >= PATH_MAX) return "the path is too long";
  // Down the path: the first element that is missing, not a folder or out of reach tells why.
  std::string at;
  for (size_t pos = 1; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string_view element(path.data() + pos, end - pos);
    pos = end + 1;
    if (element.empty()) continue;
    // A name longer than NAME_MAX is shown by its first 40 bytes only.
    if (element.size() > NAME_MAX) return sformat("the name %.*s... is too long", 40, element.data());
    const std::string parent = at.empty() ? "/" : at;
    at += '/';
    at += element;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      // A non-folder is a cause only in the middle of the path; a last element that is a file
      // falls through to the checks after the loop.
      if (!S_ISDIR(st.st_mode) && end != path.size()) return sformat("%s is not a folder", at.c_str());
      continue;
    }
    const int err = errno;
    // ENOTDIR means something above this element is not a folder; the last element known to exist
    // is named.
    if (err == ENOTDIR) return sformat("%s is not a folder", parent.c_str());
    if (err != ENOENT) return std::strerror(err);
    // Missing: it has to be made in its parent.
    struct statvfs vfs {};
    if (::statvfs(parent.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
      return sformat("the file system of %s is read-only", parent.c_str());
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
      return sformat("%s: %s", parent.c_str(), errno == EROFS ? "read-only file system" : std::strerror(errno));
    return {};
  }
  // Every element exists: the path itself is checked for a read-only file system and for write and
  // search access.
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
    return sformat("the file system of %s is read-only", path.c_str());
  if (::access(path.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

std::string not_valid_text(std::string_view path) {
  std::string text = sformat("Path %.*s not valid", static_cast<int>(path.size()), path.data());
  const std::string cause = path_failure_cause(path);
  if (!cause.empty()) text += ": " + cause;
  return text;
}

// ---- the Recover dialog ----

OutputFolderResult accept_output_folder(std::string_view text, RecoveryOptions& options, Prompter& prompter,
                                        const CDataManager* manager, const Drive* source, TargetSystem* system) {
  std::string folder(text);
  // An empty or relative folder is rejected without being logged.
  if (folder.empty() || folder[0] != '/') return OutputFolderResult::ErrorPath;
  // The same-disk warning is logged before the question, so it is recorded even when the Prompter
  // proceeds.
  if (manager != nullptr && source != nullptr && manager->same_physical_disk(folder, *source)) {
    const std::string warning(recovery_text::kSameDisk);
    log_event(kRecover | logflag::kWarning, "%s", warning.c_str());
    if (!prompter.proceed_on_same_disk(warning)) return OutputFolderResult::SameDiskCancelled;
  }
  // A trailing slash makes create_folder_path create the last element in its loop.
  if (folder.back() != '/') folder += '/';
  bool made = false;
  // A full disk while creating is logged and treated like any other failure to create.
  try {
    made = create_folder_path(folder, system);
  } catch (const CFuleBufferException& e) {
    log_event(kError, "%s", e.message().c_str());
  }
  if (!made) {
    log_event(kError, "%s", not_valid_text(folder).c_str());
    return OutputFolderResult::NotValid;
  }
  options.target_folder = folder;
  return OutputFolderResult::Accepted;
}

// Gives the preset of the recover-metafiles option: true for Marked; for Selected only when every
// item is a metafile or the metafiles folder (an empty selection gives false); for Tree when the
// chosen folder is one.
bool recover_metafiles_preset(const FileTree& tree, RecoveryKind kind, const RecoverySelection& selection) {
  auto metafile = [&tree](uint32_t id, bool is_folder) {
    const FileTreeNode* n = tree.find(id, is_folder);
    return n != nullptr &&
           (((n->entry.flags & entry_flag::kMetafile) != 0 && !n->is_root()) || n->is_metafiles_folder());
  };
  // The lock covers every tree lookup made by the metafile lambda below.
  FileTreeLock lock;
  switch (kind) {
    case RecoveryKind::Marked:
      return true;
    case RecoveryKind::Selected:
      return !selection.items.empty() && std::all_of(selection.items.begin(), selection.items.end(),
                                                     [&](const NodeKey& k) { return metafile(k.id, k.is_folder); });
    case RecoveryKind::Tree:
      return metafile(selection.tree_folder, true);
    default:
      return false;
  }
}

// ---- the driver ----

RecoveryDriver::RecoveryDriver(FileTree& tree, Ref<FileSystem> file_system, RecoveryOptions options, Progress& progress,
                               Prompter& prompter, StopToken stop)
    : tree_(tree),
      fs_(std::move(file_system)),
      options_(std::move(options)),
      progress_(progress),
      prompter_(prompter),
      stop_(std::move(stop)) {}

// A driver destroyed mid-run stops the worker and joins it, so the thread never outlives the
// driver.
RecoveryDriver::~RecoveryDriver() {
  if (running()) request_stop();
  wait();
}

bool RecoveryDriver::start(RecoveryKind kind, RecoverySelection selection) {
  // The exchange makes a second start fail while a run is active.
  if (running_.exchange(true, std::memory_order_acq_rel)) return false;
  // A finished earlier worker is joined before thread_ is replaced; assigning to a joinable
  // std::thread would terminate.
  if (thread_.joinable()) thread_.join();
  // Stop requests made before this run are treated as seen and do not stop it.
  stop_seen_ = stop_requests_.load(std::memory_order_acquire);
  try {
    thread_ = std::thread([this, kind, selection = std::move(selection)] {
      body(kind, selection);
      running_.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

bool RecoveryDriver::run(RecoveryKind kind, RecoverySelection selection) {
  if (running_.exchange(true, std::memory_order_acq_rel)) return false;
  stop_seen_ = stop_requests_.load(std::memory_order_acquire);
  body(kind, selection);
  running_.store(false, std::memory_order_release);
  return true;
}

void RecoveryDriver::wait() {
  // Joining from the worker itself is skipped, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RecoveryDriver::request_stop() {
  // The counter is raised first so stop_pending sees it, then the restorer in flight (if any) is
  // stopped under the mutex that restore_through uses to set it.
  stop_requests_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(restorer_mutex_);
  if (current_ != nullptr) current_->stop();
}

RecoveryCounts RecoveryDriver::counts() const {
  std::lock_guard lock(counts_mutex_);
  return counts_;
}

bool RecoveryDriver::stop_pending() const {
  // A stop is pending when the counter moved since the last spend, or when the token is set and
  // not yet spent; a set token stays set, so once spent only the counter counts.
  return stop_requests_.load(std::memory_order_acquire) != stop_seen_ || (!token_spent_ && stop_.stop_requested());
}

void RecoveryDriver::spend_stop() {
  stop_seen_ = stop_requests_.load(std::memory_order_acquire);
  // After the dialog has answered a token stop, the token is ignored and is no longer passed to
  // new restorers.
  if (stop_.stop_requested()) token_spent_ = true;
}

void RecoveryDriver::file_progress(uint32_t position) {
  if (on_the_fly_) return;  // the display counts entries then
  // Positions are clamped to the step range, and repeats are dropped so the display is moved only
  // on change.
  position = std::min(position, kSteps);
  if (position == file_position_) return;
  file_position_ = position;
  progress_.position(position);
}

// ---- the worker ----

void RecoveryDriver::body(RecoveryKind kind, const RecoverySelection& selection) {
  {
    // counts() may be read from another thread while this resets it, hence the mutex.
    std::lock_guard lock(counts_mutex_);
    counts_ = {};
  }
  end_.store(RecoveryEnd::Completed, std::memory_order_release);
  conflict_answer_ = ConflictChoice::None;
  broken_answer_ = BrokenAnswer::Ask;
  broken_cache_.clear();
  claimed_folders_.clear();
  folder_names_.clear();
  written_data_.clear();
  target_real_.clear();
  last_made_folder_.clear();
  progress_started_ = false;
  on_the_fly_ = false;
  base_folder_ = tree_id::kNone;
  include_root_ = true;
  planned_.clear();
  reported_.clear();
  // The plan is made before the run so that report_unreached can report files the run never got
  // to.
  if (sink_ != nullptr) plan_files(kind, selection);

  debug_trace(kTrace, "Recover process step 0");
  log_event(kInfo, "Recovering of selected files to %s started", options_.target_folder.c_str());
  const uint32_t unnamed = tree_.unnamed_folders();
  debug_trace(kTrace, "Folder with broken name %d", static_cast<int>(std::min<uint32_t>(unnamed, INT_MAX)));
  // Example: 5 unnamed folders reserve 17 entries, 50000 reserve 10000.
  broken_cache_.reserve(std::clamp(unnamed, kMinCache, kMaxCache));

  try {
    run_kind(kind, selection);
  } catch (const CFuleBufferException& e) {
    log_event(kError, "%s", e.message().c_str());
    // A full disk ends the run as Failed; any other CFuleBufferException (a stop or a user break)
    // ends it as Interrupted.
    end_.store(e.code() == CFuleBufferException::kOutOfSpace ? RecoveryEnd::Failed : RecoveryEnd::Interrupted,
               std::memory_order_release);
  } catch (const std::exception& e) {
    // Whatever else went wrong (memory): the run ends as if finished.
    log_event(kError, "%s", e.what());
    end_.store(RecoveryEnd::Failed, std::memory_order_release);
  }
  on_the_fly_ = false;
  // Runs after every kind of ending, so each planned file gets one report.
  report_unreached();

  const RecoveryCounts c = counts();
  if (c.files_tried > 0)
    log_event(kInfo, "%u %s of %u were successfully recovered", c.files_recovered,
              c.files_recovered == 1 ? "file" : "files", c.files_tried);
  if (c.folders_tried > 0)
    log_event(kInfo, "%u %s of %u were successfully recovered", c.folders_created,
              c.folders_created == 1 ? "folder" : "folders", c.folders_tried);
  if (c.files_linked > 0)
    log_event(kInfo, "%u of them %s written as hard links to files recovered before", c.files_linked,
              c.files_linked == 1 ? "was" : "were");
  debug_trace(kTrace, "Recover process step 99");
  debug_trace(kTrace, "Recover process step 100");
  debug_trace(kTrace, "Recover process step L 100");
  debug_trace(kTrace, "Recover process step UL 100");
  // Only a display opened by begin_kind is closed, keeping one end() per start().
  if (progress_started_) progress_.end();
  progress_started_ = false;
  if (sink_ != nullptr) sink_->finished(c, end_.load(std::memory_order_acquire));
}

void RecoveryDriver::run_kind(RecoveryKind kind, const RecoverySelection& selection) {
  switch (kind) {
    case RecoveryKind::Selected:
      recover_selected(selection);
      break;
    case RecoveryKind::Tree:
      recover_tree(selection);
      break;
    case RecoveryKind::OnTheFly:
      recover_on_the_fly();
      break;
    case RecoveryKind::All:
      recover_all();
      break;
    case RecoveryKind::Marked:
      recover_marked();
      break;
  }
}

void RecoveryDriver::begin_kind(const char* trace) {
  debug_trace(kTrace, "%s", trace);
  progress_.start(kSteps, recovery_text::kProgress);
  progress_started_ = true;
  file_position_ = 0;
}

bool RecoveryDriver::make_target_folder() {
  // The slash marks the whole path as a folder, so create_folder_path makes every element.
  if (!options_.target_folder.empty() && options_.target_folder.back() != '/') options_.target_folder += '/';
  if (!create_folder_path(options_.target_folder, system_)) {
    log_event(kError, "%s", not_valid_text(options_.target_folder).c_str());
    end_.store(RecoveryEnd::Failed, std::memory_order_release);
    return false;
  }
  return true;
}

void RecoveryDriver::recover_list(const std::vector<NodeKey>& keys, bool marked_only) {
  for (const NodeKey& key : keys) {
    try {
      recover_node(key, marked_only);
    } catch (const CFuleBufferException& e) {
      // A full disk goes up to body; an interruption ends this list only, with the run marked
      // Interrupted.
      if (e.code() == CFuleBufferException::kOutOfSpace) throw;
      log_event(kInfo, "%s", std::string(recovery_text::kInterrupted).c_str());
      end_.store(RecoveryEnd::Interrupted, std::memory_order_release);
      return;
    }
  }
}

void RecoveryDriver::recover_selected(const RecoverySelection& selection) {
  begin_kind("TreeRecover step 0");
  // Items listed in the top folder keep the root in their paths; otherwise the listed folder is
  // the base, and paths start below it.
  include_root_ = selection.list_folder == tree_id::kTop;
  base_folder_ = include_root_ ? tree_id::kNone : selection.list_folder;
  if (!make_target_folder()) return;
  recover_list(selection.items, false);
}

void RecoveryDriver::recover_tree(const RecoverySelection& selection) {
  begin_kind("TreeRecover step 0");
  if (selection.tree_folder == tree_id::kTop) {
    include_root_ = true;
    base_folder_ = tree_id::kNone;
    if (!make_target_folder()) return;
    recover_list(children_of(tree_id::kTop), false);
    return;
  }
  // The base is the folder's parent, so the chosen folder itself becomes the first element of
  // every path.
  uint32_t parent = tree_id::kNone;
  {
    FileTreeLock lock;
    const FileTreeNode* n = tree_.find_folder(selection.tree_folder);
    if (n != nullptr) parent = n->parent_id();
  }
  include_root_ = false;
  base_folder_ = parent;
  if (!make_target_folder()) return;
  recover_list({NodeKey{selection.tree_folder, true}}, false);
}

void RecoveryDriver::recover_all() {
  begin_kind("AllRecover step 0");
  include_root_ = true;
  base_folder_ = tree_id::kNone;
  if (!make_target_folder()) return;
  recover_list(children_of(tree_id::kTop), false);
}

void RecoveryDriver::recover_marked() {
  begin_kind("MarkedRecover step 0");
  include_root_ = true;
  // Collects the children that are not Unmarked (fully or partly marked) and, when asked, the
  // first folder among them.
  auto marked_children = [this](uint32_t folder, uint32_t* first_folder) {
    std::vector<NodeKey> out;
    if (first_folder != nullptr) *first_folder = tree_id::kNone;
    const std::vector<NodeKey> all = children_of(folder);
    FileTreeLock lock;
    for (const NodeKey& k : all) {
      if (tree_.mark_state(k.id, k.is_folder) == MarkState::Unmarked) continue;
      out.push_back(k);
      if (k.is_folder && first_folder != nullptr && *first_folder == tree_id::kNone) *first_folder = k.id;
    }
    return out;
  };
  // The common base of the marked nodes: down the chain of folders that hold the only marked child.
  uint32_t current = tree_id::kTop;
  size_t count = 0;
  for (size_t depth = 0; depth < kMaxDepth; ++depth) {
    uint32_t next = tree_id::kNone;
    count = marked_children(current, &next).size();
    if (count != 1 || next == tree_id::kNone) break;
    current = next;
  }
  // A single marked file, or marks spread right at the top, leave no base; paths then start at the
  // top.
  base_folder_ = count >= 2 && current != tree_id::kTop ? current : tree_id::kNone;
  if (!make_target_folder()) return;
  const uint32_t from = base_folder_ == tree_id::kNone ? tree_id::kTop : base_folder_;
  recover_list(marked_children(from, nullptr), true);
}

void RecoveryDriver::recover_on_the_fly() {
  begin_kind("RecoverOnFly step 0");
  include_root_ = true;
  base_folder_ = tree_id::kNone;
  // The drive name set by the caller is preferred over the file system's own name.
  const std::string label = drive_name_.empty() ? utf8(fs_->fs_name()) : drive_name_;
  log_event(kInfo, "Enumeration of files started for %s", label.c_str());
  // Per-file progress is off from here on; the display counts entries instead.
  on_the_fly_ = true;

  // The tree is filled anew; the file mask it kept filters the run and is applied again at the end.
  const std::shared_ptr<const CompiledFileMask> kept_mask = tree_.mask();
  const FileSystemInfo info = fs_->info();
  tree_.attach(*fs_);
  tree_.reset(info.expected_entries, info.expected_shared[0], info.expected_shared[1]);
  // At least 1, so the position below never divides by zero.
  const uint64_t expected = std::max<uint32_t>(info.expected_entries, 1);
  uint64_t added = 0;
  // No position equals UINT32_MAX, so the first entry always updates the display.
  uint32_t shown = UINT32_MAX;
  NodeSnapshot node;
  NodeSnapshot parent;
  std::shared_ptr<const CompiledFileMask> mask = options_.ignore_file_mask ? nullptr : kept_mask;
  // An empty mask filters nothing and is treated as no mask.
  if (mask && mask->empty()) mask = nullptr;
  fs_->rewind();
  for (;;) {
    if (stop_pending()) {
      log_event(kInfo, "%s", std::string(recovery_text::kInterrupted).c_str());
      end_.store(RecoveryEnd::Interrupted, std::memory_order_release);
      break;
    }
    if (!fs_->next()) break;
    tree_.add_entry(fs_->entry(), fs_->name(), fs_->data_id(), fs_->status(), &node, nullptr);
    ++added;
    const TreeTotals t = tree_.totals();
    const auto position = static_cast<uint32_t>(
        std::min<uint64_t>((static_cast<uint64_t>(t.files) + t.folders) * kSteps / expected, kSteps));
    if (position != shown) {
      shown = position;
      progress_.position(position, sformat("%lu entries found", static_cast<unsigned long>(added)));
    }
    // A node whose parent has not been listed yet: where the reader can reach the parent now, add the
    // chain of parents, so that the file lands in its folder instead of a placeholder.
    NodeSnapshot cur = node;
    // Parents are followed only from nodes whose name chain is valid, and never deeper than
    // kMaxDepth.
    for (size_t depth = 0; depth < kMaxDepth && (cur.entry.flags & entry_flag::kNameValid) != 0; ++depth) {
      bool missing = false;
      {
        FileTreeLock lock;
        const FileTreeNode* p = tree_.find_folder(cur.parent_id());
        // A parent counts as missing when it is not in the tree, or when it is only a lost
        // placeholder without a valid name and not the top.
        missing = p == nullptr || (p->is_lost() && (p->entry.flags & entry_flag::kNameValid) == 0 && !p->is_top());
      }
      // A folder that is its own parent, or a parent the reader cannot reach, ends the climb.
      if (!missing || cur.parent_id() == cur.id() || !fs_->goto_entry(cur.parent_id())) break;
      if (debug_mode()) debug_trace(kTrace, "Parse file %s. Begin", utf8(fs_->name()).c_str());
      tree_.add_entry(fs_->entry(), fs_->name(), fs_->data_id(), fs_->status(), &parent, nullptr);
      if (debug_mode()) debug_trace(kTrace, "Parsing file %s. End", utf8(parent.display_name()).c_str());
      cur = parent;
    }
    // Through the file mask in force: files that pass it. A folder cannot be judged before its
    // children have come, so with a mask it is not taken on its own; the folders of the files that pass
    // are made for them.
    if (mask && (node.is_folder() || !mask->passes(node, nullptr))) continue;
    try {
      recover_node(node, false, false);
    } catch (const CFuleBufferException& e) {
      // Ends the enumeration too; what follows the loop still runs.
      if (e.code() == CFuleBufferException::kOutOfSpace) {
        log_event(kError, "%s", e.message().c_str());
        end_.store(RecoveryEnd::Failed, std::memory_order_release);
      } else {
        log_event(kInfo, "%s", std::string(recovery_text::kInterrupted).c_str());
        end_.store(RecoveryEnd::Interrupted, std::memory_order_release);
      }
      break;
    }
  }
  const TreeTotals t = tree_.totals();
  // The expected count is set to what was really found, for later runs over this tree.
  tree_.set_expected_entries(t.files + t.folders);
  if (kept_mask) apply_file_mask(tree_, kept_mask);
  on_the_fly_ = false;
  log_event(kInfo, "Enumeration of files finished for %s", label.c_str());
}

// ---- nodes ----

std::vector<NodeKey> RecoveryDriver::children_of(uint32_t folder_id) const {
  std::vector<NodeKey> out;
  FileTreeLock lock;
  const FileTreeNode* f = tree_.find_folder(folder_id);
  if (f == nullptr || !f->children) return out;
  const FolderChildren& c = *f->children;
  const bool all = options_.ignore_file_mask;
  // Ignoring the mask takes every child that was added; otherwise only the displayed, filtered
  // ones. Folders come before files.
  const std::vector<uint32_t>& folders = all ? c.folders_added : c.folders_display;
  const std::vector<uint32_t>& files = all ? c.files_added : c.files_display;
  out.reserve(folders.size() + files.size());
  for (uint32_t id : folders) out.push_back({id, true});
  for (uint32_t id : files) out.push_back({id, false});
  return out;
}

bool RecoveryDriver::recover_node(const NodeKey& key, bool marked_only, bool recurse) {
  NodeSnapshot node;
  {
    // Only a snapshot leaves the lock: recovery calls the Progress and the Prompter, which must
    // not run while the tree lock is held.
    FileTreeLock lock;
    const FileTreeNode* n = tree_.find(key.id, key.is_folder);
    if (n == nullptr) return false;
    n->snapshot_into(node);
  }
  return recover_node(node, marked_only, recurse);
}

bool RecoveryDriver::recover_node(const NodeSnapshot& node, bool marked_only, bool recurse) {
  // An unmarked node in a marked run is left alone, and this counts as success.
  if (marked_only && tree_.mark_state(node.id(), node.is_folder()) == MarkState::Unmarked) return true;
  trace_name("Try to recover file %s", node);
  // A node that is not taken is skipped but counts as success.
  if (!taken(node, false)) return true;
  return node.is_folder() ? recover_folder(node, marked_only, recurse) : recover_file(node);
}

bool RecoveryDriver::taken(const NodeSnapshot& node, bool marked_only) const {
  if (marked_only && tree_.mark_state(node.id(), node.is_folder()) == MarkState::Unmarked) return false;
  // A file system may flag its root folder as a metafile (NTFS does); the root still holds the
  // volume's files and is never left out.
  if ((node.entry.flags & entry_flag::kMetafile) != 0 && !node.is_root() && !options_.recover_metafiles) return false;
  // A volume label names the volume; it holds no data and is no file.
  return !is_volume_label(node.entry);
}

// ---- the report ----

std::string_view file_outcome_name(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::Recovered: return "recovered";
    case FileOutcome::Incomplete: return "incomplete";
    case FileOutcome::Failed: return "failed";
    case FileOutcome::Skipped: return "skipped";
    case FileOutcome::Renamed: return "renamed";
    case FileOutcome::Linked: return "linked";
  }
  // Reached only for a value outside the enumeration.
  return "failed";
}

void RecoveryDriver::plan_files(RecoveryKind kind, const RecoverySelection& selection) {
  std::vector<NodeKey> roots;
  bool marked_only = false;
  switch (kind) {
    case RecoveryKind::Selected:
      roots = selection.items;
      break;
    case RecoveryKind::Tree:
      roots = selection.tree_folder == tree_id::kTop ? children_of(tree_id::kTop)
                                                     : std::vector<NodeKey>{{selection.tree_folder, true}};
      break;
    case RecoveryKind::All:
      roots = children_of(tree_id::kTop);
      break;
    case RecoveryKind::Marked:
      // The marked nodes below the common base are the marked nodes below the top.
      roots = children_of(tree_id::kTop);
      marked_only = true;
      break;
    case RecoveryKind::OnTheFly:
      // The files are not known before they come, so nothing is planned.
      return;  // the files are not known before they come
  }
  for (const NodeKey& key : roots) plan_node(key, marked_only, 0);
}

void RecoveryDriver::plan_node(const NodeKey& key, bool marked_only, size_t depth) {
  // The depth guard ends the recursion on trees deeper than any path that can be created.
  if (depth > kMaxDepth) return;
  NodeSnapshot node;
  {
    FileTreeLock lock;
    const FileTreeNode* n = tree_.find(key.id, key.is_folder);
    if (n == nullptr) return;
    n->snapshot_into(node);
  }
  if (!taken(node, marked_only)) return;
  if (node.is_folder()) {
    for (const NodeKey& child : children_of(node.id())) plan_node(child, marked_only, depth + 1);
    return;
  }
  FileReport r;
  r.id = node.id();
  r.source_path = tree_path(node);
  // A negative size is reported as 0.
  r.expected_size = static_cast<uint64_t>(std::max<int64_t>(node.entry.size, 0));
  // Skipped is the outcome kept by a planned file that is never reached; report_unreached only
  // adds the reason.
  r.outcome = FileOutcome::Skipped;
  planned_.push_back(std::move(r));
}

void RecoveryDriver::report_file() {
  // The insert makes each file reported once, even when it is met again.
  if (sink_ == nullptr || !reported_.insert(report_.id).second) return;
  sink_->file_done(report_);
}

void RecoveryDriver::report_unreached() {
  if (sink_ == nullptr) return;
  const RecoveryEnd end = end_.load(std::memory_order_acquire);
  // The reason given to unreached files follows the way the run ended.
  const char* why = end == RecoveryEnd::Interrupted ? "Not reached: the run was interrupted"
                    : end == RecoveryEnd::Failed    ? "Not reached: the run could not go on"
                                                    : "Not reached";
  for (FileReport& r : planned_) {
    if (reported_.contains(r.id)) continue;
    r.message = why;
    report_ = std::move(r);
    report_file();
  }
  planned_.clear();
}

bool RecoveryDriver::own_folder(const NodeSnapshot& node) const {
  // The top never gets a folder; the root gets one only when it is part of the paths.
  return !node.is_top() && !(node.is_root() && !include_root_);
}

bool RecoveryDriver::recover_folder(const NodeSnapshot& node, bool marked_only, bool recurse) {
  trace_name("Recover folder %s", node);
  {
    std::lock_guard lock(counts_mutex_);
    ++counts_.folders_tried;
  }
  const bool structure = options_.restore_folder_structure;
  const bool own = own_folder(node);
  // The folder's full path, built again for each attempt (a Retry of the Stop dialog may change the
  // target folder). Empty when it cannot be built.
  auto folder_path = [&]() -> std::string {
    TargetPath path(options_.target_folder);
    if (!relative_path(node, path) || !path_within(options_.target_folder, path.str())) return {};
    return path.str();
  };
  bool made = false;
  // Without the folder structure no folder is made, and the result is true.
  if (structure) {
    if (!own) {
      made = true;  // the target folder itself
    } else {
      made = with_stop_dialog(folder_path, 0, [&] {
        const std::string path = folder_path();
        return !path.empty() && make_folder(path + "/");
      });
    }
    if (made) {
      std::lock_guard lock(counts_mutex_);
      ++counts_.folders_created;
    }
  }
  // Children are recovered whether or not the folder could be made; their own attempts report the
  // failure.
  if (recurse)
    for (const NodeKey& child : children_of(node.id())) recover_node(child, marked_only);
  if (structure && own && made) {
    // Once more after the children: the folder gets its own times last, as writing the children changed
    // them. A folder that was already there (183) gets them too.
    with_stop_dialog(folder_path, 0, [&] {
      const std::string path = folder_path();
      if (path.empty()) return false;
      FileRestorer restorer{TargetPath(path), 0, system_};
      const uint32_t r = restorer.create_folder();
      if (r == error_code::kDiskFull) throw_out_of_space();
      // Times and attributes are applied to a folder that existed before as well as to a new one.
      if (r == 0 || r == error_code::kFileExists || r == error_code::kAlreadyExists)
        restorer.set_times_and_attributes(node.entry);
      return true;
    });
  }
  return !structure || made;
}

bool RecoveryDriver::recover_file(const NodeSnapshot& node) {
  trace_name("Recover file %s", node);
  {
    std::lock_guard lock(counts_mutex_);
    ++counts_.files_tried;
  }
  // The report is reset for each file; report_file sends it to the sink.
  report_ = FileReport{};
  skipped_by_dialog_.clear();
  report_.id = node.id();
  report_.expected_size = static_cast<uint64_t>(std::max<int64_t>(node.entry.size, 0));
  if (sink_ != nullptr) report_.source_path = tree_path(node);
  std::string shown;
  bool ok = false;
  try {
    // copy_file fills shown as it goes, so the stop dialog names the path of the current attempt.
    ok = with_stop_dialog([&] { return shown; }, node.entry.size, [&] {
      // Each attempt of the dialog loop starts from a failed report with nothing written.
      report_.outcome = FileOutcome::Failed;
      report_.message.clear();
      report_.bytes_written = 0;
      return copy_file(node, shown);
    });
  } catch (const CFuleBufferException& e) {
    // The report is sent before the exception goes up, so a file that ends the run is still
    // reported.
    report_.target_path = shown;
    report_.outcome = FileOutcome::Failed;
    report_.bytes_written = 0;  // the partial target was deleted
    report_.message = e.message();
    report_file();
    throw;
  }
  report_.target_path = shown;
  // A file skipped in the stop dialog is reported as skipped with the error that caused the
  // dialog.
  if (!ok && !skipped_by_dialog_.empty()) {
    report_.outcome = FileOutcome::Skipped;
    report_.message = skipped_by_dialog_;
  }
  // A success that left the outcome at Failed becomes Recovered; outcomes set on the way (Renamed,
  // Linked, Incomplete) are kept.
  if (ok && report_.outcome == FileOutcome::Failed) report_.outcome = FileOutcome::Recovered;
  report_file();
  if (!ok) return false;
  {
    std::lock_guard lock(counts_mutex_);
    ++counts_.files_recovered;
  }
  // A recovered file is unmarked, so a later marked run does not take it again.
  if (tree_.mark_state(node.id(), false) != MarkState::Unmarked) {
    tree_.unmark(node.id(), false);
    if (sink_ != nullptr) sink_->file_unmarked(node.id());
  }
  return true;
}

std::string RecoveryDriver::tree_path(const NodeSnapshot& node) const {
  // Folder paths come from the tree; a file's is its parent folder's path plus its shown name.
  if (node.is_folder()) return utf8(tree_.folder_path(node.id(), true));
  std::u16string folder = tree_.folder_path(node.parent_id(), true);
  if (!folder.empty()) folder += u'/';
  return utf8(folder + node.display_name());
}

bool RecoveryDriver::copy_file(const NodeSnapshot& node, std::string& shown_path) {
  trace_name("Copy data from %s", node);
  auto fail = [&](FileOutcome outcome, std::string why) {
    report_.outcome = outcome;
    report_.message = std::move(why);
    return false;
  };
  TargetPath full(options_.target_folder);
  if (options_.restore_folder_structure) {
    trace_name("Check folder structure for %s", node);
    if (!relative_path(node, full)) {
      // A broken name on the way was skipped.
      shown_path = options_.target_folder + tree_path(node);
      log_event(kError, "Path %s not valid", shown_path.c_str());
      return fail(FileOutcome::Skipped, "A broken name on its path was skipped");
    }
    shown_path = full.str();
    const std::string parent = full.parent() + "/";
    debug_trace(kTrace, "Check parent folder fo %s", parent.c_str());
    // The parent folder is made before the file is written; both must lie below the target folder.
    if (!path_within(options_.target_folder, full.str()) || !make_folder(parent)) {
      std::string text = sformat("Path %s not valid", shown_path.c_str());
      if (const std::string cause = path_failure_cause(parent); !cause.empty()) text += ": " + cause;
      log_event(kError, "%s", text.c_str());
      return fail(FileOutcome::Failed, text);
    }
  } else {
    // Without the folder structure the file goes straight into the target folder under its
    // corrected name.
    const std::optional<std::u16string> name = corrected_name(node);
    if (!name) return fail(FileOutcome::Skipped, "Its broken name was skipped");
    full.append_name(*name);
  }
  shown_path = full.str();
  // Beyond the string check, inside_target resolves links, so a link in the target cannot lead the
  // file elsewhere.
  if (!inside_target(full)) {
    log_event(kError, "Path %s not valid", shown_path.c_str());
    return fail(FileOutcome::Failed, sformat("Path %s not valid: it leads out of the target folder", shown_path.c_str()));
  }
  file_position_ = 0;
  if (!on_the_fly_) {
    // The progress text shows the file's tree path under the usual heading.
    std::string text(recovery_text::kProgress);
    text += " \n";
    text += tree_path(node);
    progress_.position(0, text);
  }

  // Data already written for another file is linked rather than copied again.
  if (link_to_written(node, full)) return true;
  // The first attempt never overwrites, so an existing file comes back as kFileExists and goes to
  // the conflict rules.
  const uint32_t options = options_.restorer_options & ~restore_option::kOverwrite;
  const uint32_t r = restore_through(node, full, options);
  bool ok = r == 0;
  if (r == error_code::kFileExists) {
    ok = resolve_conflict(node, full);
  } else {
    report_.bytes_written = last_written_;
    if (!ok) outcome_of(r);
  }
  if (!ok) return false;
  shown_path = full.str();
  // The check runs after a successful write and only lowers the outcome to Incomplete; the file
  // stays.
  if (fs_->data_overwritten(node.entry, node.data_id.bytes())) {
    // Written whole, but with what another file has put there since: not this file's content.
    report_.outcome = FileOutcome::Incomplete;
    report_.message = "The file was overwritten: its data now belongs to another file";
  }
  if (node.entry.size > 0 && !node.data_id.empty()) {
    const auto bytes = node.data_id.bytes();
    // try_emplace keeps the first path written for a DataId; later files with the same data link
    // to it.
    written_data_.try_emplace(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), full.str());
  }
  // Times are set last, after the data is written.
  FileRestorer times{full, 0, system_};
  times.set_times_and_attributes(node.entry);
  return true;
}

void RecoveryDriver::outcome_of(uint32_t result) {
  report_.outcome = result == restore_error::kIncomplete ? FileOutcome::Incomplete : FileOutcome::Failed;
  report_.message = restore_error_text(result);
  // The added sentence tells the user the partial target was removed.
  if (result == restore_error::kIncomplete && !options_.keep_incomplete) report_.message += " The part read was deleted.";
}

bool RecoveryDriver::link_to_written(const NodeSnapshot& node, const TargetPath& full) {
  // Empty files all share one DataId on some file systems (FAT: cluster 0, size 0) without being one
  // file; there is no data to share anyway.
  if (node.entry.size == 0 || node.data_id.empty()) return false;
  const auto bytes = node.data_id.bytes();
  const auto it = written_data_.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (it == written_data_.end()) return false;
  // Without a TargetSystem of its own, the driver uses the Linux one.
  TargetSystem& system = system_ != nullptr ? *system_ : linux_target_system();
  const int error = system.hard_link(it->second, full.str());
  if (error != 0) {
    // An existing name goes through the conflict rules with a copy; a target that cannot link gets one.
    if (error != EEXIST)
      log_event(kInfo, "Hard link %s to %s not possible (%s); copying", full.c_str(), it->second.c_str(),
                std::strerror(error));
    return false;
  }
  log_event(kInfo, "Linking file %s to %s", full.c_str(), it->second.c_str());
  report_.outcome = FileOutcome::Linked;
  report_.message = it->second;
  {
    std::lock_guard lock(counts_mutex_);
    ++counts_.files_linked;
  }
  // The link shares the first name's data, times and attributes.
  return true;
}

bool RecoveryDriver::resolve_conflict(const NodeSnapshot& node, TargetPath& full) {
  TargetPath candidate = full;
  // Example: "/t/a.txt" with node id 42 gives the candidate "/t/a.txt.Id_42".
  candidate.append_suffix(sformat(".Id_%lu", static_cast<unsigned long>(node.id())));
  ConflictChoice choice = conflict_answer_;
  // Only the "All" answers skip the question; a single answer is stored but the next conflict is
  // asked again.
  if (choice != ConflictChoice::OverwriteAll && choice != ConflictChoice::RenameAll &&
      choice != ConflictChoice::SkipAll) {
    const ConflictAnswer answer = prompter_.name_conflict({full.str(), candidate.str()});
    // No answer at all counts as Skip.
    choice = answer.choice == ConflictChoice::None ? ConflictChoice::Skip : answer.choice;
    if ((choice == ConflictChoice::Rename || choice == ConflictChoice::RenameAll) && !answer.new_name.empty() &&
        answer.new_name != candidate.str())
      candidate = TargetPath(answer.new_name);
    conflict_answer_ = choice;
  }
  const uint32_t options = options_.restorer_options & ~restore_option::kOverwrite;
  switch (choice) {
    case ConflictChoice::Overwrite:
    case ConflictChoice::OverwriteAll: {
      log_event(kInfo, "Overwriting file %s", full.c_str());
      // A full disk throws from here.
      const uint32_t r = restore_through(node, full, options | restore_option::kOverwrite);
      report_.bytes_written = last_written_;
      if (r != 0) outcome_of(r);
      return r == 0;
    }
    case ConflictChoice::Rename:
    case ConflictChoice::RenameAll: {
      log_event(kInfo, "Renaming file %s to %s", full.c_str(), candidate.c_str());
      // A name typed in the dialog may point anywhere: it must stay inside the target folder too.
      if (!inside_target(candidate)) {
        log_event(kError, "Path %s not valid", candidate.c_str());
        report_.message = sformat("Path %s not valid: it leads out of the target folder", candidate.c_str());
        return false;
      }
      uint32_t r = restore_through(node, candidate, options);
      TargetPath attempt = candidate;
      // When the candidate exists too, "99", then "98", down to "1", are appended to it until a
      // name is free.
      for (int counter = 99; r == error_code::kFileExists && counter >= 1; --counter) {
        attempt = candidate;
        attempt.append_suffix(std::to_string(counter));
        r = restore_through(node, attempt, options);
      }
      // The restorer leaves conflicts to us; once every name is taken the file has failed.
      if (r == error_code::kFileExists)
        log_event(kError, "Restoring file %s failed. %s", attempt.c_str(), restore_error_text(r).c_str());
      report_.bytes_written = last_written_;
      if (r != 0) {
        outcome_of(r);
        return false;
      }
      report_.outcome = FileOutcome::Renamed;
      report_.message = sformat("A file %s existed", full.c_str());
      // The caller gets the name actually written, which is used for times and links.
      full = attempt;
      return true;
    }
    default:
      log_event(kRecover, "Skipping file %s", full.c_str());
      report_.outcome = FileOutcome::Skipped;
      report_.message = sformat("A file %s exists", full.c_str());
      return false;
  }
}

uint32_t RecoveryDriver::restore_through(const NodeSnapshot& node, const TargetPath& path, uint32_t options) {
  // A pending stop ends the file before anything is created, and the run is ended as Interrupted.
  if (stop_pending()) throw CFuleBufferException(recovery_text::kUserBreak, CFuleBufferException::kInterrupted);
  file_progress(0);
  debug_trace(kTrace, "Create recovere for %s", path.c_str());
  FileRestorer restorer(path, options, system_);
  // The token goes to the restorer only while it is not spent; a spent token would stop every new
  // file at once.
  if (!token_spent_) restorer.set_stop_token(stop_);
  // Makes the restorer reachable from request_stop for the duration of this call, and clears it on
  // every exit, exceptions included.
  struct Current {
    RecoveryDriver& d;
    Current(RecoveryDriver& driver, FileRestorer* r) : d(driver) {
      std::lock_guard lock(d.restorer_mutex_);
      d.current_ = r;
    }
    ~Current() {
      std::lock_guard lock(d.restorer_mutex_);
      d.current_ = nullptr;
    }
  } current(*this, &restorer);
  // A stop asked for between the check above and the restorer becoming current.
  if (stop_requests_.load(std::memory_order_acquire) != stop_seen_) restorer.stop();

  Ref<Reader> data = fs_->open_entry_data(node.entry, node.data_id);
  if (data)
    data = make_ref<ProgressReader>(std::move(data), [this](uint64_t done, int64_t size) {
      if (size > 0)
        file_progress(static_cast<uint32_t>(std::min<uint64_t>(done, static_cast<uint64_t>(size)) * kSteps /
                                            static_cast<uint64_t>(size)));
    });
  const uint64_t total = restorer.open(std::move(data));

  const std::string folder = path.parent();
  // The free-space check runs once the restorer knows the total; an unknown free space lets the
  // copy go ahead.
  if (const std::optional<uint64_t> free = free_space(folder); free && *free < total) {
    FreeSpaceQuestion q;
    q.path = path.str();
    q.file_size = total;
    q.free_space = *free;
    q.text = sformat(
        "Error recovering file %s.\nInsufficient disk space! ( File size - %s, free space on the disk - %s).\n"
        "Click Cancel to abort or OK to proceed anyway.",
        path.c_str(), format_size(static_cast<int64_t>(std::min<uint64_t>(total, INT64_MAX))).c_str(),
        format_size(static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX))).c_str());
    // Cancel throws the out-of-space error, and the stop dialog then offers Retry, Skip File and
    // Abort.
    if (!prompter_.proceed_with_low_space(q)) throw_out_of_space();
  }

  const uint32_t r = restorer.restore();
  debug_trace(kTrace, "Recoverer ret code %u", r);
  // The count is taken before a possible deletion; it is reset to 0 when the partial target goes.
  last_written_ = restorer.written();
  // What could be read stays, unless only whole files are wanted. It never holds more than was read.
  if (r == restore_error::kIncomplete && !options_.keep_incomplete) {
    restorer.delete_target();
    last_written_ = 0;
  }
  file_progress(kSteps);
  // A partial file from a full disk is deleted before the error goes up.
  if (r == error_code::kDiskFull) {
    restorer.delete_target();
    throw_out_of_space();
  }
  // A stopped restore also loses its partial target, and the error passes through the stop dialog.
  if (r == restore_error::kStopped) {
    restorer.delete_target();
    throw CFuleBufferException(recovery_text::kInterrupted, CFuleBufferException::kInterrupted);
  }
  // The warning is logged after a finished attempt for nodes flagged as having unread data.
  if ((node.display_flags & display_flag::kUnreadData) != 0)
    log_event(kRecover | logflag::kWarning, "%s", format_message(msg::m49710, path.c_str()).c_str());
  return r;
}

bool RecoveryDriver::with_stop_dialog(const std::function<std::string()>& path, uint64_t size,
                                      const std::function<bool()>& action) {
  // Repeats the action until it succeeds, the user skips the file, or an exception ends the run.
  for (;;) {
    try {
      return action();
    } catch (const CFuleBufferException& e) {
      // A user break from a nested dialog passes through, so the user is not asked again.
      if (e.code() == CFuleBufferException::kUserBreak) throw;
      log_event(kInfo, "%s", e.message().c_str());
      // The dialog answers the stop request: it is spent whatever the answer.
      spend_stop();
      StopDialogQuestion q;
      q.message = e.message();
      q.output_folder = options_.target_folder;
      q.file_path = path();
      q.file_size = size;
      const StopDialogAnswer answer = prompter_.stop_dialog(q);
      switch (answer.choice) {
        case StopDialogChoice::Retry: {
          // A Retry folder that cannot be made is logged, and the old target folder stays.
          std::string folder = answer.output_folder;
          if (folder.empty() || folder.back() != '/') folder += '/';
          bool made = false;
          try {
            made = create_folder_path(folder, system_);
          } catch (const CFuleBufferException&) {
            made = false;
          }
          if (made) {
            options_.target_folder = folder;
            // The cached real path and last made folder belong to the old target and are dropped.
            target_real_.clear();
            last_made_folder_.clear();
          } else {
            log_event(kError, "%s", not_valid_text(folder).c_str());
          }
          // Stop requests made while the dialog was open are treated as answered too.
          spend_stop();
          continue;
        }
        case StopDialogChoice::SkipFile:
          skipped_by_dialog_ = e.message();
          return false;
        case StopDialogChoice::Abort:
        default:
          // A full disk stays the reason the run ends: nobody broke it off.
          if (e.code() == CFuleBufferException::kOutOfSpace) throw;
          throw CFuleBufferException(recovery_text::kUserBreak, CFuleBufferException::kUserBreak);
      }
    }
  }
}

// ---- paths ----

bool RecoveryDriver::relative_path(const NodeSnapshot& node, TargetPath& out) {
  trace_name(node.is_folder() ? "Get path for folder %s" : "Get path for file %s", node);
  // The node and its parents up to the base, nearest first.
  std::vector<NodeSnapshot> chain{node};
  {
    FileTreeLock lock;
    uint32_t flags = node.entry.flags;
    uint32_t parent_id = node.parent_id();
    uint32_t id = node.id();
    // The walk follows parents only while the element just added has a valid name chain.
    for (size_t depth = 0; (flags & entry_flag::kNameValid) != 0 && depth < kMaxDepth; ++depth) {
      const FileTreeNode* p = tree_.find_folder(parent_id);
      // A missing parent, the top or a self-parent ends the chain.
      if (p == nullptr || p->is_top() || p->id() == id) break;
      if (base_folder_ != tree_id::kNone && p->id() == base_folder_) break;
      // Without include_root_ the root is not part of the path.
      if (p->is_root() && !include_root_) break;
      chain.push_back(p->snapshot());
      flags = p->entry.flags;
      parent_id = p->parent_id();
      id = p->id();
    }
  }
  for (size_t i = 1; i < chain.size(); ++i) trace_name("Parent folder %s", chain[i]);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->is_folder()) {
      // A folder named once keeps that name, renames included, for every file below it.
      if (auto known = folder_names_.find(it->id()); known != folder_names_.end()) {
        out.append_name(known->second);
        continue;
      }
    }
    std::optional<std::u16string> name = corrected_name(*it);
    if (!name) return false;
    if (it->is_folder()) {
      // Names that differ on the disk but not on the target ("." and "/" both become "$") go through the
      // conflict rule instead of merging two folders into one.
      const std::string key = out.str() + "/" + TargetPath::safe_name(*name);
      const auto [claimed, first] = claimed_folders_.try_emplace(key, ClaimedFolder{it->id(), *name});
      // Example: a second folder, id 7, that maps to the same key under a different disk name
      // becomes "name.Id_7"; the same name under another id shares the folder.
      if (!first && claimed->second.id != it->id() && claimed->second.name != *name) {
        std::u16string renamed = *name;
        for (const char c : sformat(".Id_%lu", static_cast<unsigned long>(it->id()))) renamed.push_back(static_cast<char16_t>(c));
        log_event(kInfo, "Renaming file %s to %s", (out.str() + "/" + TargetPath::safe_name(*name)).c_str(),
                  (out.str() + "/" + TargetPath::safe_name(renamed)).c_str());
        name = std::move(renamed);
      }
      folder_names_.emplace(it->id(), *name);
    }
    out.append_name(*name);
  }
  return true;
}

std::optional<std::u16string> RecoveryDriver::corrected_name(const NodeSnapshot& node) {
  // A name is broken when characters of it were lost (NULs under flag 0x4). The root's " Root" is a name
  // of our own, also when the file system gave the root none.
  if ((node.entry.flags & entry_flag::kFirstCharLost) == 0 || node.is_root() ||
      node.name.find(u'\0') == std::u16string::npos)
    return node.display_name();
  if (node.is_folder())
    if (auto it = broken_cache_.find(node.id()); it != broken_cache_.end()) return it->second;
  auto replaced = [&](char16_t replacement) {
    std::u16string name = node.name;
    std::replace(name.begin(), name.end(), u'\0', replacement);
    return name;
  };
  std::optional<std::u16string> result;
  switch (broken_answer_) {
    case BrokenAnswer::RenameAll:
      result = replaced(options_.replacement);
      break;
    case BrokenAnswer::SkipAll:
      return std::nullopt;
    case BrokenAnswer::Ask: {
      BrokenNameQuestion q;
      q.name = replaced(options_.replacement);
      q.replacement = options_.replacement;
      q.edit_broken_symbols_only = options_.edit_broken_symbols_only;
      q.change_all_invalid = options_.change_all_invalid;
      const BrokenNameAnswer a = prompter_.broken_name(q);
      // The dialog's settings are kept in the options and offered again with the next question.
      options_.replacement = a.replacement;
      options_.edit_broken_symbols_only = a.edit_broken_symbols_only;
      options_.change_all_invalid = a.change_all_invalid;
      switch (a.choice) {
        case BrokenNameChoice::RenameAll:
          broken_answer_ = BrokenAnswer::RenameAll;
          [[fallthrough]];
        case BrokenNameChoice::Rename:
          result = a.new_name;
          break;
        case BrokenNameChoice::SkipAll:
          broken_answer_ = BrokenAnswer::SkipAll;
          return std::nullopt;
        case BrokenNameChoice::Skip:
          return std::nullopt;
      }
      break;
    }
  }
  // Only folders with a name are cached; a skipped folder is asked again.
  if (result && node.is_folder()) broken_cache_.emplace(node.id(), *result);
  return result;
}

bool RecoveryDriver::make_folder(const std::string& path) {
  // Consecutive files in one folder do not make it again.
  if (path == last_made_folder_) return true;
  const std::string folder = without_trailing_slashes(path);
  const std::string target = without_trailing_slashes(options_.target_folder);
  if (folder != target) {
    if (!path_within(target, folder)) return false;
    // Below the target folder every element must be a real folder or not there yet: a symbolic link
    // (left by an earlier run or anything else) could lead the new folders out of the target.
    for (size_t pos = target == "/" ? 1 : target.size() + 1; pos <= folder.size();) {
      size_t end = folder.find('/', pos);
      if (end == std::string::npos) end = folder.size();
      struct stat st {};
      if (::lstat(folder.substr(0, end).c_str(), &st) != 0) {
        if (errno == ENOENT) break;
        return false;
      }
      if (!S_ISDIR(st.st_mode)) return false;
      pos = end + 1;
    }
  }
  if (!create_folder_path(path, system_)) return false;
  last_made_folder_ = path;
  return true;
}

bool RecoveryDriver::inside_target(const TargetPath& path) {
  if (!path_within(options_.target_folder, path.str())) return false;
  // The target's real path is resolved once and reused until a Retry changes the target folder.
  if (target_real_.empty()) {
    const std::optional<std::string> real = real_path(options_.target_folder);
    if (!real) return false;
    target_real_ = *real;
  }
  const std::optional<std::string> parent = real_path(path.parent());
  // The parent's real path must be the target's or lie below it, so links in either are resolved
  // before the comparison.
  return parent && (*parent == target_real_ || path_within(target_real_, *parent));
}

}  // namespace quorvan
