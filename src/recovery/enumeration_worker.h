// The enumeration worker: drains a FileSystem's entries into a FileTree on a thread of its own, either
// the whole file system or, for "Rescan Folder", one folder.
//
//   EnumerationSink    what a front end hears from the worker (stored folders, totals, expand, finish).
//   EnumerationWorker  one run: start() spawns the thread, request_stop() / the StopToken ends the loop
//                      after the current entry, wait() joins. run() does the same work on the caller's
//                      thread (the command line and tests).
//
// Log records: "Enumeration of files started for %s" / "... finished for %s" with the drive's name, or
// "Rescan folder %s started" / "... finished" with the folder path (Information). Progress: start with
// 300 steps and "0 Files Found", then "%lu entries found" whenever the 300-step position changes.
//
// Thread rules.
// - start(), request_stop(), wait() and running() are called from one controlling thread (the UI
//   thread); request_stop() and the StopToken may also be used from any thread.
// - The worker is the only user of the FileSystem's enumeration while it runs; the caller does not touch
//   the FileSystem's enumeration until wait() returned.
// - The sink and the Progress are called on the worker thread, never while the tree lock is held; a
//   front end marshals to its UI thread itself (and should coalesce: node_added comes per folder).
// - The tree may be read by other threads meanwhile under FileTreeLock (every add_entry takes it).
//
// Lifetime rules. The tree, the Progress and the sink must outlive the run; the worker holds its own
// reference to the FileSystem. The destructor requests a stop and joins.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "fs/file_system.h"
#include "recovery/file_tree.h"
#include "recovery/progress.h"
#include "storage/object.h"

namespace quorvan {

class EnumerationSink {
 public:
  virtual ~EnumerationSink() = default;
  // A folder node was stored (files are not handed over: the file list reads the tree). `created_parent`
  // is the placeholder parent made for it or for a file, or null. Copies: keep them as long as needed.
  virtual void node_added(const NodeSnapshot* folder, const NodeSnapshot* created_parent) {
    (void)folder;
    (void)created_parent;
  }
  // The first folder or placeholder arrived, and again at the end: expand the top item.
  virtual void expand_top() {}
  // The totals changed (with each new progress position and at the end).
  virtual void totals_changed(const TreeTotals& totals, const TreeTotals& marked) {
    (void)totals;
    (void)marked;
  }
  // The run ended (finished, stopped or failed); `folder_id` is what it was started with. The front
  // end re-selects the folder it showed before.
  virtual void finished(uint32_t folder_id) { (void)folder_id; }
};

class EnumerationWorker {
 public:
  // `drive_name` (UTF-8) is used in the log records of a whole enumeration.
  EnumerationWorker(FileTree& tree, Ref<FileSystem> file_system, std::string drive_name, Progress& progress,
                    EnumerationSink* sink = nullptr, StopToken stop = StopToken());
  ~EnumerationWorker();
  EnumerationWorker(const EnumerationWorker&) = delete;
  EnumerationWorker& operator=(const EnumerationWorker&) = delete;

  // Starts the thread for `folder_id`: tree_id::kNone for the whole file system (the tree is attached to
  // the file system and emptied first), a folder id for a rescan (the tree is kept). False when a run
  // is going on or the thread cannot be started.
  bool start(uint32_t folder_id = tree_id::kNone);
  // The same run on the calling thread. Returns false only when a run is going on.
  bool run(uint32_t folder_id = tree_id::kNone);

  // Ends the loop after the current entry; the run then finishes normally and keeps what it added.
  void request_stop() { stop_.request_stop(); }
  const StopToken& stop_token() const { return stop_; }
  // A token only ever stops once: give the worker a fresh one before running it again after a stop.
  // Only while it is not running.
  void set_stop_token(StopToken stop) {
    if (!running()) stop_ = std::move(stop);
  }
  // Joins the thread (no-op without one).
  void wait();
  // True from start() until the run has finished.
  bool running() const { return running_.load(std::memory_order_acquire); }

  // Entries added by the last run (or so far).
  uint32_t entries_added() const { return added_.load(std::memory_order_relaxed); }
  // False when the last run could not enumerate (no file system, or a rescan the reader cannot do).
  bool enumerated() const { return enumerated_.load(std::memory_order_relaxed); }

 private:
  void body(uint32_t folder_id);

  FileTree& tree_;
  Ref<FileSystem> fs_;
  std::string drive_name_;
  Progress& progress_;
  EnumerationSink* sink_;
  StopToken stop_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<uint32_t> added_{0};
  std::atomic<bool> enumerated_{false};
};

}  // namespace quorvan
