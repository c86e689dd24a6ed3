/*
 * Fills a `FileTree` from a `FileSystem`'s enumeration, either on a thread of its own (`start`) or
 * on the caller's thread (`run`); both go through `body()`. A `folder_id` of `tree_id::kNone`
 * means a whole enumeration that empties and refills the tree. Any other id rescans that folder
 * between `prepare_rescan` and `finish_rescan`. `running_` is raised before `body` runs and
 * cleared at its end, just before the sink's `finished` call. `stop_` is checked once per entry,
 * and the destructor requests a stop and joins.
 */
#include "recovery/enumeration_worker.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/text.h"

namespace quorvan {

EnumerationWorker::EnumerationWorker(FileTree& tree, Ref<FileSystem> file_system, std::string drive_name,
                                     Progress& progress, EnumerationSink* sink, StopToken stop)
    : tree_(tree),
      fs_(std::move(file_system)),
      drive_name_(std::move(drive_name)),
      progress_(progress),
      sink_(sink),
      stop_(std::move(stop)) {}

EnumerationWorker::~EnumerationWorker() {
  if (thread_.joinable()) {
    stop_.request_stop();
    thread_.join();
  }
}

bool EnumerationWorker::start(uint32_t folder_id) {
  if (running()) return false;
  // A thread left from an earlier run must be joined before `thread_` is reassigned; assigning to
  // a joinable `std::thread` terminates the program.
  if (thread_.joinable()) thread_.join();
  // A whole enumeration replaces the tree: empty it before the thread runs, so that the views show an
  // empty tree at once. A rescan keeps it.
  if (folder_id == tree_id::kNone && fs_) tree_.attach(*fs_);
  // Raised before the thread exists, so `running()` is already true when `start` returns. It is
  // lowered again if thread creation throws.
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this, folder_id] { body(folder_id); });
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

// The same steps as `start`, run synchronously on the caller's thread.
bool EnumerationWorker::run(uint32_t folder_id) {
  if (running()) return false;
  if (thread_.joinable()) thread_.join();
  if (folder_id == tree_id::kNone && fs_) tree_.attach(*fs_);
  running_.store(true, std::memory_order_release);
  body(folder_id);
  return true;
}

void EnumerationWorker::wait() {
  if (thread_.joinable()) thread_.join();
}

void EnumerationWorker::body(uint32_t folder_id) {
  const bool rescan = folder_id != tree_id::kNone;
  added_.store(0, std::memory_order_relaxed);
  enumerated_.store(false, std::memory_order_relaxed);
  bool progress_started = false;
  // Log lines name the folder's path for a rescan, the drive otherwise.
  std::string label = rescan ? to_utf8(tree_.folder_path(folder_id, true)) : drive_name_;

  try {
    FileSystem* fs = fs_.get();
    if (fs != nullptr) {
      if (rescan)
        log_event(logflag::kInformation, "Rescan folder %s started", label.c_str());
      else
        log_event(logflag::kInformation, "Enumeration of files started for %s", label.c_str());
      progress_.start(Progress::kDefaultSteps, "0 Files Found");
      progress_started = true;

      // `ready` is false when `prepare_rescan` refuses the folder. Nothing is enumerated then, but
      // the closing steps below still run.
      bool ready = true;
      if (!rescan) {
        const FileSystemInfo& info = fs->info();
        tree_.attach(info.root_id);
        tree_.reset(info.expected_entries, info.expected_shared[0], info.expected_shared[1]);
        fs->rewind();
      } else {
        ready = tree_.prepare_rescan(*fs, folder_id);
      }

      if (ready) {
        enumerated_.store(true, std::memory_order_relaxed);
        // At least 1, so the division never divides by zero. With 200 expected, 50 entries give
        // `pos = 50 * kDefaultSteps / 200`, a quarter of the steps; counts past the expected
        // number clamp to `kDefaultSteps`.
        const uint64_t expected = std::max<uint32_t>(tree_.expected_entries(), 1);
        uint32_t shown = 0;
        bool expanded = false;
        NodeSnapshot node;
        NodeSnapshot parent;
        uint32_t added = 0;
        while (!stop_.stop_requested() && fs->next()) {
          const bool made_parent =
              tree_.add_entry(fs->entry(), fs->name(), fs->data_id(), fs->status(), &node, &parent);
          added_.store(++added, std::memory_order_relaxed);

          const TreeTotals totals = tree_.totals();
          const uint64_t count = static_cast<uint64_t>(totals.files) + totals.folders;
          const uint32_t pos = static_cast<uint32_t>(
              std::min<uint64_t>(count * Progress::kDefaultSteps / expected, Progress::kDefaultSteps));
          // Progress and totals are pushed only when the step changes, not on every entry.
          if (pos != shown) {
            shown = pos;
            progress_.position(pos, sformat("%lu entries found", static_cast<unsigned long>(added)));
            if (sink_ != nullptr) sink_->totals_changed(totals, tree_.marked_totals());
          }
          const bool folder = node.is_folder();
          // The sink hears only of folders and of parents the tree had to create. `expand_top` is
          // called once, before the first of these.
          if (sink_ != nullptr && (folder || made_parent)) {
            if (!expanded) {
              expanded = true;
              sink_->expand_top();
            }
            sink_->node_added(folder ? &node : nullptr, made_parent ? &parent : nullptr);
          }
        }
        if (rescan) tree_.finish_rescan(folder_id);
      }
    }
  } catch (const std::exception& e) {
    // A failure ends the run as if it had finished; what was added stays.
    log_event(logflag::kError, "%s", e.what());
  }

  // These closing steps run after a normal end, a stop or a caught exception alike.
  if (rescan)
    log_event(logflag::kInformation, "Rescan folder %s finished", label.c_str());
  else
    log_event(logflag::kInformation, "Enumeration of files finished for %s", label.c_str());
  const TreeTotals totals = tree_.totals();
  // The expected count becomes the real one, so the next run's progress scales to it.
  tree_.set_expected_entries(totals.files + totals.folders);
  if (progress_started) progress_.end();
  if (sink_ != nullptr) {
    sink_->expand_top();
    sink_->totals_changed(totals, tree_.marked_totals());
  }
  // Lowered before `finished`, so the sink already sees `running()` false when it is told.
  running_.store(false, std::memory_order_release);
  if (sink_ != nullptr) sink_->finished(folder_id);
}

}  // namespace quorvan
