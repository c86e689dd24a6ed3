#include "storage/data_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "storage/disk_partitions.h"
#include "storage/path_reader.h"
#include "storage/properties.h"
#include "storage/whole_disk.h"

namespace quorvan {

namespace {

constexpr uint32_t kTraceFlags = logflag::kInformation;  // debug_trace adds the Debug Mode bit: 0x102

// Relations deeper than this are not shown (a sound tree is a few levels deep; a looping one is cut).
constexpr int kMaxViewDepth = 32;

bool default_property_dump(Drive& drive, uint32_t flags) {
  Ref<PropertyList> list = build_properties(drive);
  if (!list) return false;
  dump_properties(*list, flags, 0);
  return true;
}

std::string index_list(const char* label, const std::vector<uint32_t>& indices) {
  std::string out;
  if (indices.empty()) return out;
  out += label;
  for (uint32_t i : indices) out += sformat("%u, ", i);
  return out;
}

// The whole disks behind a drive: its path is a device node, or a folder (a mount point).
std::set<std::string> drive_disks(const Drive& drive) {
  const std::string path = drive.path();
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISBLK(st.st_mode)) return whole_disks_of_node(path);
  if (S_ISDIR(st.st_mode)) return whole_disks_of_path(path);
  return {};
}

// The nearest part of a path that exists (a log file may not have been created yet).
std::string existing_part(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p(path);
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    fs::path up = p.parent_path();
    if (up == p) break;
    p = std::move(up);
  }
  return p.string();
}

// ---- the drive view ----

class ViewBuilder {
 public:
  explicit ViewBuilder(const DriveList& list) : list_(list) {}

  DriveViewNode make(const DriveListEntry& e, int depth) {
    DriveViewNode node{e.index, e.name, e.virtual_partition, {}, e.equals};
    on_path_.insert(e.index);
    trace_equals(e);
    if (!e.virtual_partition && depth < kMaxViewDepth) {
      for (uint32_t c : e.children) {
        const DriveListEntry* child = list_.find(c);
        if (child == nullptr || on_path_.count(c) != 0 || shown_elsewhere(*child)) continue;
        node.children.push_back(make(*child, depth + 1));
      }
    }
    on_path_.erase(e.index);
    return node;
  }

  // A virtual partition's children with fewer than two parents, lifted to the top level.
  void lift_children(const DriveListEntry& e, std::vector<DriveViewNode>& group) {
    debug_trace(kTraceFlags, "Drive %s is virtual partition", e.name.c_str());
    debug_trace(kTraceFlags, "Drive %s contains %i childs", e.name.c_str(), static_cast<int>(e.children.size()));
    on_path_.insert(e.index);
    for (uint32_t c : e.children) {
      const DriveListEntry* child = list_.find(c);
      if (child == nullptr || on_path_.count(c) != 0 || shown_elsewhere(*child)) continue;
      debug_trace(kTraceFlags, "Parse children drive - %s", child->name.c_str());
      group.push_back(make(*child, 1));
    }
    on_path_.erase(e.index);
  }

 private:
  // Combinations are shown in their own group, unplaced drives in theirs.
  static bool shown_elsewhere(const DriveListEntry& e) { return !e.parents || e.parents->size() >= 2; }

  void trace_equals(const DriveListEntry& e) {
    if (e.equals.empty()) return;
    debug_trace(kTraceFlags, "Equal drives count - %i", static_cast<int>(e.equals.size()));
    for (uint32_t q : e.equals) {
      const DriveListEntry* eq = list_.find(q);
      if (eq == nullptr) continue;
      debug_trace(kTraceFlags, "Parse equal drive %s", eq->name.c_str());
      debug_trace(kTraceFlags, "Equal drive %s contains %i child", eq->name.c_str(),
                  static_cast<int>(eq->children.size()));
    }
  }

  const DriveList& list_;
  std::set<uint32_t> on_path_;
};

}  // namespace

// ---- DataManagerLock ----

void DataManagerLock::lock() {
  mutex_.lock();
  entries_.fetch_add(1, std::memory_order_relaxed);
}

void DataManagerLock::unlock() {
  entries_.fetch_sub(1, std::memory_order_relaxed);
  mutex_.unlock();
}

bool DataManagerLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  entries_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// ---- DriveList and the view ----

const DriveListEntry* DriveList::find(uint32_t index) const {
  for (const auto& e : entries)
    if (e.index == index) return &e;
  return nullptr;
}

std::vector<DriveViewGroup> build_drive_view(const DriveList& list) {
  debug_trace(kTraceFlags, "Creating drives tree");
  std::vector<DriveViewGroup> groups;
  for (uint32_t id : {msg::m32788, msg::m40521, msg::m61207, msg::m41011})
    groups.push_back({id, std::string(message(id)), {}});
  auto& computer = groups[0].drives;
  auto& images = groups[1].drives;
  auto& combined = groups[2].drives;
  auto& unknown = groups[3].drives;

  ViewBuilder builder(list);
  for (size_t i : list.top_level) {
    const DriveListEntry& e = list.entries[i];
    debug_trace(kTraceFlags, "Parse drive - %s", e.name.c_str());
    auto& group = (e.type_code & 0xFFFF) == drive_class::kOsFile ? images : computer;
    group.push_back(builder.make(e, 0));
    if (e.virtual_partition) builder.lift_children(e, group);
  }
  for (size_t i : list.combinations) combined.push_back(builder.make(list.entries[i], 0));
  debug_trace(kTraceFlags, "Unparented drives count - %i", static_cast<int>(list.unplaced.size()));
  for (size_t i : list.unplaced) unknown.push_back(builder.make(list.entries[i], 0));
  debug_trace(kTraceFlags, "Drives tree was created");
  return groups;
}

// ---- CDataManager ----

CDataManager::CDataManager(std::unique_ptr<DriveEnumerator> enumerator)
    : enumerator_(std::move(enumerator)), tree_(DriveTree::create()), dumper_(&default_property_dump) {}

CDataManager::~CDataManager() {
  if (dump_registered_) LogView::set_drive_dump(nullptr);
}

std::string CDataManager::root_name() { return std::string(message(msg::m32788)); }

Ref<DriveTree> CDataManager::tree() const {
  std::lock_guard lock(tree_mutex_);
  return tree_;
}

void CDataManager::enumerate() {
  std::lock_guard lock(lock_);
  debug_trace(kTraceFlags, "Enumeration of drives started");
  Ref<DriveTree> fresh = DriveTree::create();
  if (enumerator_) enumerator_->enumerate(*fresh);
  Ref<DriveTree> old;
  {
    std::lock_guard guard(tree_mutex_);
    old = std::exchange(tree_, std::move(fresh));
  }
  old.reset();  // releases the old nodes (others may still hold some)
  rebuild_list();
  debug_trace(kTraceFlags, "Enumeration of drives finished");
}

void CDataManager::rebuild_list() {
  std::lock_guard lock(lock_);
  list_ = DriveList();
  const Ref<DriveTree> t = tree();
  debug_trace(kTraceFlags, "Rebuild drives list");
  const uint32_t count = t->count();
  debug_trace(kTraceFlags, "Drives count %i", static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    Ref<DriveNode> n = t->node(static_cast<int32_t>(i));
    if (!n) continue;
    DriveListEntry e;
    e.index = i;
    e.name = n->display_name();
    e.type_code = n->type_code();
    e.virtual_partition = n->has_item(3, kind::kCust);
    e.parents = get_indices(*n, drva_item::kParents);
    e.children = get_indices(*n, drva_item::kChildren).value_or(std::vector<uint32_t>());
    e.equals = get_indices(*n, drva_item::kEquals).value_or(std::vector<uint32_t>());
    if (debug_mode()) {
      std::string line = sformat("Idx=%u Name=%s", i, e.name.c_str());
      if (e.parents) line += index_list("  Parents=", *e.parents);
      line += index_list("  Childrens=", e.children);
      line += index_list("  Equals=", e.equals);
      debug_trace(kTraceFlags, "%s", line.c_str());
    }
    const size_t at = list_.entries.size();
    if (!e.parents)
      list_.unplaced.push_back(at);
    else if (e.parents->empty())
      list_.top_level.push_back(at);
    else if (e.parents->size() >= 2)
      list_.combinations.push_back(at);
    list_.entries.push_back(std::move(e));
  }
}

DriveList CDataManager::list() const {
  std::lock_guard lock(lock_);
  return list_;
}

std::vector<DriveViewGroup> CDataManager::build_view() const {
  std::lock_guard lock(lock_);
  return build_drive_view(list_);
}

int32_t CDataManager::add_image_file(std::string_view path, bool unique) {
  Ref<Drive> drive = open_image_file(path);
  if (!drive) return -1;
  if (unique) drive->set_flags(drive->flags() | drive_flag::kUnique);
  std::lock_guard lock(lock_);
  const Ref<DriveTree> t = tree();
  const int32_t index = t->set(drive, -1);
  // An image is most often a whole disk: its own partition table gives its partitions.
  if (index >= 0 && !safe_mode()) add_table_partitions(*t, index);
  rebuild_list();
  return index;
}

bool CDataManager::same_physical_disk(const std::string& path, const Drive& drive) const {
  // An image file is a file: whatever disk it lies on, writing beside it does not touch the drive's
  // own bytes through the device.
  if (drive.drive_class() == drive_class::kOsFile) return false;
  const auto ours = drive_disks(drive);
  if (ours.empty()) return false;
  const auto theirs = whole_disks_of_path(existing_part(path));
  return std::any_of(theirs.begin(), theirs.end(), [&](const std::string& d) { return ours.count(d) != 0; });
}

bool CDataManager::same_physical_disk(const std::string& path, int32_t index) const {
  Ref<Drive> d = tree()->get(index);
  return d && same_physical_disk(path, *d);
}

void CDataManager::dump_drive_information(uint32_t flags) {
  // Not under lock_: see the thread rules in the header.
  const Ref<DriveTree> t = tree();
  PropertyDumper dumper;
  {
    std::lock_guard guard(tree_mutex_);
    dumper = dumper_;
  }
  const uint32_t count = t->count();
  for (uint32_t i = 0; i < count; ++i) {
    Ref<DriveNode> n = t->node(static_cast<int32_t>(i));
    if (!n) continue;
    log_event(flags, "\n\t\tDrive Id=%d\n\n", static_cast<int>(i));
    if (!dumper || !dumper(*n, flags))
      debug_trace(logflag::kError, "Error getting properties for %s", n->display_name().c_str());
  }
}

void CDataManager::register_drive_dump() {
  LogView::set_drive_dump([this](LogSlot slot) {
    dump_drive_information(slot == LogSlot::Continuous ? logflag::kRawContinuous | logflag::kInformation
                                                       : logflag::kRawSaved | logflag::kInformation);
  });
  dump_registered_ = true;
}

void CDataManager::set_property_dumper(PropertyDumper dumper) {
  std::lock_guard guard(tree_mutex_);
  dumper_ = std::move(dumper);
}

}  // namespace quorvan
