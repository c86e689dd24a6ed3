/*
 * Exercises the drive property layer from end to end. build_properties turns a Drive's items into
 * a PropertyList whose order comes from the process-wide PropertyRegistry, and property_text and
 * property_size_text render values by type word. dump_properties writes a list line by line
 * through the log, while check_value, set_value, set and set_text send edits back through the
 * drive. Each test sets items on a drive, builds a list and compares names, type words, texts or
 * dumped lines. DebugMode and allow_changes decide which properties are read-only, so tests that
 * depend on that rule pin both before building.
 */
#include "storage/properties.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/settings.h"
#include "storage/drive.h"
#include "storage/drive_names.h"
#include "storage/drive_tree.h"
#include "storage/fourcc.h"
#include "storage/memory_drive.h"
#include "storage/partition_types.h"
#include "storage/range_drive.h"
#include "support/log_capture.h"

namespace quorvan {
namespace {

// Flags passed to dump_properties; dump_lines checks that every captured record carries exactly
// this word, so the dump forwards the caller's flags to each log line.
constexpr uint32_t kDumpFlags = 0x20000002;

// Restores the run-mode flags the test changed.
class DebugMode {
 public:
  // Saves the whole flag word, then sets or clears only kRunModeDebug and leaves the other bits as
  // they were.
  explicit DebugMode(bool on) : saved_(run_mode_flags()) {
    set_run_mode_flags(on ? (saved_ | kRunModeDebug) : (saved_ & ~kRunModeDebug));
  }
  // Restores the full saved word, so scoped DebugMode objects give back the original flags when
  // they are destroyed in reverse order.
  ~DebugMode() { set_run_mode_flags(saved_); }

 private:
  uint32_t saved_;
};

// Creates a drive with id 0 and an empty ReaderFactory; the defaults give the "Physical
// Drive,Disk" type and the name "Disk 1" that the dumps expect, with the name shown as 12 bytes,
// six UTF-16 units.
Ref<Drive> make_drive(uint32_t type_code = make_type_code(drive_class::kPhysicalDrive, device_kind::kDisk),
                      std::string_view name = "Disk 1") {
  return make_ref<Drive>(0u, ReaderFactory{}, type_code, name);
}

// Adds item 1 of kind kCtrl with no data; the read-only tests show that this item alone makes
// properties such as "Name" editable outside debug mode. ASSERT_TRUE in a void helper returns only
// from the helper, so the caller keeps running after a failure.
void allow_changes(Drive& d) { ASSERT_TRUE(d.set_item(1, kind::kCtrl, nullptr, 0)); }

std::vector<std::string> names_of(const PropertyList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.count(); ++i) out.push_back(list.name(i));
  return out;
}

// The index of the property named `name`, or count() when absent.
size_t index_of(const PropertyList& list, std::string_view name) {
  for (size_t i = 0; i < list.count(); ++i)
    if (list.name(i) == name) return i;
  // Returning count() lets tests pass the result straight to list accessors, which fail on an
  // out-of-range index: type() gives 0 and get_value returns false.
  return list.count();
}

// Returns the text of each log record written while dumping at starting indent 0, in order, and
// checks each record's flags along the way.
std::vector<std::string> dump_lines(const PropertyList& list) {
  testing::LogCapture capture;
  dump_properties(list, kDumpFlags, 0);
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.flags, kDumpFlags);
    out.push_back(r.text);
  }
  return out;
}

std::vector<std::byte> bytes_u32(uint32_t v) { return encode_u32(v); }
std::vector<std::byte> bytes_u64(uint64_t v) { return encode_u64(v); }

// Packs five 32-bit fields at offsets 0, 4, 8, 12 and 16. The edit tests map the nested list's
// entries to fields 0, 3, 2 and 4, in that order. Field 1 is never listed, and every edit carries
// it through unchanged.
std::vector<std::byte> drive_control(uint32_t t, uint32_t u, uint32_t a, uint32_t s, uint32_t r) {
  std::vector<std::byte> out(20);
  const uint32_t fields[] = {t, u, a, s, r};
  for (size_t i = 0; i < 5; ++i) store_u32(out.data() + 4 * i, fields[i]);
  return out;
}

// Builds a zero-filled 144-byte record with vendor at 0, product at 32, firmware at 96 and serial
// at 112. Each text must fit in its slot, which runs up to the next offset: 32, 64, 16 and 32
// bytes.
std::vector<std::byte> identification(std::string_view vendor, std::string_view product, std::string_view firmware,
                                      std::string_view serial) {
  std::vector<std::byte> out(144);
  const auto put = [&](size_t offset, std::string_view text) {
    std::memcpy(out.data() + offset, text.data(), text.size());
  };
  put(0, vendor);
  put(32, product);
  put(96, firmware);
  put(112, serial);
  return out;
}

// ---- building ----

TEST(PropertyListTest, NameAndSizeOnlyGiveExactlyTwoPropertiesInOrder) {
  auto d = make_drive();
  ASSERT_TRUE(d->remove_item(base_item::kTypeCode, kind::kBase));  // left: flags, name, size
  // bytes_u64 widens the int 1 << 20 to a 64-bit value; 8 is the width of the encoded value.
  ASSERT_TRUE(d->update_item(size_item::kSize, kind::kSize, bytes_u64(1 << 20).data(), 8));
  auto list = build_properties(*d);
  // Checks the list's name id against its resolved list name, "Drive".
  EXPECT_EQ(list->name_id(), 46081u);
  EXPECT_EQ(list->list_name(), "Drive");
  EXPECT_EQ(names_of(*list), (std::vector<std::string>{"Name", "Size"}));
}

// The items are set in an order unrelated to the expected one, so the list order comes from
// registry groups, not insertion order. Two "Partition Type" entries appear because items 513 and
// 514 of kind kPart share that name; a later test shows 513 read as an MBR code and 514 as a BSD
// code.
TEST(PropertyListTest, BaseItemsAppearInRegistryOrder) {
  auto d = make_drive();
  d->set_text(base_item::kPath, kind::kBase, "/dev/sda");
  d->set_text(base_item::kDriver, kind::kBase, "Linux\\Block\\Physical");
  d->set_u32(size_item::kSectorSize, kind::kSize, 512);
  // Set out of order on purpose: the registry decides the order.
  d->set_u32(base_item::kBusType, kind::kBase, 3);
  d->set_bytes(1, kind::kScsi, std::vector<std::byte>(4));
  d->set_bytes(1, kind::kIdnt, identification("V", "", "", ""));
  d->set_bytes(size_item::kGeometry, kind::kSize, std::vector<std::byte>(20));
  d->set_bytes(base_item::kDriveControl, kind::kBase, drive_control(16, 18, 9, 9, 0));
  d->set_bytes(16, kind::kRcfs, std::vector<std::byte>(16));
  d->set_u64(1, kind::kBldm, 0);
  d->set_u32(2, kind::kBldm, 2);
  d->set_u32(1, kind::kRaid, 0);
  d->set_u64(0, kind::kRaid, 65536);
  d->set_u32(514, kind::kPart, 7);
  d->set_u32(513, kind::kPart, 7);
  d->set_u32(3, kind::kPart, 1);
  d->set_u64(258, kind::kPart, 0);
  d->set_u64(257, kind::kPart, 0);
  d->set_u64(1, kind::kPart, 4096);
  d->set_u64(2, kind::kPart, 0);
  // Four 32-bit words. The expectation below shows the port printed in hex, the IRQ in decimal,
  // and the last two words as "Primary" and "Slave".
  uint32_t ide[4] = {0x1F0, 14, 0, 1};
  d->set_item(1, kind::kIde, ide, sizeof ide);
  auto list = build_properties(*d);
  EXPECT_EQ(names_of(*list), (std::vector<std::string>{"Drive Type",
                                                       "Name",
                                                       "OS Object",
                                                       "Quorvan Driver",
                                                       "Size",
                                                       "Sector Size",
                                                       "Partition Offset",
                                                       "Partition Size",
                                                       "Volume Offset",
                                                       "Number Inside RAID",
                                                       "Partition Number",
                                                       "Partition Type",
                                                       "Partition Type",
                                                       "RAID Block Size",
                                                       "RAID Blocks Order",
                                                       "Supposed Parents Count",
                                                       "Offset of Logical Disk",
                                                       "Recognized FS",
                                                       "Drive Control",
                                                       "Physical Drive Geometry",
                                                       "Device Identification",
                                                       "SCSI Address",
                                                       "Bus Type",
                                                       "IDE Address"}));
  // Both the IDE name and its rendered text come from the single kIde item of 16 bytes.
  EXPECT_EQ(list->text(index_of(*list, "IDE Address")), "IO:1F0 IRQ:14 Primary Slave");
}

TEST(PropertyListTest, ReadOnlyRuleFollowsDebugModeAndCtrl) {
  struct Case {
    bool debug;
    bool ctrl;
    bool size_read_only;  // "Size" carries 0x8000
    bool name_read_only;  // "Name" carries no flag
  };
  // In each case the flag is applied to Size and Name as they come from the drive. Without debug
  // mode, kCtrl frees Name but never Size; with debug mode, neither is read-only.
  const Case cases[] = {
      {false, true, true, false},
      {false, false, true, true},
      {true, true, false, false},
      {true, false, false, false},  // debug mode lifts the rule altogether
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "debug=" << c.debug << " ctrl=" << c.ctrl);
    // The mode is set before the drive and list are built and lasts until the end of the
    // iteration, then reverts.
    DebugMode mode(c.debug);
    auto d = make_drive();
    if (c.ctrl) allow_changes(*d);
    auto list = build_properties(*d);
    const size_t size = index_of(*list, "Size");
    const size_t name = index_of(*list, "Name");
    ASSERT_LT(size, list->count());
    ASSERT_LT(name, list->count());
    EXPECT_EQ((list->type(size) & prop_flag::kReadOnly) != 0, c.size_read_only);
    EXPECT_EQ((list->type(name) & prop_flag::kReadOnly) != 0, c.name_read_only);
    // Masking out kReadOnly leaves 0x8803 in all four cases, so debug mode and kCtrl change only
    // that one bit of Size's type word.
    EXPECT_EQ(list->type(size) & ~prop_flag::kReadOnly, 0x8803u);
  }
}

// ---- registry ----

TEST(PropertyRegistryTest, FirstRegistrationOfAPairWins) {
  // instance() returns one shared registry. The fourcc kinds used here keep each test's pairs
  // apart from the built-in kinds and from each other, since nothing here removes a registration.
  auto& registry = PropertyRegistry::instance();
  const uint32_t kTest = fourcc("TSTA");
  // A null creator is refused and does not claim the pair, so the next call with a real creator
  // succeeds.
  EXPECT_FALSE(registry.register_in_group(250, 1, kTest, 0x006, 46127, nullptr));
  EXPECT_TRUE(registry.register_in_group(250, 1, kTest, 0x006, 46127, property_creators::plain));
  // The same (item, kind) pair is refused even with a different group, type word and name id; find
  // still reports the first descriptor, in group 250.
  EXPECT_FALSE(registry.register_in_group(5, 1, kTest, 0x003, 46155, property_creators::plain));
  auto d = registry.find(1, kTest);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name_id, 46127u);
  EXPECT_EQ(d->type_word, 0x006u);
  EXPECT_EQ(d->group, 250u);
  // The base descriptors cannot be replaced either.
  EXPECT_FALSE(registry.register_in_group(0, size_item::kSize, kind::kSize, 0x003, 46127, property_creators::plain));
}

TEST(PropertyRegistryTest, NewDescriptorGoesAfterItsGroup) {
  auto& registry = PropertyRegistry::instance();
  const uint32_t kTest = fourcc("TSTB");
  // register_property places the descriptor in the group last chosen with set_group. The group is
  // set back to 0 before the second registration, which lands in group 0.
  registry.set_group(64);
  ASSERT_TRUE(registry.register_property(7, kTest, 0x003, 46104, property_creators::plain));
  registry.set_group(0);
  ASSERT_TRUE(registry.register_property(8, kTest, 0x003, 46104, property_creators::plain));
  const auto list = registry.descriptors();
  const auto position = [&](uint32_t item, uint32_t kind) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].item == item && list[i].kind == kind) return i;
    return list.size();
  };
  // Group 64 ends with the geometry; group 100 starts with the identification.
  EXPECT_EQ(position(7, kTest), position(size_item::kGeometry, kind::kSize) + 1);
  EXPECT_EQ(position(1, kind::kIdnt), position(7, kTest) + 1);
  // Group 0 ends with the sector size; group 1 starts with the partition offset.
  EXPECT_EQ(position(8, kTest), position(size_item::kSectorSize, kind::kSize) + 1);
  EXPECT_EQ(position(2, kind::kPart), position(8, kTest) + 1);
  // The whole descriptor table stays sorted by group after both insertions.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].group, list[i].group);
}

TEST(PropertyRegistryTest, StructuredTypeWithoutTableReportsMissingList) {
  const uint32_t kTest = fourcc("TSTC");
  // Type word 0x010 is treated as structured here, but property_creators::plain attaches no field
  // table. The dump therefore reports an error in place of a nested list.
  ASSERT_TRUE(PropertyRegistry::instance().register_in_group(200, 1, kTest, 0x010, 46085, property_creators::plain));
  auto d = make_drive();
  d->set_u32(1, kTest, 2);
  auto list = build_properties(*d);
  const auto lines = dump_lines(*list);
  ASSERT_FALSE(lines.empty());
  // The line keeps the "*" marker, the name and the 4-byte size, then gives the error text where
  // the value would be. It is last because group 200 sorts after the groups of this drive's other
  // items.
  EXPECT_EQ(lines.back(), "* Bus Type [4 bytes]: Property error: No list attached");
}

// ---- text forms ----

TEST(PropertyTextTest, SizeTextDividesWhileAbove32767) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // Divides by 1024 while the value is above 32767 and picks the next unit. 32768 gives 32 Kb;
  // (32767 << 10) + 1023 stays 32767 Kb because integer division drops the remainder. 3 << 30
  // gives 3145728 Kb, then 3072 Mb. INT64_MAX divides four times to 8388607 Tb and stops at the
  // last unit although still above 32767. INT64_MIN shows that large negative values are divided
  // as well.
  const Case cases[] = {
      {0, "0 b"},
      {-1, "-1 b"},
      {32767, "32767 b"},
      {32768, "32 Kb"},
      {int64_t{32767} << 10, "32767 Kb"},
      {(int64_t{32767} << 10) + 1023, "32767 Kb"},
      {int64_t{32768} << 10, "32 Mb"},
      {int64_t{3} << 30, "3072 Mb"},
      {int64_t{1} << 32, "4096 Mb"},
      {int64_t{5} << 40, "5120 Gb"},
      {INT64_MAX, "8388607 Tb"},  // four divisions at most
      {INT64_MIN, "-8388608 Tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(property_size_text(c.value), c.text) << c.value;
}

TEST(PropertyTextTest, TextFormsByType) {
  // from_parts returns an optional; the date it yields is the reference for the 0x007 case.
  const auto parts = DateTime::from_parts({.year = 2001, .month = 2, .day = 3, .hour = 4, .minute = 5, .second = 6});
  ASSERT_TRUE(parts.has_value());
  struct Case {
    uint32_t type_word;
    std::vector<std::byte> value;
    const char* text;
  };
  // In these cases the low bits pick the form: 0x001 is yes or no over two bytes, 0x002 a signed
  // 32-bit number, 0x003 a 64-bit number, 0x005 ASCII cut at the first zero byte, 0x006 text and
  // 0x007 a date. Adding 0x1000 prints hex and 0x800 prints size units. For example, 0xFFFFFFFF as
  // 0x802 is 4294967295 bytes, which divides to 4194303 Kb and then 4095 Mb.
  const Case cases[] = {
      {0x001, {std::byte{0}, std::byte{0}}, "No"},
      {0x001, {std::byte{0}, std::byte{2}}, "Yes"},
      {0x002, bytes_u32(0xFFFFFFFF), "-1"},
      {0x1002, bytes_u32(0xFFFFFFFF), "0xffffffff"},
      {0x802, bytes_u32(0xFFFFFFFF), "4095 Mb"},  // 32-bit sizes are unsigned
      {0x803, bytes_u64(UINT64_MAX), "-1 b"},     // a drive of unknown size
      {0x003, bytes_u64((uint64_t{1} << 32) + 5), "4294967301"},
      {0x1003, bytes_u64((uint64_t{1} << 32) + 5), "0x100000005"},
      {0x203, {std::byte{200}}, "200"},
      {0x006, encode_text("Mount Point"), "Mount Point"},
      {0x005, {std::byte{'A'}, std::byte{'T'}, std::byte{'A'}, std::byte{0}, std::byte{'x'}}, "ATA"},
      {0x007, bytes_u64(parts->ticks()), "3.2.2001 4:5:6"},
      {0x007, bytes_u64(UINT64_MAX), "Invalid DateTime"},
      {0x208, bytes_u32(1), "Unknown property type: 0x208"},
  };
  for (const auto& c : cases) EXPECT_EQ(property_text(c.type_word, c.value), c.text) << std::hex << c.type_word;
}

TEST(PropertyTextTest, DriveTypeNamesClassAndKind) {
  struct Case {
    uint16_t drive_class;
    uint16_t device_kind;
    const char* text;
  };
  // The class name and device kind name are joined by a comma. kUnknown drops the suffix, while an
  // unnamed kind value such as 7 prints ",Unknown". An unnamed class prints "Unknown" alone.
  const Case cases[] = {
      {drive_class::kMountPoint, device_kind::kDisk, "Mount Point,Disk"},
      {drive_class::kOsFile, device_kind::kUnknown, "OS File"},
      {drive_class::kPhysicalDrive, device_kind::kCdrom, "Physical Drive,CDROM"},
      {drive_class::kRaid5, device_kind::kLdmVolume, "RAID5,LDM Volume"},
      {99, device_kind::kUnknown, "Unknown"},
      {drive_class::kPartition, 7, "Partition,Unknown"},
  };
  for (const auto& c : cases) {
    auto d = make_drive(make_type_code(c.drive_class, c.device_kind));
    auto list = build_properties(*d);
    // Drive Type comes first in every case and keeps type word 0x206 whatever the class.
    ASSERT_EQ(list->name(0), "Drive Type");
    EXPECT_EQ(list->text(0), c.text);
    EXPECT_EQ(list->type(0), 0x206u);
  }
  EXPECT_EQ(drive_class_name(drive_class::kStripeSet), "Stripe Set");
  EXPECT_EQ(device_kind_name(device_kind::kRamDisk), "RAM Disk");
}

TEST(PropertyTextTest, PartitionTypesAndValueNames) {
  auto d = make_drive();
  d->set_u32(513, kind::kPart, 0x07);
  d->set_u32(514, kind::kPart, 7);
  d->set_u32(base_item::kBusType, kind::kBase, 5);
  d->set_u32(1, kind::kRaid, 1);
  auto list = build_properties(*d);
  std::vector<std::string> texts;
  for (size_t i = 0; i < list->count(); ++i)
    if (list->name(i) == "Partition Type" || list->name(i) == "Bus Type" || list->name(i) == "RAID Blocks Order")
      texts.push_back(list->text(i));
  // The order follows the registry: both partition types, then RAID Blocks Order, then Bus Type.
  // Named values print their table name, and partition types also append the raw code in hex.
  EXPECT_EQ(texts, (std::vector<std::string>{"NTFS / HPFS / exFAT (0x7)", "4.2BSD FFS (0x7)", "Continuous", "USB"}));

  auto unknown = make_drive();
  unknown->set_u32(513, kind::kPart, 0x99);
  unknown->set_u32(base_item::kBusType, kind::kBase, 12);
  list = build_properties(*unknown);
  EXPECT_EQ(list->text(index_of(*list, "Partition Type")), "Unknown (0x99)");
  // A bus type with no table entry prints the bare number. value_names still returns the full
  // 12-entry table that offers the choices.
  EXPECT_EQ(list->text(index_of(*list, "Bus Type")), "12");
  const ValueNameTable* table = list->value_names(index_of(*list, "Bus Type"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size(), 12u);

  EXPECT_EQ(mbr_partition_type_name(0x83), "Linux");
  // Lookups return nullopt outside their tables; 0x100 is outside the one-byte MBR type range.
  EXPECT_EQ(mbr_partition_type_name(0x100), std::nullopt);
  EXPECT_EQ(bsd_partition_type_name(1), "Swap");
  EXPECT_EQ(bsd_partition_type_name(200), std::nullopt);
}

// ---- dump ----

TEST(PropertyDumpTest, SizeLineOfAThreeGigabyteDrive) {
  DebugMode mode(false);
  auto d = make_drive();
  allow_changes(*d);  // "Size" stays read-only outside debug mode all the same
  ASSERT_TRUE(d->update_item(size_item::kSize, kind::kSize, bytes_u64(uint64_t{3} << 30).data(), 8));
  const auto lines = dump_lines(*build_properties(*d));
  // 3 << 30 bytes divides to 3145728 Kb, then 3072 Mb, and the value is 8 bytes wide.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* Size [8 bytes]: 3072 Mb"), lines.end());
}

TEST(PropertyDumpTest, NestedListsAreMarkedAndIndented) {
  DebugMode mode(false);
  auto d = make_drive();
  d->set_text(base_item::kPath, kind::kBase, "/dev/sda");
  ASSERT_TRUE(d->update_item(size_item::kSize, kind::kSize, bytes_u64(uint64_t{3} << 30).data(), 8));
  d->set_u32(size_item::kSectorSize, kind::kSize, 512);
  d->set_bytes(base_item::kDriveControl, kind::kBase, drive_control(16, 18, 9, 9, 3));
  // Geometry record: a 64-bit cylinder count, then tracks per cylinder, sectors per track and
  // sector size as 32-bit words, 20 bytes in all.
  std::vector<std::byte> geometry(20);
  store_u64(geometry.data(), 391);
  store_u32(geometry.data() + 8, 255);
  store_u32(geometry.data() + 12, 63);
  store_u32(geometry.data() + 16, 512);
  d->set_bytes(size_item::kGeometry, kind::kSize, geometry);
  d->set_bytes(1, kind::kIdnt, identification("ACME", "Model X", "", ""));
  d->set_u32(base_item::kBusType, kind::kBase, 1);
  // "*" marks a plain read-only line and "+" a property with a nested list, whose value text is
  // empty. Its fields follow, indented two more spaces. Drive Control lists only four of its five
  // fields, with I/O Unit reading 2^9 from field 3. Device Identification lists only the nonempty
  // Vendor and Product.
  const std::vector<std::string> expected = {
      "* Drive Type [38 bytes]: Physical Drive,Disk",
      "* Name [12 bytes]: Disk 1",
      "* OS Object [16 bytes]: /dev/sda",
      "* Size [8 bytes]: 3072 Mb",
      "* Sector Size [4 bytes]: 512 b",
      "+ Drive Control [20 bytes]: ",
      "  * Maximum Transfer [4 bytes]: 64 Kb",
      "  * I/O Unit [4 bytes]: 512 b",
      "  * Buffer Alignment [4 bytes]: 512 b",
      "  * I/O Tries [4 bytes]: 3",
      "+ Physical Drive Geometry [20 bytes]: ",
      "  * Cylinders [8 bytes]: 391",
      "  * Tracks Per Cylinder [4 bytes]: 255",
      "  * Sectors Per Track [4 bytes]: 63",
      "  * Sector Size [4 bytes]: 512 b",
      "+ Device Identification [144 bytes]: ",
      "  * Vendor [32 bytes]: ACME",
      "  * Product [64 bytes]: Model X",
      "* Bus Type [4 bytes]: IDE/ATA",
  };
  EXPECT_EQ(dump_lines(*build_properties(*d)), expected);
}

TEST(PropertyDumpTest, EditableMarkerIndentAndDepthLimit) {
  DebugMode mode(false);
  auto d = make_drive();
  allow_changes(*d);
  d->set_bytes(1, kind::kScsi, std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}});
  auto list = build_properties(*d);
  testing::LogCapture capture;
  dump_properties(*list, kDumpFlags, 4);
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) lines.push_back(r.text);
  // A starting indent of 4 prefixes four spaces. With kCtrl outside debug mode, Name is editable
  // and marked "#", while Drive Type, Size and the SCSI fields keep "*". Size prints -1 b, the
  // all-ones 64-bit value the text test also renders that way.
  const std::vector<std::string> expected = {
      "    * Drive Type [38 bytes]: Physical Drive,Disk",
      "    # Name [12 bytes]: Disk 1",
      "    * Size [8 bytes]: -1 b",
      "    + SCSI Address [4 bytes]: ",
      "      * Port Number [1 bytes]: 1",
      "      * Path Id [1 bytes]: 2",
      "      * Target Id [1 bytes]: 3",
      "      * Lun [1 bytes]: 4",
  };
  EXPECT_EQ(lines, expected);
  capture.clear();
  dump_properties(*list, kDumpFlags, 2047);
  EXPECT_EQ(capture.records().size(), 4u);  // the top level; the nested list would start at 2049
  capture.clear();
  // An indent of 2048 prints nothing, so lines are written only while the indent is below 2048.
  dump_properties(*list, kDumpFlags, 2048);
  EXPECT_TRUE(capture.records().empty());
}

// ---- structured items ----

TEST(StructuredPropertyTest, IdentificationShowsOnlyFieldsThatAreSet) {
  auto d = make_drive();
  d->set_bytes(1, kind::kIdnt, identification("", "", "1.0", "S123"));
  auto list = build_properties(*d);
  // nested() gives the field list behind a "+" property; it carries the parent's name as its own
  // list name.
  auto nested = list->nested(index_of(*list, "Device Identification"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->list_name(), "Device Identification");
  EXPECT_EQ(names_of(*nested), (std::vector<std::string>{"Firmware", "Serial Number"}));
  EXPECT_EQ(nested->text(1), "S123");
  EXPECT_EQ(list->type(index_of(*list, "Device Identification")) & prop_type::kMask, prop_type::kList);

  // With every field empty, no property is produced at all, so index_of returns count().
  d->set_bytes(1, kind::kIdnt, identification("", "", "", ""));
  list = build_properties(*d);
  EXPECT_EQ(index_of(*list, "Device Identification"), list->count());

  // A truncated record shows the fields that fit.
  auto record = identification("ACME", "Model X", "1.0", "S123");
  // 100 bytes still hold vendor (0 to 31) and product (32 to 95) but cut firmware (96 to 111), so
  // only the first two fields appear.
  record.resize(100);
  d->set_bytes(1, kind::kIdnt, record);
  list = build_properties(*d);
  nested = list->nested(index_of(*list, "Device Identification"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(names_of(*nested), (std::vector<std::string>{"Vendor", "Product"}));
}

// A reader that records the drive-control records its drive passes on.
class RecordingReader : public Reader {
 public:
  RecordingReader(Drive* drive, bool writable, std::vector<std::vector<std::byte>>* seen)
      : Reader(drive, writable), seen_(seen) {}
  // A fixed size of 1 MiB, independent of the drive's items.
  int64_t size() const override { return 1 << 20; }
  // Copies the full drive-control record each time one arrives and returns false for every other
  // item.
  bool update_item(uint32_t item, uint32_t kind, const void* value, size_t size) override {
    if (item != base_item::kDriveControl || kind != kind::kBase) return false;
    const auto* p = static_cast<const std::byte*>(value);
    seen_->emplace_back(p, p + size);
    return true;
  }

 protected:
  // Reads report full success without touching the buffer; writes report zero bytes.
  uint32_t raw_read(void*, int64_t, uint32_t size) override { return size; }
  uint32_t raw_write(const void*, int64_t, uint32_t) override { return 0; }

 private:
  std::vector<std::vector<std::byte>>* seen_;
};

TEST(StructuredPropertyTest, DriveControlChoicesAndEditPassTheWholeRecord) {
  DebugMode mode(false);
  std::vector<std::vector<std::byte>> seen;
  // The factory gives each reader it creates the same seen vector, so every drive-control update
  // that reaches a reader is recorded in one place.
  auto d = make_ref<Drive>(
      0u,
      [&seen](Drive& drive, bool writable) -> Ref<Reader> {
        return make_valid<RecordingReader>(&drive, writable, &seen);
      },
      make_type_code(drive_class::kPhysicalDrive, device_kind::kDisk), std::string_view("Disk 1"));
  allow_changes(*d);
  d->set_u32(size_item::kSectorSize, kind::kSize, 1024);
  d->set_bytes(base_item::kDriveControl, kind::kBase, drive_control(16, 18, 9, 10, 2));
  // The reader is opened before any edit, so later updates have a reader to reach and can be
  // counted in seen.
  ASSERT_TRUE(d->reader(ReaderKind::ReadOnly));

  auto list = build_properties(*d);
  auto control = list->nested(index_of(*list, "Drive Control"));
  ASSERT_TRUE(control);
  ASSERT_EQ(names_of(*control),
            (std::vector<std::string>{"Maximum Transfer", "I/O Unit", "Buffer Alignment", "I/O Tries"}));
  EXPECT_EQ(control->type(0), 0xC10u);
  EXPECT_EQ(control->type(3), 0x003u);
  const auto exponents = [](const ValueNameTable* t) {
    std::vector<uint32_t> out;
    for (const auto& e : *t) out.push_back(e.value);
    return out;
  };
  // Choices are power-of-two exponents. Maximum Transfer runs 10 to 18, that is 1 Kb to 256 Kb.
  // With the 1024-byte sector size set above, I/O Unit starts at 2^10 and runs to 16. Buffer
  // Alignment runs 1 to 12, that is 2 b to 4 Kb.
  EXPECT_EQ(exponents(control->value_names(0)), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18}));
  EXPECT_EQ(exponents(control->value_names(1)), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(exponents(control->value_names(2)), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(control->value_names(0)->back().name, "256 Kb");
  EXPECT_EQ(control->value_names(2)->front().name, "2 b");

  // An exponent outside the choices is refused and nothing reaches the drive.
  std::string error;
  // 19 lies outside 10 to 18, so set_value fails and fills the error text before anything is
  // written.
  EXPECT_FALSE(control->set_value(0, bytes_u32(19).data(), 4, error));
  EXPECT_EQ(error, "Invalid data to set");
  EXPECT_TRUE(seen.empty());

  ASSERT_TRUE(control->set_value(0, bytes_u32(17).data(), 4, error)) << error;
  ASSERT_EQ(seen.size(), 1u);
  // Only field 0 changes; the other four are carried through, and the item stored on the drive
  // matches what the reader received.
  EXPECT_EQ(seen[0], drive_control(17, 18, 9, 10, 2));
  EXPECT_EQ(d->get_bytes(base_item::kDriveControl, kind::kBase), drive_control(17, 18, 9, 10, 2));
  // The text is read back from the drive: 2^17 = 131072 bytes, shown as 128 Kb.
  EXPECT_EQ(control->text(0), "128 Kb");

  // The text "5" becomes field 4 and passes the whole record through again.
  EXPECT_EQ(control->set_text(3, "5"), PropertyError::None);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], drive_control(17, 18, 9, 10, 5));
  // "4096 b" parses back to exponent 12 (4096 = 2^12) and is stored in field 2.
  EXPECT_EQ(control->set_text(2, "4096 b"), PropertyError::None);
  EXPECT_EQ(seen.back(), drive_control(17, 18, 12, 10, 5));
}

TEST(StructuredPropertyTest, FieldsOfAReadOnlyListAreReadOnly) {
  DebugMode mode(false);
  auto d = make_drive();  // no (1,'CTRL')
  d->set_bytes(base_item::kDriveControl, kind::kBase, drive_control(16, 18, 9, 9, 0));
  auto list = build_properties(*d);
  auto control = list->nested(index_of(*list, "Drive Control"));
  ASSERT_TRUE(control);
  std::string error;
  // Without kCtrl and outside debug mode, every field of the nested list is read-only, even I/O
  // Tries; the error text says so and the stored item stays as it was.
  EXPECT_FALSE(control->set_value(3, bytes_u32(4).data(), 4, error));
  EXPECT_EQ(error, "Can't modify read-only data");
  EXPECT_EQ(d->get_bytes(base_item::kDriveControl, kind::kBase), drive_control(16, 18, 9, 9, 0));
}

// ---- edits ----

TEST(PropertyEditTest, ErrorTextsAndWritesThroughTheDrive) {
  DebugMode mode(true);
  auto d = make_drive();
  allow_changes(*d);
  ASSERT_TRUE(d->update_item(size_item::kSize, kind::kSize, bytes_u64(4096).data(), 8));
  d->set_u32(1, kind::kRaid, 0);
  auto list = build_properties(*d);
  const size_t size = index_of(*list, "Size");
  const size_t name = index_of(*list, "Name");
  const size_t type = index_of(*list, "Drive Type");
  const size_t order = index_of(*list, "RAID Blocks Order");
  ASSERT_LT(order, list->count());

  struct Case {
    size_t index;
    std::vector<std::byte> value;
    const char* check_error;  // empty: accepted
    const char* set_error;
  };
  // check_value tests the index, the read-only flag, the width, table membership and the UTF-16
  // length without writing. That is why shrinking Size passes the check and fails only when
  // set_value asks the drive. The cases run in order, so the last three leave size 8192, order 1
  // and the name "Renamed".
  const Case cases[] = {
      {list->count(), bytes_u64(8192), "Invalid data to set", "Invalid data to set"},
      {type, encode_text("Device"), "Can't modify read-only data", "Can't modify read-only data"},
      {size, bytes_u32(8192), "Invalid data to set", "Invalid data to set"},   // wrong width
      {size, bytes_u64(1024), "", "Invalid data to set"},                      // the drive refuses to shrink
      {order, bytes_u32(2), "Invalid data to set", "Invalid data to set"},     // not in the table
      {name, {std::byte{'x'}}, "Invalid data to set", "Invalid data to set"},  // odd UTF-16 length
      {size, bytes_u64(8192), "", ""},
      {order, bytes_u32(1), "", ""},
      {name, encode_text("Renamed"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index);
    std::string checked, set;
    // An empty expected text means success, with no error text written.
    EXPECT_EQ(list->check_value(c.index, c.value.data(), c.value.size(), checked), *c.check_error == '\0');
    EXPECT_EQ(checked, c.check_error);
    EXPECT_EQ(list->set_value(c.index, c.value.data(), c.value.size(), set), *c.set_error == '\0');
    EXPECT_EQ(set, c.set_error);
  }
  EXPECT_EQ(d->size(), 8192);
  EXPECT_EQ(d->get_u32(1, kind::kRaid), 1u);
  EXPECT_EQ(d->display_name(), "Renamed");
  EXPECT_EQ(list->text(name), "Renamed");  // lists read the drive's items afresh

  size_t needed = 0;
  // A null buffer asks only for the needed size: 8 bytes for the 64-bit Size.
  ASSERT_TRUE(list->get_value(size, nullptr, needed));
  EXPECT_EQ(needed, 8u);
  std::byte small[4];
  needed = sizeof small;
  // A 4-byte buffer cannot hold the 8-byte value, so the call fails.
  EXPECT_FALSE(list->get_value(size, small, needed));
  EXPECT_FALSE(list->get_value(list->count(), nullptr, needed));
  // An out-of-range index gives type word 0.
  EXPECT_EQ(list->type(list->count()), 0u);
}

TEST(PropertyEditTest, SetTextParsesByType) {
  DebugMode mode(true);
  auto d = make_drive();
  allow_changes(*d);
  ASSERT_TRUE(d->update_item(size_item::kSize, kind::kSize, bytes_u64(4096).data(), 8));
  d->set_u32(1, kind::kRaid, 1);
  d->set_u64(258, kind::kPart, 0);
  auto list = build_properties(*d);
  // "2 mb" is accepted in lowercase and stored as 2 MiB, 2097152 bytes.
  EXPECT_EQ(list->set_text(index_of(*list, "Size"), "2 mb"), PropertyError::None);
  EXPECT_EQ(d->size(), 2 << 20);
  // The text matches an entry of the RAID Blocks Order table, and that entry's value, 0, is
  // stored.
  EXPECT_EQ(list->set_text(index_of(*list, "RAID Blocks Order"), "standard"), PropertyError::None);
  EXPECT_EQ(d->get_u32(1, kind::kRaid), 0u);
  EXPECT_EQ(list->set_text(index_of(*list, "Number Inside RAID"), "12"), PropertyError::None);
  // Number Inside RAID is backed by the 64-bit item 258 of kind kPart; non-numeric text gives
  // InvalidData and leaves that item untouched.
  EXPECT_EQ(d->get_u64(258, kind::kPart), 12u);
  EXPECT_EQ(list->set_text(index_of(*list, "Number Inside RAID"), "twelve"), PropertyError::InvalidData);
  EXPECT_EQ(list->set_text(index_of(*list, "Drive Type"), "Device"), PropertyError::ReadOnly);
}

TEST(PropertyEditTest, RegionMustFitIntoItsParent) {
  DebugMode mode(false);
  constexpr int64_t kMiB = 1 << 20;
  auto tree = DriveTree::create();
  auto image = std::make_shared<MemoryImage>();
  image->bytes.resize(10 * kMiB);
  const int32_t parent = tree->set(make_memory_drive(image), -1);
  ASSERT_GE(parent, 0);
  // The region starts 1 MiB into the 10 MiB parent and is 2 MiB long; the cases below trace from
  // these values.
  auto range = create_range_drive(*tree, parent, kMiB, 2 * kMiB, "Region", 0);
  ASSERT_TRUE(range);
  const int32_t index = tree->set(range, -1);
  ASSERT_GE(index, 0);
  Ref<Drive> region = tree->get(index);
  allow_changes(*region);
  // find_single_parent resolves the region's parent through the live tree, so the edits below are
  // checked against the 10 MiB image.
  EXPECT_EQ(find_single_parent(*region), tree->get(parent));

  auto list = build_properties(*region);
  const size_t offset = index_of(*list, "Partition Offset");
  const size_t size = index_of(*list, "Partition Size");
  ASSERT_LT(size, list->count());
  EXPECT_EQ(list->type(offset), 0x803u);

  struct Case {
    size_t index;
    int64_t value;
    PropertyError error;
  };
  // Cases run in order against offset 1 MiB. A size of 9 MiB + 1 ends one byte past 10 MiB. An
  // offset of 9 MiB plus the current 2 MiB size is 11 MiB. An offset of -1 is rejected as invalid
  // data, not as a parent overflow, and INT64_MAX reports ParentSize. A size of 9 MiB ends exactly
  // at 10 MiB and is accepted.
  const Case cases[] = {
      {size, 9 * kMiB + 1, PropertyError::ParentSize},  // one byte past the parent's end
      {offset, 9 * kMiB, PropertyError::ParentSize},    // 9 MiB + 2 MiB > 10 MiB
      {offset, -1, PropertyError::InvalidData},        {offset, INT64_MAX, PropertyError::ParentSize},
      {size, 9 * kMiB, PropertyError::None},  // exactly up to the parent's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << " value " << c.value);
    EXPECT_EQ(list->set(c.index, bytes_u64(static_cast<uint64_t>(c.value))), c.error);
  }
  std::string error;
  const auto too_far = bytes_u64(3 * kMiB);
  // An offset of 3 MiB plus the new 9 MiB size gives 12 MiB; set_value reports ParentSize as this
  // message.
  EXPECT_FALSE(list->set_value(offset, too_far.data(), 8, error));
  EXPECT_EQ(error, "Please enter value, which fit into parent's size");
  // The failed edits leave the stored offset at 1 MiB; only the accepted size change was kept.
  EXPECT_EQ(region->get_i64(part_item::kOffset, kind::kPart), kMiB);
  EXPECT_EQ(region->get_i64(part_item::kSize, kind::kPart), 9 * kMiB);
  // The open region was reopened: its reader and its size follow the edit at once.
  auto reader = region->reader(ReaderKind::ReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), 9 * kMiB);
  EXPECT_EQ(region->size(), 9 * kMiB);

  // A drive whose parent is not in a live tree is not limited.
  auto loose = make_drive();
  allow_changes(*loose);
  loose->set_u64(part_item::kOffset, kind::kPart, 0);
  loose->set_u64(part_item::kSize, kind::kPart, kMiB);
  // The parents item names the tree index, but this drive itself is not in a tree, so
  // find_single_parent gives null. No limit then applies, and 64 MiB is accepted even though the
  // image is 10 MiB.
  loose->set_u32(drva_item::kParents, kind::kDrva, static_cast<uint32_t>(parent));
  EXPECT_EQ(find_single_parent(*loose), nullptr);
  list = build_properties(*loose);
  EXPECT_EQ(list->set(index_of(*list, "Partition Size"), bytes_u64(64 * kMiB)), PropertyError::None);
}

}  // namespace
}  // namespace quorvan
