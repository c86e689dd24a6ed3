/*
 * Tests CDataManager, which fills a new DriveTree through a pluggable DriveEnumerator, rebuilds a
 * DriveList of parent, child and combination links from it, and builds a grouped drive view from
 * that list. The tests also cover property dumps into log records and log file headers, adding
 * image files, same-disk checks and the counting DataManagerLock. The fixture replaces the global
 * settings and run-mode flags, turning on debug mode so that traces appear. It attaches a RowView
 * that records every shown row and its type, and TearDown restores the globals and clears any
 * registered drive dump.
 */
#include "storage/data_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "storage/memory_drive.h"
#include "storage/whole_disk.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

using Indices = std::vector<uint32_t>;
using testing::LogCapture;
using testing::TempDir;

// Collects the text and type of every row shown to the log. Readers get copies taken under the
// mutex, so has and find scan a snapshot rather than the live vectors.
class RowView : public LogView {
 public:
  std::vector<std::string> texts() {
    std::lock_guard lock(m_);
    return rows_;
  }
  bool has(const std::string& text) {
    for (const auto& r : texts())
      if (r == text) return true;
    return false;
  }
  // Index of the first row equal to text, or -1.
  int find(const std::string& text) {
    auto t = texts();
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] == text) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> types() {
    std::lock_guard lock(m_);
    return types_;
  }

 protected:
  void show_row(Severity, std::string_view type, std::string_view text) override {
    std::lock_guard lock(m_);
    rows_.emplace_back(text);
    types_.emplace_back(type);
  }

 private:
  std::mutex m_;
  std::vector<std::string> rows_, types_;
};

// Lets a test hand the manager its own enumeration as a function that fills the tree directly.
class FillEnumerator : public DriveEnumerator {
 public:
  explicit FillEnumerator(std::function<void(DriveTree&)> fill) : fill_(std::move(fill)) {}
  void enumerate(DriveTree& tree) override { fill_(tree); }

 private:
  std::function<void(DriveTree&)> fill_;
};

// Builds a 1024-byte memory drive. A parents list is stored, encoded, in the kParents item only
// when one is given, so root drives carry no such item.
Ref<Drive> drive(const std::string& name, uint32_t type, uint32_t flags = 0, const Indices& parents = {}) {
  MemoryDriveOptions o;
  o.name = name;
  o.type_code = type;
  o.flags = flags;
  auto d = make_memory_drive(std::vector<std::byte>(1024), o);
  if (!parents.empty()) d->set_bytes(drva_item::kParents, kind::kDrva, encode_indices(parents));
  return d;
}

constexpr uint32_t kPhysical = make_type_code(drive_class::kPhysicalDrive, device_kind::kDisk);
constexpr uint32_t kPartition = make_type_code(drive_class::kPartition, 0xFFFF);

// sda(0) > sda1(1); sdb(2) > sdb1(3); md0(4) on sda1 and sdb1; an image file (5).
void fill_machine(DriveTree& t) {
  // The tests depend on these six calls landing at indices 0 to 5 in call order, as listed in the
  // comment above.
  t.set(drive("sda", kPhysical), -1);
  t.set(drive("sda1", kPartition, drive_flag::kDependent, {0}), -1);
  t.set(drive("sdb", kPhysical), -1);
  t.set(drive("sdb1", kPartition, drive_flag::kDependent, {2}), -1);
  t.set(drive("md0", make_type_code(drive_class::kVolumeSet, 0xFFFF), drive_flag::kDependent, {1, 3}), -1);
  t.set(drive("/images/a.dsk", make_type_code(drive_class::kOsFile, 0xFFFF)), -1);
}

class DataManagerTest : public ::testing::Test {
 protected:
  // Settings and run-mode flags are process-wide, so each test saves them, starts from defaults
  // with debug mode on, and gets them back in TearDown.
  void SetUp() override {
    saved_settings_ = settings();
    saved_flags_ = run_mode_flags();
    settings() = Settings{};
    set_run_mode_flags(kRunModeDebug);
    ASSERT_TRUE(view_.attach());
  }
  void TearDown() override {
    view_.detach();
    // The drive dump registered by register_drive_dump is global to LogView and must be cleared,
    // or it would leak into later tests.
    LogView::set_drive_dump(nullptr);
    settings() = saved_settings_;
    set_run_mode_flags(saved_flags_);
  }

  RowView view_;
  Settings saved_settings_;
  uint32_t saved_flags_ = 0;
};

TEST_F(DataManagerTest, EnumerationFillsANewTreeAndRebuildsTheList) {
  CDataManager m(std::make_unique<FillEnumerator>(fill_machine));
  // Before enumeration the manager already holds an empty tree. Enumerating installs a new tree
  // object, and a Ref taken earlier keeps pointing at the old one.
  const Ref<DriveTree> before = m.tree();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->count(), 0u);
  m.enumerate();
  const Ref<DriveTree> first = m.tree();
  EXPECT_NE(first, before);
  EXPECT_EQ(first->count(), 6u);
  EXPECT_EQ(CDataManager::root_name(), "My Computer");

  DriveList list = m.list();
  ASSERT_EQ(list.entries.size(), 6u);
  auto indices_of = [&](const std::vector<size_t>& group) {
    Indices out;
    for (size_t i : group) out.push_back(list.entries[i].index);
    return out;
  };
  // The top level holds the drives without parents: sda, sdb and the image file. md0, which has
  // two parents, is listed under combinations and not under either partition.
  EXPECT_EQ(indices_of(list.top_level), (Indices{0, 2, 5}));
  EXPECT_EQ(indices_of(list.combinations), Indices{4});
  EXPECT_TRUE(list.unplaced.empty());
  const DriveListEntry* md0 = list.find(4);
  ASSERT_TRUE(md0);
  EXPECT_EQ(md0->name, "md0");
  EXPECT_EQ(md0->parents, (Indices{1, 3}));
  EXPECT_EQ(list.find(1)->children, Indices{4});

  // The traces and the debug lines, in order.
  const int started = view_.find("Enumeration of drives started");
  const int rebuild = view_.find("Rebuild drives list");
  const int count = view_.find("Drives count 6");
  const int finished = view_.find("Enumeration of drives finished");
  ASSERT_GE(started, 0);
  EXPECT_LT(started, rebuild);
  // The rebuild trace is followed at once by the count row and then by one row per drive, starting
  // with Idx=0. The row formats keep their trailing ", " separators and double spaces.
  EXPECT_EQ(count, rebuild + 1);
  EXPECT_LT(count, finished);
  EXPECT_EQ(view_.texts()[static_cast<size_t>(count) + 1], "Idx=0 Name=sda  Childrens=1, ");
  EXPECT_TRUE(view_.has("Idx=1 Name=sda1  Parents=0,   Childrens=4, "));
  EXPECT_TRUE(view_.has("Idx=4 Name=md0  Parents=1, 3, "));
  EXPECT_TRUE(view_.has("Idx=5 Name=/images/a.dsk"));
  EXPECT_EQ(view_.types()[static_cast<size_t>(rebuild)], "Debug Mode");

  // A drive that lost its place shows among the unplaced; a refresh replaces the tree.
  Ref<Drive> image = first->get(5);
  image->remove_item(drva_item::kParents, kind::kDrva);
  // rebuild_list reads the current tree again without enumerating, so changes made to a drive in
  // that tree show up in the new list.
  m.rebuild_list();
  list = m.list();
  EXPECT_EQ(indices_of(list.unplaced), Indices{5});
  EXPECT_EQ(indices_of(list.top_level), (Indices{0, 2}));
  m.enumerate();
  EXPECT_NE(m.tree(), first);
  EXPECT_EQ(m.tree()->count(), 6u);
}

TEST_F(DataManagerTest, WithoutEnumeratorOrDebugModeNothingIsFoundOrTraced) {
  // With no enumerator, enumerate leaves the tree empty, and with debug mode off no rows are shown
  // at all.
  set_run_mode_flags(0);
  CDataManager m;
  m.enumerate();
  EXPECT_EQ(m.tree()->count(), 0u);
  EXPECT_TRUE(m.list().entries.empty());
  EXPECT_TRUE(view_.texts().empty());
}

TEST_F(DataManagerTest, TheDriveViewHasFourGroups) {
  CDataManager m(std::make_unique<FillEnumerator>([](DriveTree& t) {
    fill_machine(t);
    // 6: a virtual partition on nothing, with two children of its own; 8 is equal to sda1.
    auto vp = drive("vp", kPartition);
    vp->set_bytes(3, kind::kCust, {});
    t.set(vp, -1);
    t.set(drive("v1", kPartition, drive_flag::kDependent, {6}), -1);
    auto v2 = drive("v2", kPartition, drive_flag::kDependent, {6});
    // v2 is recorded as equal to sda1 (index 1), so sda1's node lists 8 in its equals.
    v2->set_bytes(drva_item::kEquals, kind::kDrva, encode_indices(Indices{1}));
    t.set(v2, -1);
  }));
  m.enumerate();
  const auto groups = m.build_view();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].name, "My Computer");
  EXPECT_EQ(groups[1].name, "Image Files");
  EXPECT_EQ(groups[2].name, "Volume sets and RAIDs");
  EXPECT_EQ(groups[3].name, "Unknown");
  EXPECT_EQ(groups[3].name_id, 41011u);

  auto names = [](const std::vector<DriveViewNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
  };
  // The children of the virtual partition vp (indices 7 and 8) are listed at the top level of the
  // first group, after it.
  EXPECT_EQ(names(groups[0].drives), (std::vector<std::string>{"sda", "sdb", "vp", "v1", "v2"}));
  EXPECT_EQ(names(groups[0].drives[0].children), std::vector<std::string>{"sda1"});
  EXPECT_TRUE(groups[0].drives[0].children[0].children.empty()) << "md0 has two parents: shown in its group";
  EXPECT_EQ(groups[0].drives[0].children[0].equals, Indices{8});
  EXPECT_TRUE(groups[0].drives[2].virtual_partition);
  EXPECT_TRUE(groups[0].drives[2].children.empty()) << "its children were lifted to the top level";
  EXPECT_EQ(names(groups[1].drives), std::vector<std::string>{"/images/a.dsk"});
  EXPECT_EQ(names(groups[2].drives), std::vector<std::string>{"md0"});
  EXPECT_TRUE(groups[3].drives.empty());

  for (const char* line :
       {"Creating drives tree", "Parse drive - sda", "Drive vp is virtual partition", "Drive vp contains 2 childs",
        "Parse children drive - v1", "Equal drives count - 1", "Parse equal drive v2",
        "Equal drive sda1 contains 1 child", "Unparented drives count - 0", "Drives tree was created"})
    EXPECT_TRUE(view_.has(line)) << line;
  EXPECT_LT(view_.find("Creating drives tree"), view_.find("Drives tree was created"));
}

TEST(DriveView, RelationsThatLoopAreCut) {
  DriveList list;
  // Each entry is index, name, two unnamed fields, parents and children. Entry c names b, its own
  // parent, as a child.
  list.entries.push_back({0, "a", 0, false, Indices{}, Indices{1}, {}});
  list.entries.push_back({1, "b", 0, false, Indices{0}, Indices{2}, {}});
  list.entries.push_back({2, "c", 0, false, Indices{1}, Indices{1}, {}});  // bogus: its child is its parent
  list.top_level = {0};
  const auto groups = build_drive_view(list);
  // The walk from a goes to b and then to c, and it stops there instead of following c back to b.
  ASSERT_EQ(groups[0].drives.size(), 1u);
  const auto& b = groups[0].drives[0].children.at(0);
  ASSERT_EQ(b.children.size(), 1u);
  EXPECT_TRUE(b.children[0].children.empty());
}

TEST_F(DataManagerTest, TheDriveDumpPostsEachDriveThenItsProperties) {
  CDataManager m;
  auto t = m.tree();
  t->set(drive("a", kPhysical), -1);
  t->set(drive("gone", kPhysical), -1);
  t->set(drive("bad", kPhysical), -1);
  // Removing index 1 leaves ids 0 and 2. Removed drives are skipped by the dump, and the ids shown
  // keep the tree's indices.
  t->remove(1);
  m.set_property_dumper([](Drive& d, uint32_t flags) {
    if (d.display_name() == "bad") return false;
    log_event(flags, "props of %s", d.display_name().c_str());
    return true;
  });
  LogCapture capture(logflag::kRawMask | logflag::kInformation);
  // For each flags value, a drive's header record is logged even when its property dumper fails.
  // Every record, including the dumper's own, carries exactly the flags passed to
  // dump_drive_information.
  for (uint32_t f : {0x20000002u, 0x30000002u}) {
    capture.clear();
    m.dump_drive_information(f);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "\n\t\tDrive Id=0\n\n");
    EXPECT_EQ(records[1].text, "props of a");
    EXPECT_EQ(records[2].text, "\n\t\tDrive Id=2\n\n");
    for (const auto& r : records) EXPECT_EQ(r.flags, f);
  }
  // A dumper that returns false adds no record of its own, and an error row names the drive
  // instead.
  EXPECT_TRUE(view_.has("Error getting properties for bad"));
}

TEST_F(DataManagerTest, LogFileHeadersCarryTheDriveInformation) {
  TempDir dir;
  {
    CDataManager m;
    m.tree()->set(drive("disk-one", kPhysical), -1);
    // Registering hooks the manager's drive dump into log file headers, so opening a log file
    // writes each drive's id and properties.
    m.register_drive_dump();
    ASSERT_TRUE(view_.open_log_file(LogSlot::Continuous, (dir / "log.txt").string(), false));
    view_.close_log_file(LogSlot::Continuous);
  }
  const std::string text = testing::read_file(dir / "log.txt");
  const size_t id = text.find("\t\tDrive Id=0\n\n");
  ASSERT_NE(id, std::string::npos) << text;
  const size_t name = text.find("Name [16 bytes]: disk-one", id);
  EXPECT_NE(name, std::string::npos) << text;
  EXPECT_NE(text.find("Size [8 bytes]: 1024 b", id), std::string::npos) << text;

  // The manager is gone and took its dump with it.
  ASSERT_TRUE(view_.open_log_file(LogSlot::Continuous, (dir / "log2.txt").string(), false));
  view_.close_log_file(LogSlot::Continuous);
  EXPECT_EQ(testing::read_file(dir / "log2.txt").find("Drive Id="), std::string::npos);
}

TEST_F(DataManagerTest, AnImageAddedTwiceIsPlacedOnce) {
  TempDir dir;
  const std::string path = (dir / "disk.img").string();
  testing::write_file(path, std::string(8192, 'x'));
  CDataManager m;
  const int32_t first = m.add_image_file(path);
  ASSERT_EQ(first, 0);
  // A second add of the same path with the default argument is refused with -1, and the tree keeps
  // one drive.
  EXPECT_EQ(m.add_image_file(path), -1);
  EXPECT_EQ(m.tree()->count(), 1u);
  EXPECT_EQ(m.tree()->get(0)->size(), 8192);
  EXPECT_EQ(m.list().entries.size(), 1u) << "the list was rebuilt";
  // With false as the second argument the duplicate check is skipped, and the same file is placed
  // again at index 1.
  EXPECT_EQ(m.add_image_file(path, false), 1) << "without 0x800 it may come again";
  // A file that does not exist cannot be added and gives -1.
  EXPECT_EQ(m.add_image_file((dir / "missing.img").string()), -1);
}

TEST_F(DataManagerTest, SamePhysicalDisk) {
  TempDir dir;
  const std::string file = (dir / "log.txt").string();
  testing::write_file(file, "x");
  CDataManager m;

  // An image file never is, even on the very same disk; a drive without a device path is not either.
  auto image = drive(file, make_type_code(drive_class::kOsFile, 0xFFFF));
  image->set_text(base_item::kPath, kind::kBase, file);
  // same_physical_disk refuses image-file drives, drives without a device path and the index -1.
  EXPECT_FALSE(m.same_physical_disk(file, *image));
  EXPECT_FALSE(m.same_physical_disk(file, *drive("nopath", kPhysical)));
  EXPECT_FALSE(m.same_physical_disk(file, -1));

  const auto disks = whole_disks_of_path(file);
  // The rest needs the temporary folder's whole disk to be known to sysfs and its /dev node to be
  // a block device, and it is skipped otherwise.
  if (disks.empty()) GTEST_SKIP() << "the temporary folder's disk is not known to sysfs here";
  const std::string node = "/dev/" + *disks.begin();
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) GTEST_SKIP() << node << " is not here";
  auto disk = drive("disk", kPhysical);
  disk->set_text(base_item::kPath, kind::kBase, node);
  EXPECT_TRUE(m.same_physical_disk(file, *disk));
  // The check still matches for a path whose folder does not exist yet.
  EXPECT_TRUE(m.same_physical_disk((dir / "not-yet" / "log.txt").string(), *disk)) << "a file to be created";
  // A mount-point drive whose path is a folder on that disk.
  auto folder = drive("mount", make_type_code(drive_class::kMountPoint, 0));
  folder->set_text(base_item::kPath, kind::kBase, dir.path().string());
  // A mount-point drive matches through the folder in its path, not through a device node.
  EXPECT_TRUE(m.same_physical_disk(file, *folder));
  const int32_t at = m.tree()->set(disk, -1);
  // The index overload looks the drive up in the manager's tree, here at the index set returned.
  EXPECT_TRUE(m.same_physical_disk(file, at));
}

TEST(DataManagerLockTest, CountsItsEntries) {
  // entries counts the lock's nested acquisitions. lock_guard works because the class has lock and
  // unlock, and each unlock lowers the count by one.
  DataManagerLock lock;
  EXPECT_EQ(lock.entries(), 0u);
  lock.lock();
  {
    std::lock_guard again(lock);
    EXPECT_EQ(lock.entries(), 2u);
  }
  EXPECT_EQ(lock.entries(), 1u);
  lock.unlock();
  EXPECT_EQ(lock.entries(), 0u);
}

}  // namespace
}  // namespace quorvan
