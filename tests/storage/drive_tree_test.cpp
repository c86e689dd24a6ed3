/*
 * Tests for DriveTree, which puts drives in numbered slots by wrapping each one in a node. It
 * records parent, child and equal relations as index lists in kDrva items, and when a drive goes
 * it also removes the drives that depend on it. Placing a drive copies its items into the node and
 * names the node by rank: a given name, a name generated from its type code and index, or a name
 * from an identification record. Placing may also merge the drive with an equal mergeable drive,
 * and it opens the drive unless safe mode or kNoAutoOpen says otherwise. The tests build drives
 * over a MemoryImage with memory_drive, write relations with set_relation, read them back with
 * relation, and check after each change that every relation holds on both sides using
 * expect_consistent.
 */
#include "storage/drive_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "storage/memory_drive.h"

namespace quorvan {
namespace {

using Indices = std::vector<uint32_t>;

// Keeps the image next to its drive, so a test can count opens and force open failures after
// handing the drive to the tree.
struct TestDrive {
  Ref<Drive> drive;
  std::shared_ptr<MemoryImage> image;  // its `opens` counts the readers made
};

// Every byte is 0x5A, and the default length of 4096 is the size a node reports once it has been
// opened.
TestDrive memory_drive(const std::string& name, uint32_t flags = 0,
                       uint32_t type = make_type_code(drive_class::kDevice, device_kind::kUnknown),
                       size_t bytes = 4096) {
  auto image = std::make_shared<MemoryImage>();
  image->bytes.assign(bytes, std::byte{0x5A});
  MemoryDriveOptions o;
  o.name = name;
  o.flags = flags;
  o.type_code = type;
  return {make_memory_drive(image, o), image};
}

// Relations are encoded index lists under kind kDrva; the item number selects parents, children or
// equals.
void set_relation(Drive& d, uint32_t item, const Indices& list) {
  d.set_bytes(item, kind::kDrva, encode_indices(list));
}

// Returns an empty list for an empty slot or a missing item, so tests can compare directly.
Indices relation(const DriveTree& tree, int32_t index, uint32_t item) {
  auto n = tree.get(index);
  if (!n) return {};
  return get_indices(*n, item).value_or(Indices());
}

// Every relation is recorded on both sides and names an occupied slot.
void expect_consistent(const DriveTree& tree) {
  auto has = [](const Indices& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  // Empty slots are skipped. Every placed node must carry a parents item, even an empty one, and
  // every index it lists must name an occupied node that lists it back. An ASSERT failure ends the
  // check early.
  for (uint32_t i = 0; i < tree.count(); ++i) {
    auto n = tree.get(static_cast<int32_t>(i));
    if (!n) continue;
    EXPECT_TRUE(n->has_item(drva_item::kParents, kind::kDrva)) << "placed drive " << i << " lacks item 16";
    for (uint32_t p : relation(tree, i, drva_item::kParents)) {
      ASSERT_TRUE(tree.get(p)) << i << " names empty parent " << p;
      EXPECT_TRUE(has(relation(tree, p, drva_item::kChildren), i)) << p << " does not list child " << i;
    }
    for (uint32_t c : relation(tree, i, drva_item::kChildren)) {
      ASSERT_TRUE(tree.get(c)) << i << " names empty child " << c;
      EXPECT_TRUE(has(relation(tree, c, drva_item::kParents), i)) << c << " does not list parent " << i;
    }
    for (uint32_t e : relation(tree, i, drva_item::kEquals)) {
      ASSERT_TRUE(tree.get(e)) << i << " names empty equal " << e;
      EXPECT_TRUE(has(relation(tree, e, drva_item::kEquals), i)) << e << " does not list equal " << i;
    }
  }
}

class DriveTreeTest : public ::testing::Test {
 protected:
  // Safe mode is cleared so drives open when placed. TearDown restores the previous run-mode flags
  // so no test leaks its setting into the next.
  void SetUp() override {
    saved_ = run_mode_flags();
    set_run_mode_flags(0);
  }
  void TearDown() override { set_run_mode_flags(saved_); }

  // Each test gets its own tree.
  Ref<DriveTree> tree_ = DriveTree::create();
  uint32_t saved_ = 0;
};

TEST_F(DriveTreeTest, IndicesAreStableAndOnlyTrailingEmptySlotsAreTrimmed) {
  // Appending with -1 returns consecutive indices 0, 1, 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tree_->set(memory_drive("d" + std::to_string(i)).drive, -1), i);
  ASSERT_EQ(tree_->count(), 3u);

  // Removing slot 1 leaves a hole: the count stays 3 and d2 keeps index 2.
  EXPECT_TRUE(tree_->remove(1));
  EXPECT_EQ(tree_->count(), 3u);
  EXPECT_FALSE(tree_->get(1));
  EXPECT_EQ(tree_->get(2)->display_name(), "d2");
  EXPECT_FALSE(tree_->remove(1)) << "an empty slot";

  // Removing the last slot trims every trailing empty slot, so slot 2 and the earlier hole at 1
  // both go.
  EXPECT_TRUE(tree_->remove(2));
  EXPECT_EQ(tree_->count(), 1u) << "slots 1 and 2 are both trimmed";

  // Appending goes to the end, never into a hole; a null drive removes and trims.
  EXPECT_EQ(tree_->set(memory_drive("d3").drive, 7), 1);
  // Index 7 was past the end, so d3 was appended at slot 1. Setting null at an index removes that
  // drive, returns -1 and trims back to the last occupied slot.
  EXPECT_EQ(tree_->set(nullptr, 1), -1);
  EXPECT_EQ(tree_->count(), 1u);
  EXPECT_EQ(tree_->set(nullptr, 0), -1);
  EXPECT_EQ(tree_->count(), 0u);
  // Index -1 and empty slots give no node, and open_reader on a missing slot gives nothing.
  EXPECT_FALSE(tree_->get(-1));
  EXPECT_FALSE(tree_->get(0));
  EXPECT_FALSE(tree_->open_reader(5, false));
}

TEST_F(DriveTreeTest, NodeWrapsTheGivenDriveAndItsFactoryIsCalledWithTheNode) {
  auto d = memory_drive("disk");
  d.drive->set_text(base_item::kPath, kind::kBase, "/dev/fake");  // undescribed, still taken over
  d.drive->set_u32(7, fourcc("ZZZZ"), 42);                        // unknown and undescribed: not copied
  // node(i) is a new object, not the given drive. wrapped() leads back to the original, and
  // index_of finds the slot from either one.
  const int32_t i = tree_->set(d.drive, -1);
  auto node = tree_->node(i);
  ASSERT_TRUE(node);
  EXPECT_NE(node.get(), d.drive.get());
  EXPECT_EQ(node->wrapped(), d.drive);
  EXPECT_EQ(node->index(), i);
  // The path item was copied into the node even though it is undescribed, and the descriptor list
  // was copied as it is.
  EXPECT_EQ(node->path(), "/dev/fake");
  EXPECT_EQ(node->descriptors(), d.drive->descriptors());
  EXPECT_EQ(tree_->index_of(*d.drive), i);
  EXPECT_EQ(tree_->index_of(*node), i);

  // open_reader runs the factory with the node as the drive, so the reader's drive_ptr is the
  // node, the node caches the reader, and the node learns the size 4096.
  auto r = tree_->open_reader(i, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->drive_ptr(), node.get());
  EXPECT_EQ(r, node->cached_reader(false)) << "cached by the node";
  EXPECT_EQ(node->size(), 4096);
  auto w = tree_->open_reader(i, true);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->is_writable());

  // The handle leads back to the tree, and stops doing so once the tree is gone.
  EXPECT_EQ(DriveTree::of(*node), tree_);
  // DriveTree::of finds the tree from a node. Once the last Ref to the tree is gone, the handle
  // resolves to nothing and the node is detached with index -1.
  const uint64_t handle = tree_->handle();
  tree_.reset();
  EXPECT_FALSE(DriveTree::from_handle(handle));
  EXPECT_FALSE(DriveTree::of(*node));
  EXPECT_EQ(node->index(), -1);
}

TEST_F(DriveTreeTest, RelationsAreRecordedBothWaysAndBadIndicesDropped) {
  tree_->set(memory_drive("disk").drive, -1);  // 0
  auto part = memory_drive("part", drive_flag::kDependent);
  set_relation(*part.drive, drva_item::kParents, {0, 1, 99});  // 1 is itself, 99 is nothing
  // Once the drive lands at 1, its self-reference and the unoccupied 99 are dropped, leaving
  // parents {0}, and slot 0 gains child 1.
  EXPECT_EQ(tree_->set(part.drive, -1), 1);
  auto mount = memory_drive("mount");
  // Equals are mirrored too: 2 lists 1, so 1 comes to list 2.
  set_relation(*mount.drive, drva_item::kEquals, {1});
  EXPECT_EQ(tree_->set(mount.drive, -1), 2);
  // A drive given with children adopts them.
  auto orphan = memory_drive("orphan");
  EXPECT_EQ(tree_->set(orphan.drive, -1), 3);
  auto adopter = memory_drive("adopter");
  // The adopter lists child 3, so placing it at 4 sets 3's parents to {4}.
  set_relation(*adopter.drive, drva_item::kChildren, {3});
  EXPECT_EQ(tree_->set(adopter.drive, -1), 4);

  EXPECT_EQ(relation(*tree_, 1, drva_item::kParents), Indices{0});
  EXPECT_EQ(relation(*tree_, 0, drva_item::kChildren), Indices{1});
  EXPECT_EQ(relation(*tree_, 1, drva_item::kEquals), Indices{2});
  EXPECT_EQ(relation(*tree_, 3, drva_item::kParents), Indices{4});
  EXPECT_TRUE(relation(*tree_, 0, drva_item::kParents).empty());
  EXPECT_TRUE(tree_->get(0)->has_item(drva_item::kParents, kind::kDrva)) << "top level: present and empty";
  EXPECT_FALSE(tree_->get(0)->has_item(drva_item::kTreeHandle + 1, kind::kDrva)) << "item 2 stays reserved";
  expect_consistent(*tree_);
}

TEST_F(DriveTreeTest, RemovingAPhysicalDriveRemovesItsPartitionsButKeepsAVolumeSetWithAnotherParent) {
  // The layout: slots 0 and 1 are physical disks. Slots 2, 3 and 5 are partitions of 0, and slot 4
  // is a partition of 1. Slot 6 is a volume set over 2 and 4, and slot 7 is a partition on 6.
  const uint32_t phys = make_type_code(drive_class::kPhysicalDrive, device_kind::kDisk);
  const uint32_t partition = make_type_code(drive_class::kPartition, device_kind::kUnknown);
  tree_->set(memory_drive("sda", 0, phys).drive, -1);  // 0
  tree_->set(memory_drive("sdb", 0, phys).drive, -1);  // 1
  auto add_part = [&](const char* name, uint32_t parent, uint32_t flags) {
    auto p = memory_drive(name, flags, partition);
    set_relation(*p.drive, drva_item::kParents, {parent});
    return tree_->set(p.drive, -1);
  };
  EXPECT_EQ(add_part("sda1", 0, drive_flag::kDependent), 2);
  EXPECT_EQ(add_part("sda2", 0, drive_flag::kDependent), 3);
  EXPECT_EQ(add_part("sdb1", 1, drive_flag::kDependent), 4);
  EXPECT_EQ(add_part("sda3-kept", 0, 0), 5);  // not dependent: outlives its parent
  auto set = memory_drive("md0", drive_flag::kDependent, make_type_code(drive_class::kVolumeSet, 0xFFFF));
  set_relation(*set.drive, drva_item::kParents, {2, 4});
  EXPECT_EQ(tree_->set(set.drive, -1), 6);
  auto on_set = memory_drive("md0p1", drive_flag::kDependent, partition);  // child of the volume set
  set_relation(*on_set.drive, drva_item::kParents, {6});
  EXPECT_EQ(tree_->set(on_set.drive, -1), 7);
  expect_consistent(*tree_);

  // held is an outside Ref to node 2; it shows what removal does to a node that is still
  // referenced.
  auto held = tree_->node(2);  // a holder outside the tree
  // Removing 0 takes its dependent children 2 and 3. Slot 5 lacks kDependent and stays with no
  // parents. Slot 6 loses parent 2 but keeps 4, so both it and 7 remain.
  EXPECT_TRUE(tree_->remove(0));
  EXPECT_FALSE(tree_->get(0));
  EXPECT_FALSE(tree_->get(2)) << "sda1 went with sda";
  EXPECT_FALSE(tree_->get(3)) << "sda2 went with sda";
  ASSERT_TRUE(tree_->get(5));
  EXPECT_TRUE(relation(*tree_, 5, drva_item::kParents).empty()) << "a kept child becomes top-level";
  ASSERT_TRUE(tree_->get(6)) << "md0 still has sdb1";
  EXPECT_EQ(relation(*tree_, 6, drva_item::kParents), Indices{4});
  EXPECT_TRUE(tree_->get(7));
  // The removed node lives on through held, but with index -1 and none of its relation items.
  EXPECT_EQ(held->index(), -1);
  EXPECT_FALSE(held->has_item(drva_item::kParents, kind::kDrva)) << "a removed node keeps no indices";
  expect_consistent(*tree_);

  // Its last parent going takes the volume set and what stands on it.
  EXPECT_TRUE(tree_->remove(1));
  // Removing 1 takes 4, which leaves 6 with no parent, so 6 goes and takes 7 with it. Slots 0 to 4
  // are empty and 6 and 7 are trimmed, so the count is 6 with only slot 5 occupied.
  EXPECT_FALSE(tree_->get(4));
  EXPECT_FALSE(tree_->get(6));
  EXPECT_FALSE(tree_->get(7));
  EXPECT_EQ(tree_->count(), 6u) << "only the kept child at 5 is left";
  expect_consistent(*tree_);
}

TEST_F(DriveTreeTest, ReplacingASlotRemovesTheOldDriveAndItsDependents) {
  // Slot 0 holds "old" and slot 1 holds a dependent partition of it.
  tree_->set(memory_drive("old").drive, -1);
  auto part = memory_drive("old-part", drive_flag::kDependent);
  set_relation(*part.drive, drva_item::kParents, {0});
  tree_->set(part.drive, -1);
  auto unique = memory_drive("new", drive_flag::kUnique);
  // Setting a drive at an occupied index replaces the drive there and removes its dependents, so
  // slot 1 empties and is trimmed.
  EXPECT_EQ(tree_->set(unique.drive, 0), 0);
  EXPECT_EQ(tree_->get(0)->display_name(), "new");
  EXPECT_EQ(tree_->count(), 1u) << "the old partition went and the tail was trimmed";
  // Replacing does not ask `accepts`: the same drive again takes the slot.
  EXPECT_EQ(tree_->set(unique.drive, 0), 0);
  EXPECT_EQ(tree_->set(unique.drive, -1), -1) << "appending does";
}

TEST_F(DriveTreeTest, EqualityFollowsTheDescriptorsOfTheSecondDrive) {
  // b differs from a in flags and size, and below also in relations, yet drives_equal still holds.
  auto a = memory_drive("image.dsk", drive_flag::kUnique);
  auto b = memory_drive("image.dsk", drive_flag::kUnique | drive_flag::kMergeable, a.drive->type_code(), 512);
  // Flags, size and relations never count.
  set_relation(*b.drive, drva_item::kParents, {5});
  // Describing the relation item still does not make it count.
  b.drive->add_descriptor({drva_item::kParents, kind::kDrva, 0});
  EXPECT_TRUE(drives_equal(*a.drive, *b.drive));

  // An item b describes and holds must be in a with the same bytes; undescribed items do not count.
  b.drive->set_u32(1, kind::kTemp, 99);
  EXPECT_TRUE(drives_equal(*a.drive, *b.drive));
  // Once item 1 of kTemp is described in b, a must hold it with the same bytes. The checks run
  // through it missing, then 98 against 99, then matching.
  b.drive->add_descriptor({1, kind::kTemp, 0});
  EXPECT_FALSE(drives_equal(*a.drive, *b.drive)) << "a lacks it";
  a.drive->set_u32(1, kind::kTemp, 98);
  EXPECT_FALSE(drives_equal(*a.drive, *b.drive)) << "different bytes";
  a.drive->set_u32(1, kind::kTemp, 99);
  EXPECT_TRUE(drives_equal(*a.drive, *b.drive));
  // Only b's descriptors are walked.
  a.drive->add_descriptor({9, kind::kTemp, 0});
  a.drive->set_u32(9, kind::kTemp, 1);
  EXPECT_TRUE(drives_equal(*a.drive, *b.drive));
}

TEST_F(DriveTreeTest, ADriveWithFlag800IsPlacedOnce) {
  struct Case {
    uint32_t flags;
    uint32_t expected_count;
  };
  // With kUnique, a second equal drive is refused with -1 and the count stays 1. Without it, the
  // copy goes to slot 1. A drive with another name is accepted either way.
  for (const Case c : {Case{drive_flag::kUnique, 1}, Case{0, 2}}) {
    auto t = DriveTree::create();
    EXPECT_EQ(t->set(memory_drive("/images/a.dsk", c.flags).drive, -1), 0);
    const int32_t again = t->set(memory_drive("/images/a.dsk", c.flags).drive, -1);
    EXPECT_EQ(again, c.expected_count == 1 ? -1 : 1);
    EXPECT_EQ(t->count(), c.expected_count) << "flags " << c.flags;
    EXPECT_TRUE(t->set(memory_drive("/images/b.dsk", c.flags).drive, -1) >= 0) << "another image is welcome";
  }
}

TEST_F(DriveTreeTest, DrivesAreOpenedWhenPlacedUnlessSafeModeOrFlag1) {
  struct Case {
    const char* what;
    bool safe;
    uint32_t flags;
    bool opened;
  };
  const Case cases[] = {
      {"normal", false, 0, true},
      {"safe mode", true, 0, false},
      {"removable", false, drive_flag::kNoAutoOpen, false},
  };
  // Each case sets the run mode before creating its tree, and the fixture restores the old flags
  // afterwards.
  for (const auto& c : cases) {
    set_run_mode_flags(c.safe ? kRunModeSafe : 0);
    auto t = DriveTree::create();
    auto d = memory_drive("disk", c.flags);
    const int32_t i = t->set(d.drive, -1);
    ASSERT_EQ(i, 0) << c.what;
    // opens counts factory calls: one for a normal placement, and none in safe mode or with
    // kNoAutoOpen, where the size stays -1 until open_reader is called.
    EXPECT_EQ(d.image->opens.load(), c.opened ? 1u : 0u) << c.what;
    EXPECT_EQ(t->get(i)->size(), c.opened ? 4096 : -1) << c.what;
    // Used later, the drive opens and learns its size.
    ASSERT_TRUE(t->open_reader(i, false)) << c.what;
    EXPECT_EQ(t->get(i)->size(), 4096) << c.what;
  }
}

TEST_F(DriveTreeTest, ADriveThatCannotBeOpenedStaysWithUnknownSize) {
  // A failing open does not stop placement: the drive gets slot 0 with size -1, and open_reader
  // keeps failing while fail_open is set.
  auto d = memory_drive("dead");
  d.image->fail_open = true;
  d.drive->set_u64(1, kind::kPart, 10);  // something to carry along
  const int32_t i = tree_->set(d.drive, -1);
  ASSERT_EQ(i, 0);
  EXPECT_EQ(tree_->get(i)->size(), -1);
  EXPECT_FALSE(tree_->open_reader(i, false));
}

TEST_F(DriveTreeTest, ADependentDriveOpenedByItsCreatorIsReopenedForTheNode) {
  tree_->set(memory_drive("disk").drive, -1);
  auto part = memory_drive("range", drive_flag::kDependent);
  set_relation(*part.drive, drva_item::kParents, {0});
  ASSERT_TRUE(part.drive->reader(ReaderKind::ReadOnly));  // the creator checked it
  EXPECT_EQ(part.image->opens.load(), 1u);
  // Placing the drive opens it again for the node, bringing opens to 2. The node answers query
  // kReadOnlyReader with a reader whose drive_ptr is the node, taken from the cache without a
  // third open.
  const int32_t i = tree_->set(part.drive, -1);
  EXPECT_EQ(part.image->opens.load(), 2u);
  auto r = tree_->get(i)->query(query_code::kReadOnlyReader);
  ASSERT_TRUE(r);
  EXPECT_EQ(ref_cast<Reader>(r)->drive_ptr(), tree_->get(i).get());
  EXPECT_EQ(part.image->opens.load(), 2u) << "cached";
}

// A reader factory that opens its parent through the tree, as the range reader does.
ReaderFactory parent_reader_factory(std::shared_ptr<std::atomic<int>> calls) {
  // Counts each call, then needs a tree found through DriveTree::of and exactly one parent index.
  // It opens the parent through the tree and, if that works, returns a 100-byte memory reader for
  // the drive. If any of these is missing, it returns an empty Ref.
  return [calls](Drive& drive, bool writable) -> Ref<Reader> {
    calls->fetch_add(1);
    auto tree = DriveTree::of(drive);
    auto parents = get_indices(drive, drva_item::kParents);
    if (!tree || !parents || parents->size() != 1) return nullptr;
    auto parent = tree->open_reader(static_cast<int32_t>((*parents)[0]), writable);
    if (!parent) return nullptr;
    auto image = std::make_shared<MemoryImage>();
    image->bytes.resize(100);
    return make_valid<MemoryReader>(&drive, writable, image);
  };
}

TEST_F(DriveTreeTest, AFactoryMayCallBackIntoTheTreeWhileTheDriveIsPlaced) {
  auto disk = memory_drive("disk");
  tree_->set(disk.drive, -1);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto range = make_ref<Drive>(drive_flag::kDependent, parent_reader_factory(calls),
                               make_type_code(drive_class::kPartition, 0xFFFF), std::string_view("range"));
  set_relation(*range, drva_item::kParents, {0});
  // stamp ties the drive to the tree before placement, so DriveTree::of succeeds inside the
  // factory.
  ASSERT_TRUE(tree_->stamp(*range));
  EXPECT_TRUE(range->reader(ReaderKind::ReadOnly)) << "opens before it is placed";
  const int32_t i = tree_->set(range, -1);
  ASSERT_EQ(i, 1);
  // The first factory call was the creator's open and the second the node's open during placement,
  // hence 2; the node takes the size 100 from it.
  EXPECT_EQ(tree_->get(i)->size(), 100);
  EXPECT_EQ(calls->load(), 2);

  // Many threads at once: placing, opening and removing never deadlock and leave the tree sound.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of four threads places 40 children of slot 0 and opens each placed one through the
    // tree. It removes every third child, k = 0, 3 and so on up to 39, which is 14 per thread,
    // while the factories call back into the tree.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        auto child = make_ref<Drive>(drive_flag::kDependent, parent_reader_factory(calls),
                                     make_type_code(drive_class::kPartition, 0xFFFF),
                                     std::string_view("c" + std::to_string(t) + "-" + std::to_string(k)));
        set_relation(*child, drva_item::kParents, {0});
        const int32_t at = tree_->set(child, -1);
        if (at >= 0) tree_->open_reader(at, false);
        if (k % 3 == 0 && at >= 0) tree_->remove(at);
      }
    });
  }
  for (auto& th : threads) th.join();
  expect_consistent(*tree_);
  // Every child depends on slot 0, so removing 0 empties the tree.
  EXPECT_TRUE(tree_->remove(0));
  EXPECT_EQ(tree_->count(), 0u) << "every range went with its parent";
}

TEST_F(DriveTreeTest, AMergeableDriveIsMergedIntoItsEqualDrive) {
  const uint32_t mount_type = make_type_code(drive_class::kMountPoint, device_kind::kDisk);
  const uint32_t partition = make_type_code(drive_class::kPartition, device_kind::kUnknown);
  // Slot 0 is a physical disk, slot 1 its partition, and slot 2 an unrelated drive.
  tree_->set(memory_drive("sda", 0, make_type_code(drive_class::kPhysicalDrive, 0)).drive, -1);  // 0
  auto part = memory_drive("sda1", drive_flag::kDependent, partition);
  set_relation(*part.drive, drva_item::kParents, {0});
  ASSERT_EQ(tree_->set(part.drive, -1), 1);
  auto other = memory_drive("other");
  ASSERT_EQ(tree_->set(other.drive, -1), 2);

  // The new mount point (0x400) merges into the partition; the partition keeps its index and its name
  // (given, as good as the mount point's), and takes over 0x40000 and 0x10000 but not 0x400 / 0x200.
  auto mount = memory_drive("/", drive_flag::kMergeable | drive_flag::kEnumerated | drive_flag::kLogicalDisk | 0x10000,
                            mount_type);
  set_relation(*mount.drive, drva_item::kEquals, {1, 2});
  // The mount point lists 1 and 2 as equals and is merged into 1, so set returns 1 and nothing
  // stays at slot 3.
  EXPECT_EQ(tree_->set(mount.drive, -1), 1);
  EXPECT_EQ(tree_->count(), 3u) << "the merged drive's slot was the last and is trimmed";
  auto p = tree_->get(1);
  // The partition keeps kDependent and its name, adds kEnumerated, 0x10000 and kItemsTaken, and
  // takes neither kMergeable nor kLogicalDisk.
  EXPECT_EQ(p->flags(), drive_flag::kDependent | drive_flag::kEnumerated | 0x10000 | drive_flag::kItemsTaken)
      << std::hex << p->flags();
  EXPECT_EQ(p->display_name(), "sda1");
  // 1's equals now hold 2, taken over from the merged drive.
  EXPECT_EQ(relation(*tree_, 1, drva_item::kEquals), Indices{2}) << "the other equal is taken over";
  EXPECT_EQ(relation(*tree_, 1, drva_item::kParents), Indices{0});
  expect_consistent(*tree_);
}

TEST_F(DriveTreeTest, AnExistingMergeableDriveIsMergedIntoTheNewOneWithTheBetterName) {
  const uint32_t partition = make_type_code(drive_class::kPartition, device_kind::kUnknown);
  // 0: a mount point, mergeable, named by its creator; it has a child of its own.
  auto mount =
      memory_drive("/mnt/data", drive_flag::kMergeable | 0x100000, make_type_code(drive_class::kMountPoint, 0));
  ASSERT_EQ(tree_->set(mount.drive, -1), 0);
  auto sub = memory_drive("sub", drive_flag::kDependent);
  set_relation(*sub.drive, drva_item::kParents, {0});
  ASSERT_EQ(tree_->set(sub.drive, -1), 1);
  // 2: an unnamed partition equal to the mount point: it survives and takes the better-ranked name.
  auto part = memory_drive("", 0, partition);
  set_relation(*part.drive, drva_item::kEquals, {0});
  // This time the existing mergeable drive at 0 is merged into the new one. The new one keeps slot
  // 2, and slot 0 empties but is not trimmed because slots 1 and 2 follow it.
  const int32_t survivor = tree_->set(part.drive, -1);
  EXPECT_EQ(survivor, 2);
  EXPECT_FALSE(tree_->get(0));
  EXPECT_EQ(tree_->count(), 3u);
  auto s = tree_->node(2);
  // The given name outranks the empty one, so the survivor takes "/mnt/data" with rank Given. It
  // gains 0x100000 but not kMergeable, and child 1 is re-parented to 2.
  EXPECT_EQ(s->display_name(), "/mnt/data");
  EXPECT_EQ(s->name_rank(), NameRank::Given);
  EXPECT_TRUE(s->flags() & 0x100000);
  EXPECT_FALSE(s->flags() & drive_flag::kMergeable);
  EXPECT_EQ(relation(*tree_, 2, drva_item::kChildren), Indices{1}) << "the child moved along";
  EXPECT_EQ(relation(*tree_, 1, drva_item::kParents), Indices{2});
  EXPECT_TRUE(relation(*tree_, 2, drva_item::kEquals).empty());
  expect_consistent(*tree_);
  // resolve_equals of a settled drive changes nothing.
  EXPECT_EQ(tree_->resolve_equals(2), 2);
  // resolve_equals returns the index itself for a settled drive and -1 for an empty slot.
  EXPECT_EQ(tree_->resolve_equals(0), -1);
}

// Builds a 144-byte identification record with the vendor at offset 0, the product at 32, the
// firmware at 96 and a fixed serial at 112; all other bytes stay zero.
std::vector<std::byte> identification(const char* vendor, const char* product, const char* firmware) {
  std::vector<std::byte> id(144);
  std::memcpy(id.data(), vendor, std::strlen(vendor));
  std::memcpy(id.data() + 32, product, std::strlen(product));
  std::memcpy(id.data() + 96, firmware, std::strlen(firmware));
  std::memcpy(id.data() + 112, "SERIAL", 6);
  return id;
}

TEST_F(DriveTreeTest, GeneratedNamesAndRanks) {
  struct Case {
    const char* given;
    uint32_t type;
    bool recognized;
    const char* name;
    NameRank rank;
  };
  // Unnamed drives get a name derived from their type code followed by their slot index, so the
  // six cases placed at 0 to 5 end in 0 to 5. A partition holding item 16 of kRcfs is named
  // Recognized, and an unknown class is named Unknown.
  const Case cases[] = {
      {"", make_type_code(drive_class::kPhysicalDrive, device_kind::kDisk), false, "Disk0", NameRank::Generated},
      {"", make_type_code(drive_class::kPhysicalDrive, device_kind::kCdrom), false, "CDROM1", NameRank::Generated},
      {"", make_type_code(drive_class::kPhysicalDrive, 0xFFFF), false, "Physical Drive2", NameRank::Generated},
      {"", make_type_code(drive_class::kMountPoint, device_kind::kDisk), false, "Mount Point3", NameRank::Generated},
      {"", make_type_code(drive_class::kPartition, 0xFFFF), true, "Recognized4", NameRank::Generated},
      {"", make_type_code(77, 0), false, "Unknown5", NameRank::Generated},
      {"given", make_type_code(drive_class::kPhysicalDrive, 0), false, "given", NameRank::Given},
  };
  for (const auto& c : cases) {
    auto d = memory_drive(c.given, 0, c.type);
    // Sixteen zero bytes under kRcfs are enough to count as recognized.
    if (c.recognized) d.drive->set_bytes(16, kind::kRcfs, std::vector<std::byte>(16));
    const int32_t i = tree_->set(d.drive, -1);
    auto n = tree_->node(i);
    EXPECT_EQ(n->display_name(), c.name);
    EXPECT_EQ(n->name_rank(), c.rank) << c.name;
  }
}

TEST_F(DriveTreeTest, TheIdentificationNamesTheDriveWhateverItsRank) {
  auto d = memory_drive("sda", 0, make_type_code(drive_class::kPhysicalDrive, 0));
  // The name joins vendor, product and firmware, collapses runs of spaces and tabs, trims the ends
  // and leaves out the serial. It replaces the given name "sda" with rank Identification.
  d.drive->set_bytes(1, kind::kIdnt, identification("  ATA  ", "Samsung\t SSD   860 ", "FW1"));
  const int32_t i = tree_->set(d.drive, -1);
  auto n = tree_->node(i);
  EXPECT_EQ(n->display_name(), "ATA Samsung SSD 860 FW1");
  EXPECT_EQ(n->name_rank(), NameRank::Identification);

  // Items taken over later: a generated name is not promoted by them, an identification renames.
  auto unnamed = memory_drive("", 0, make_type_code(drive_class::kMountPoint, 0));
  // take_over_items copies another drive's items into the node. Without an identification a
  // generated name keeps its rank; with one, the node is renamed even from the product alone.
  auto m = tree_->node(tree_->set(unnamed.drive, -1));
  ASSERT_EQ(m->name_rank(), NameRank::Generated);
  auto extra = memory_drive("", 0);
  extra.drive->set_u32(1, kind::kCtrl, 1);
  m->take_over_items(*extra.drive);
  EXPECT_EQ(m->name_rank(), NameRank::Generated);
  EXPECT_TRUE(m->has_item(1, kind::kCtrl));
  auto ident = memory_drive("", 0);
  ident.drive->set_bytes(1, kind::kIdnt, identification("", "QEMU HARDDISK", ""));
  m->take_over_items(*ident.drive);
  EXPECT_EQ(m->display_name(), "QEMU HARDDISK");
  EXPECT_EQ(m->name_rank(), NameRank::Identification);

  // Empty or short identifications name nothing.
  EXPECT_EQ(identification_name(identification("", " \t ", "")), u"");
  // A 10-byte buffer, far shorter than the 144-byte record, still yields its ten letters as the
  // name.
  EXPECT_EQ(identification_name(std::vector<std::byte>(10, std::byte{'A'})), u"AAAAAAAAAA");
  EXPECT_EQ(identification_name({}), u"");
}

TEST(DriveTreeIndices, EncodeAndDecode) {
  // Each index takes 4 bytes, so three indices give 12, and the largest 32-bit value round-trips.
  // A trailing byte short of a whole entry is ignored.
  const Indices v{0, 1, 0xFFFFFFFF};
  auto bytes = encode_indices(v);
  EXPECT_EQ(bytes.size(), 12u);
  EXPECT_EQ(decode_indices(bytes), v);
  bytes.push_back(std::byte{1});  // a partial entry is ignored
  EXPECT_EQ(decode_indices(bytes), v);
  EXPECT_TRUE(decode_indices({}).empty());
}

}  // namespace
}  // namespace quorvan
