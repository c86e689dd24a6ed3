// The data manager: owns the drive tree, fills it through the platform's enumerator, keeps the list of
// drives the user interface shows, answers whether a path lies on the same physical disk as a drive,
// and writes the drive information into log-file headers.
//
// Thread rules.
// - The manager's lock (`lock()`, a recursive mutex with an entry counter) guards the tree reference and
//   the drive list. Workers that add drives or look them up by index take it for the whole sequence; the
//   drive tree's own operations are safe without it (storage/drive_tree.h).
// - Enumeration and `rebuild_list` run on the user-interface thread (they take the lock themselves).
// - Traces are posted while the lock is held (rebuild, enumeration), so the lock comes BEFORE the event
//   log's dispatcher and the log view in the lock order. The drive dump is called by a log view while it
//   holds the dispatcher and its own lock, so it must not wait for the manager's lock: it reads the
//   current tree through a small lock of its own (never held while posting) and each drive through the
//   tree's lock (likewise never held while posting). The dump may therefore run beside an enumeration;
//   it shows the tree that was current when it started.
//
// Lifetime rules. The manager holds one reference to the current tree; `enumerate` replaces it (the old
// tree is released, its nodes live on while others reference them). A manager that registered the drive
// dump with `LogView::set_drive_dump` clears it again in its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_view.h"
#include "storage/drive.h"
#include "storage/drive_tree.h"

namespace quorvan {

// Fills a new, empty tree with the drives of this machine (the Linux enumeration lives in storage/os/).
// Called on the user-interface thread under the data manager's lock.
class DriveEnumerator {
 public:
  virtual ~DriveEnumerator() = default;
  virtual void enumerate(DriveTree& tree) = 0;
};

// The re-entrant lock of the data manager: a recursive mutex that counts how deep the owner has entered.
class DataManagerLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // How many times the owning thread has entered (0 when free). Meaningful to the owner only.
  uint32_t entries() const { return entries_.load(std::memory_order_relaxed); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<uint32_t> entries_{0};
};

// One drive of the user-interface list.
struct DriveListEntry {
  uint32_t index = 0;
  std::string name;                              // UTF-8 display name
  uint32_t type_code = 0;                        // item 2 of 'BASE'
  bool virtual_partition = false;                // holds (3,'CUST')
  std::optional<std::vector<uint32_t>> parents;  // nullopt: not placed ('DRVA' 16 absent)
  std::vector<uint32_t> children;
  std::vector<uint32_t> equals;
};

// The user-interface list: every drive once in `entries`, and the three groups as indices into it.
// Drives with exactly one parent are in no group: they are shown under their parent.
struct DriveList {
  std::vector<DriveListEntry> entries;
  std::vector<size_t> top_level;     // 'DRVA' 16 present and empty
  std::vector<size_t> combinations;  // two or more parents (volume sets, mirrors, stripe sets, RAID5)
  std::vector<size_t> unplaced;      // 'DRVA' 16 absent

  const DriveListEntry* find(uint32_t index) const;
};

// The drive tree as the drive view shows it.
struct DriveViewNode {
  uint32_t index = 0;
  std::string name;
  bool virtual_partition = false;       // holds (3,'CUST')
  std::vector<DriveViewNode> children;  // child drives with fewer than two parents
  std::vector<uint32_t> equals;         // indices of equal drives
};

struct DriveViewGroup {
  uint32_t name_id = 0;  // 32788 "My Computer", 40521 "Image Files", 61207 "Volume sets and RAIDs", 41011 "Unknown"
  std::string name;
  std::vector<DriveViewNode> drives;
};

// The four groups, always in the order My Computer, Image Files, Volume sets and RAIDs, Unknown (a group
// may be empty). Top-level drives of class 1 (OS File) go to Image Files, the others to My Computer; a
// virtual partition's children with fewer than two parents are lifted to the top level beside it;
// combinations go to Volume sets and RAIDs; unplaced drives to Unknown. Relations that loop are cut.
// Traced in debug mode.
std::vector<DriveViewGroup> build_drive_view(const DriveList& list);
// The ids of the drive view's columns: "Device/Disk", "FS", "Start", "Size".
inline constexpr uint32_t kDriveViewColumns[4] = {40384, 40386, 40388, 40389};

// Writes a drive's property list as text through the event log with the given flags and an indentation
// of 0. False when the drive has no property list.
using PropertyDumper = std::function<bool(Drive& drive, uint32_t flags)>;

class CDataManager {
 public:
  // The enumerator may be null (nothing is found; tests).
  explicit CDataManager(std::unique_ptr<DriveEnumerator> enumerator = nullptr);
  ~CDataManager();
  CDataManager(const CDataManager&) = delete;
  CDataManager& operator=(const CDataManager&) = delete;

  DataManagerLock& lock() { return lock_; }

  // Replaces the tree with a new one filled by the enumerator, then rebuilds the list. Traced in debug
  // mode ("Enumeration of drives started" / "finished").
  void enumerate();
  // The current tree (an empty one before the first enumeration).
  Ref<DriveTree> tree() const;
  // The name of the list's root, "My Computer".
  static std::string root_name();

  // Rebuilds the user-interface list from the tree (debug lines with flags 0x102).
  void rebuild_list();
  // A copy of the list as last rebuilt.
  DriveList list() const;
  // The drive view of the current list (under the lock).
  std::vector<DriveViewGroup> build_view() const;

  // Opens a file as an image drive (storage/path_reader.h) and places it in the tree with the partitions
  // of its own partition table (storage/disk_partitions.h; not in safe mode); rebuilds the list. `unique`
  // adds flag 0x800 so that the same image is not placed twice. Returns the index, or -1.
  int32_t add_image_file(std::string_view path, bool unique = true);

  // Whether `path` lies on the same physical disk as `drive`. Image files (class 1) never are; a path or
  // drive whose disk cannot be found is not.
  bool same_physical_disk(const std::string& path, const Drive& drive) const;
  // The same for the drive at an index of the current tree.
  bool same_physical_disk(const std::string& path, int32_t index) const;

  // Posts "\n\t\tDrive Id=%d\n\n" for each drive with `flags`, then the drive's properties; a drive
  // without a property list gets the debug trace "Error getting properties for %s".
  void dump_drive_information(uint32_t flags);
  // Makes this manager the one that writes the drive information into log-file headers.
  void register_drive_dump();
  // Replaces the writer of a drive's properties (tests). The default builds the drive's property list
  // (storage/properties.h) and dumps it with an indentation of 0.
  void set_property_dumper(PropertyDumper dumper);

 private:
  std::unique_ptr<DriveEnumerator> enumerator_;
  mutable DataManagerLock lock_;
  mutable std::mutex tree_mutex_;  // guards the tree_ pointer only; never held while posting
  Ref<DriveTree> tree_;            // written under lock_ and tree_mutex_
  DriveList list_;                 // guarded by lock_
  PropertyDumper dumper_;          // guarded by tree_mutex_
  bool dump_registered_ = false;
};

}  // namespace quorvan
