/*
 * Tests partition table reading and the drives built from it. A parameterised test reads every
 * sfdisk-made fixture image and compares each partition with the manifest's JSON. Further tests
 * open images through `CDataManager` to check child drives, their items, names and properties.
 * Hand-built images check damaged MBR tables, logical chains, a BSD label in a slice, and GPT
 * disks. `over` turns an in-memory image into the `DiskBytes` read callback every reader call
 * uses, `Disk` and `GptDisk` build the images, and `mentions` searches the collected problem
 * texts.
 */
#include "storage/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/crc32.h"
#include "fs/file_system.h"
#include "storage/data_manager.h"
#include "storage/disk_partitions.h"
#include "storage/properties.h"
#include "storage/range_drive.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace quorvan {
namespace {

using part_format::GptEntry;
using part_format::GptHeader;
using part_format::MbrSector;
using testing::fixture_image;
using testing::fixture_image_manifest;
using testing::fixture_manifest;

std::vector<std::byte> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// The callback keeps a reference to `disk`, so the vector must outlive it. Testing `offset > size`
// first lets `size - offset` never wrap: with a 1000-byte disk, a 16-byte read at 990 fails since
// 16 > 10, while a read ending exactly at byte 1000 succeeds.
DiskBytes over(const std::vector<std::byte>& disk) {
  return [&disk](uint64_t offset, std::span<std::byte> out) {
    if (offset > disk.size() || out.size() > disk.size() - offset) return false;
    std::memcpy(out.data(), disk.data() + offset, out.size());
    return true;
  };
}

// A substring match, so tests can check a distinctive phrase without the whole problem text.
bool mentions(const std::vector<std::string>& problems, std::string_view part) {
  for (const auto& p : problems)
    if (p.find(part) != std::string::npos) return true;
  return false;
}

// ---- the disks made by sfdisk ----

class DiskFixtureTest : public ::testing::TestWithParam<std::string> {};

// Every partition lies where sfdisk put it (its JSON dump, kept in the manifest), whatever damage the image
// carries beside it.
TEST_P(DiskFixtureTest, PartitionsLieWhereSfdiskPutThem) {
  const auto& entry = fixture_image_manifest(GetParam());
  const auto disk = read_file(fixture_image(GetParam()));
  std::vector<std::string> problems;
  // Offset 0 is the start of the table's disk; the problems vector collects every damage report
  // for the checks at the end.
  const auto table = read_partition_table(over(disk), disk.size(), 0, &problems);
  ASSERT_TRUE(table);
  const auto sector = entry.at("sector_size").get<uint64_t>();
  EXPECT_EQ(table->sector_size, sector);
  EXPECT_EQ(scheme_name(table->scheme), entry.at("scheme").get<std::string>());
  const auto& expected = entry.at("partitions");
  ASSERT_EQ(table->partitions.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const TablePartition& p = table->partitions[i];
    SCOPED_TRACE(p.number);
    EXPECT_EQ(p.number, e.at("number").get<uint32_t>());
    // The manifest gives start and size in sectors, so both are multiplied by the sector size
    // sfdisk used.
    EXPECT_EQ(p.offset, e.at("start").get<uint64_t>() * sector);
    EXPECT_EQ(p.size, e.at("size").get<uint64_t>() * sector);
    EXPECT_FALSE(p.clamped());
    const std::string type = e.at("type");
    if (table->scheme == PartitionScheme::Gpt) {
      EXPECT_EQ(guid_text(p.type_guid), type);
      EXPECT_EQ(std::string(p.name.begin(), p.name.end()), e.at("gpt_name").get<std::string>());
    } else {
      // MBR types are kept in the manifest as hex text and parsed in base 16.
      EXPECT_EQ(p.mbr_type, std::stoul(type, nullptr, 16));
    }
  }
  const std::string name = GetParam();
  // Only the image with a zeroed primary GPT header must fall back to the backup. Every image
  // without deliberate damage must report no problems at all.
  EXPECT_EQ(table->gpt_backup, name == "gpt-primary-zeroed");
  if (name == "gpt-primary-zeroed") {
    EXPECT_TRUE(mentions(problems, "the backup at sector 22527 is used"));
  } else if (name == "mbr-chain-loop") {
    EXPECT_TRUE(mentions(problems, "loops back to sector 18432"));
  } else {
    EXPECT_TRUE(problems.empty());
  }
}

std::vector<std::string> disk_names() {
  std::vector<std::string> names;
  for (const auto& d : fixture_manifest().at("disks")) names.push_back(d.at("name"));
  return names;
}

// Fixture names contain characters gtest does not allow in test names, so `fixture_test_name`
// turns them into valid ones.
INSTANTIATE_TEST_SUITE_P(Disks, DiskFixtureTest, ::testing::ValuesIn(disk_names()),
                         [](const auto& param_info) { return testing::fixture_test_name(param_info.param); });

// An image of a disk, opened as the CLI opens it, gets its partitions as children: named as the kernel names
// partition devices, with their items, their file systems detected.
TEST(DiskPartitionsTest, ImagePartitionsBecomeChildDrives) {
  install_detection_on_attach();
  CDataManager dm;
  const std::string path = fixture_image("mbr-disk").string();
  // A negative index means the image could not be added, which ends the test here.
  const int32_t disk = dm.add_image_file(path);
  ASSERT_GE(disk, 0);
  const Ref<DriveTree> tree = dm.tree();
  const auto children = get_indices(*tree->get(disk), drva_item::kChildren);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 5u);
  // Child i pairs with manifest entry i, so both lists must follow the same order. A nullptr name
  // means no file system name is checked for that partition.
  const char* fs_names[] = {"FAT32", "NTFS", nullptr, "FAT16", "FAT12"};
  const uint32_t numbers[] = {1, 2, 3, 5, 6};
  const auto& expected = fixture_image_manifest("mbr-disk").at("partitions");
  for (size_t i = 0; i < 5; ++i) {
    const Ref<Drive> part = tree->get(static_cast<int32_t>((*children)[i]));
    ASSERT_TRUE(part);
    SCOPED_TRACE(part->display_name());
    // The image path ends in a letter, so the number is appended directly, as for sda1.
    EXPECT_EQ(part->display_name(), path + std::to_string(numbers[i]));
    EXPECT_EQ(part->drive_class(), drive_class::kPartition);
    EXPECT_EQ(part->get_u64(part_item::kNumber, kind::kPart), numbers[i]);
    EXPECT_EQ(part->get_i64(part_item::kOffset, kind::kPart), expected[i].at("start").get<int64_t>() * 512);
    EXPECT_EQ(part->size(), expected[i].at("size").get<int64_t>() * 512);
    EXPECT_EQ(part->get_u32(part_item::kMbrType, kind::kPart),
              std::stoul(expected[i].at("type").get<std::string>(), nullptr, 16));
    EXPECT_NE(part->flags() & drive_flag::kDependent, 0u);
    const auto fs = part->get_text(rcfs_item::kName, kind::kRcfs);
    if (fs_names[i] != nullptr) {
      ASSERT_TRUE(fs);
      EXPECT_EQ(*fs, fs_names[i]);
    }
  }
  // The items show as properties.
  std::string lines;
  visit_property_lines(*build_properties(*tree->get(static_cast<int32_t>((*children)[0]))),
                       [&](const std::string& line) { lines += line + "\n"; });
  EXPECT_NE(lines.find("Partition Type [34 bytes]: FAT32 (LBA) (0xc)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Partition Number"), std::string::npos) << lines;
  // Removing the disk removes its partitions.
  tree->remove(disk);
  for (uint32_t c : *children) EXPECT_FALSE(tree->get(static_cast<int32_t>(c)));
}

TEST(DiskPartitionsTest, GptItemsAndNames) {
  CDataManager dm;
  const int32_t disk = dm.add_image_file(fixture_image("gpt-disk").string());
  const Ref<DriveTree> tree = dm.tree();
  const auto children = get_indices(*tree->get(disk), drva_item::kChildren);
  ASSERT_TRUE(children && children->size() == 3);
  const Ref<Drive> third = tree->get(static_cast<int32_t>((*children)[2]));
  // The third child's GPT name is read back as text from its part item.
  EXPECT_EQ(third->get_text(part_item::kGptName, kind::kPart), "volume");
  std::string lines;
  visit_property_lines(*build_properties(*third), [&](const std::string& line) { lines += line + "\n"; });
  EXPECT_NE(lines.find("Linux file system (0FC63DAF-8483-4772-8E79-3D69D8477DE4)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Partition Name [12 bytes]: volume"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Partition Table [4 bytes]: GPT"), std::string::npos) << lines;
}

TEST(DiskPartitionsTest, VolumeImagesAndPartitionsAreNotTables) {
  CDataManager dm;
  for (const char* name : {"fat12-floppy", "fat32-volume", "ntfs-512"}) {
    const int32_t index = dm.add_image_file(fixture_image(name).string());
    ASSERT_GE(index, 0);
    // An image holding a bare volume gets no children item at all, not an empty one.
    EXPECT_FALSE(get_indices(*dm.tree()->get(index), drva_item::kChildren)) << name;
  }
}

// A "p" is put before the number only when the base name ends in a digit.
TEST(DiskPartitionsTest, NamesFollowTheKernel) {
  EXPECT_EQ(partition_drive_name("/dev/sda", 1), "/dev/sda1");
  EXPECT_EQ(partition_drive_name("/dev/loop0", 5), "/dev/loop0p5");
  EXPECT_EQ(partition_drive_name("/dev/nvme0n1", 2), "/dev/nvme0n1p2");
  EXPECT_EQ(partition_drive_name("/img/disk.img", 3), "/img/disk.img3");
}

// ---- hand-made tables: one damaged case each ----

constexpr size_t kSector = 512;

// All sectors start as zero. `put` sets the boot signature on every sector it writes, so each one
// is read as a table sector.
struct Disk {
  std::vector<std::byte> bytes;
  explicit Disk(size_t sectors) : bytes(sectors * kSector) {}
  MbrSector mbr(uint64_t lba) const {
    MbrSector m{};
    std::memcpy(&m, bytes.data() + lba * kSector, sizeof m);
    return m;
  }
  void put(uint64_t lba, const MbrSector& m) {
    MbrSector s = m;
    s.signature.set(part_format::kBootSignature);
    std::memcpy(bytes.data() + lba * kSector, &s, sizeof s);
  }
};

// `first` and `count` are in 512-byte sectors, and `slot` selects one of the four entries.
void set_entry(MbrSector& m, int slot, uint8_t type, uint32_t first, uint32_t count) {
  m.entries[slot].type = type;
  m.entries[slot].first_lba.set(first);
  m.entries[slot].sector_count.set(count);
}

// The disk has 1000 sectors. The third entry starts at 900, so it is clamped to 100 sectors while
// `declared_size` keeps 5000. The fourth starts at sector 2000, which is byte 1024000. Problem
// texts number entries from 1.
TEST(PartitionTableTest, EntriesPastTheEndAreClampedOrLeftOutAndOverlapsKept) {
  Disk disk(1000);
  MbrSector m{};
  set_entry(m, 0, 0x83, 100, 500);
  set_entry(m, 1, 0x83, 300, 500);   // overlaps the first: shown as it is
  set_entry(m, 2, 0x07, 900, 5000);  // runs past the end: clamped
  set_entry(m, 3, 0x0B, 2000, 10);   // starts past the end: left out
  disk.put(0, m);
  std::vector<std::string> problems;
  const auto t = read_partition_table(over(disk.bytes), disk.bytes.size(), 0, &problems);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->partitions.size(), 3u);
  EXPECT_EQ(t->partitions[1].offset, 300 * kSector);
  EXPECT_EQ(t->partitions[1].size, 500 * kSector);
  EXPECT_TRUE(t->partitions[2].clamped());
  EXPECT_EQ(t->partitions[2].size, 100 * kSector);
  EXPECT_EQ(t->partitions[2].declared_size, 5000 * kSector);
  EXPECT_TRUE(mentions(problems, "Partition 3 runs past the disk's end"));
  EXPECT_TRUE(mentions(problems, "Partition 4 starts at byte 1024000, past the disk's end"));
}

TEST(PartitionTableTest, OverLongLogicalChainEnds) {
  const uint32_t count = kMaxLogicalPartitions + 20;
  Disk disk(10 + count * 4);
  MbrSector m{};
  // The extended partition starts at sector 8 and covers every link; the disk's `10 + count * 4`
  // sectors hold it.
  set_entry(m, 0, part_format::kTypeExtendedLba, 8, count * 4 + 1);
  disk.put(0, m);
  for (uint32_t i = 0; i < count; ++i) {
    MbrSector ebr{};
    // Each logical partition starts one sector after its own EBR and has 2 sectors.
    set_entry(ebr, 0, 0x83, 1, 2);
    // Each link is relative to the extended start, so EBR i points at sector `8 + (i + 1) * 4`,
    // the next EBR, making a chain `count` long.
    set_entry(ebr, 1, part_format::kTypeExtendedChs, (i + 1) * 4, 4);
    disk.put(8 + i * 4, ebr);
  }
  std::vector<std::string> problems;
  const auto t = read_partition_table(over(disk.bytes), disk.bytes.size(), 0, &problems);
  ASSERT_TRUE(t);
  // Reading stops at `kMaxLogicalPartitions` logical entries, and the extended partition itself is
  // listed too.
  EXPECT_EQ(t->partitions.size(), 1 + kMaxLogicalPartitions);  // the extended one and the logical ones
  EXPECT_TRUE(mentions(problems, "longer than 128 entries"));
}

TEST(PartitionTableTest, ChainLinkOutsideItsExtendedPartitionEnds) {
  Disk disk(100);
  MbrSector m{};
  // The extended partition covers sectors 10 to 29.
  set_entry(m, 0, part_format::kTypeExtendedLba, 10, 20);
  disk.put(0, m);
  MbrSector ebr{};
  set_entry(ebr, 0, 0x83, 1, 4);
  // Relative to the extended start, the link points at sector 60, which lies outside it, so the
  // chain ends after one logical partition.
  set_entry(ebr, 1, part_format::kTypeExtendedChs, 50, 4);
  disk.put(10, ebr);
  std::vector<std::string> problems;
  const auto t = read_partition_table(over(disk.bytes), disk.bytes.size(), 0, &problems);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->partitions.size(), 2u);
  // The logical partition is number 5 and starts at 10 + 1 = 11.
  EXPECT_EQ(t->partitions[1].number, 5u);
  EXPECT_EQ(t->partitions[1].offset, 11 * kSector);
  EXPECT_TRUE(mentions(problems, "lies outside its extended partition"));
}

TEST(PartitionTableTest, BootSectorsAndNoiseAreNotTables) {
  Disk disk(8);
  // An all-zero disk carries no boot signature.
  EXPECT_FALSE(read_partition_table(over(disk.bytes), disk.bytes.size(), 0));  // blank
  MbrSector m{};
  set_entry(m, 0, 0x83, 1, 4);
  // One bad status byte is enough for the whole sector to be refused, even though the signature
  // and entry 0 look valid.
  m.entries[1].status = 0x12;  // not a status byte
  disk.put(0, m);
  EXPECT_FALSE(read_partition_table(over(disk.bytes), disk.bytes.size(), 0));
}

// A FreeBSD slice whose label holds partitions with offsets from the disk's start ('a'), from the slice's
// start ('d'), one outside the slice, and the whole-slice slot 'c'; numbered after the MBR's own.
TEST(PartitionTableTest, BsdLabelInsideAnMbrSlice) {
  // The FreeBSD slice covers sectors 64 to 263, and its label is written at sector 65, one after
  // the slice's start.
  Disk disk(400);
  MbrSector m{};
  set_entry(m, 0, 0x0C, 2, 10);
  set_entry(m, 1, part_format::kTypeFreeBsd, 64, 200);
  disk.put(0, m);
  part_format::BsdLabel label{};
  label.magic.set(part_format::kBsdMagic);
  label.magic2.set(part_format::kBsdMagic);
  label.sector_size.set(512);
  // `partition_count` is 5, but slot 4 is left empty.
  label.partition_count.set(5);
  const auto slot = [&](int i, uint32_t offset, uint32_t size, uint8_t type) {
    label.partitions[i].offset.set(offset);
    label.partitions[i].size.set(size);
    label.partitions[i].fstype = type;
  };
  slot(0, 64, 50, 7);   // a: from the disk's start
  // 300 read from the disk's start, or 364 read from the slice's start, both lie beyond sector
  // 263.
  slot(1, 300, 10, 1);  // b: outside the slice either way
  slot(2, 64, 200, 0);  // c: the slice
  // Read from the disk's start, sectors 60 to 79 would lie outside the slice. From the slice's
  // start they cover 124 to 143, inside it.
  slot(3, 60, 20, 7);   // d: from the slice's start (124)
  std::memcpy(disk.bytes.data() + 65 * kSector, &label, sizeof label);
  std::vector<std::string> problems;
  const auto t = read_partition_table(over(disk.bytes), disk.bytes.size(), 0, &problems);
  ASSERT_TRUE(t);
  // The two MBR entries come first, followed by labels a and d. c and the out-of-slice b add
  // nothing.
  ASSERT_EQ(t->partitions.size(), 4u);
  EXPECT_FALSE(t->partitions[1].bsd_type);
  EXPECT_EQ(t->partitions[2].number, 5u);
  EXPECT_EQ(t->partitions[2].offset, 64 * kSector);
  EXPECT_EQ(t->partitions[2].size, 50 * kSector);
  EXPECT_EQ(t->partitions[2].bsd_type, 7);
  EXPECT_EQ(partition_type_name(t->scheme, t->partitions[2]), "4.2BSD FFS");
  EXPECT_EQ(t->partitions[3].number, 6u);
  EXPECT_EQ(t->partitions[3].offset, 124 * kSector);
  EXPECT_TRUE(mentions(problems, "BSD disk label slot 1 of the slice at sector 64 lies outside the slice"));
  // A label whose second magic is wrong is no label.
  label.magic2.set(0);
  // The same slice values are passed directly. Once the second magic no longer matches, no
  // partitions are returned.
  EXPECT_TRUE(parse_bsd_label(std::as_bytes(std::span(&label, 1)), 64, 200, 512, 5, problems).empty());
}

// ---- GPT ----

struct GptDisk {
  std::vector<std::byte> bytes;
  uint32_t ss;
  uint64_t sectors;
  GptDisk(uint64_t n, uint32_t sector_size) : bytes(n * sector_size), ss(sector_size), sectors(n) {
    MbrSector m{};
    // The protective entry covers sectors 1 to n-1, as a GPT disk's MBR does.
    set_entry(m, 0, part_format::kTypeGptProtective, 1, static_cast<uint32_t>(n - 1));
    m.signature.set(part_format::kBootSignature);
    std::memcpy(bytes.data(), &m, sizeof m);
  }
  // Writes the entry array and the header at `lba` (array at `array_lba`).
  void write_copy(uint64_t lba, uint64_t alternate, uint64_t array_lba, const std::vector<GptEntry>& entries) {
    // 128 entries of 128 bytes each make 16384 bytes, which is 32 sectors of 512 bytes. Entries
    // that are not given stay zero, which means unused.
    std::vector<std::byte> array(128 * 128);
    std::memcpy(array.data(), entries.data(), entries.size() * sizeof(GptEntry));
    std::memcpy(bytes.data() + array_lba * ss, array.data(), array.size());
    GptHeader h{};
    std::memcpy(h.signature, part_format::kGptSignature, 8);
    h.revision.set(0x10000);
    h.header_size.set(92);
    h.my_lba.set(lba);
    h.alternate_lba.set(alternate);
    h.first_usable_lba.set(34);
    h.last_usable_lba.set(sectors - 34);
    h.entries_lba.set(array_lba);
    h.entry_count.set(128);
    h.entry_size.set(128);
    // The array CRC is set before the header CRC, since the header CRC covers it. `h` is
    // value-initialised, so `header_crc` is still zero when the header's own CRC is computed.
    h.entries_crc.set(crc32(array));
    h.header_crc.set(crc32(std::as_bytes(std::span(&h, 1))));
    std::memcpy(bytes.data() + lba * ss, &h, sizeof h);
  }
  void write_both(const std::vector<GptEntry>& entries) {
    // The primary header is at sector 1 with its array at 2. The backup is at the last sector with
    // its array 32 sectors before it; for 200 sectors that is header 199 and array 167 to 198.
    write_copy(1, sectors - 1, 2, entries);
    write_copy(sectors - 1, 1, sectors - 33, entries);
  }
};

GptEntry gpt_entry(uint64_t first, uint64_t last, uint8_t tag) {
  GptEntry e{};
  // A nonzero first byte of the type GUID marks the entry as used and tells entries apart; the
  // name is "p".
  e.type_guid[0] = tag;
  e.first_lba.set(first);
  e.last_lba.set(last);
  e.name[0].set(u'p');
  return e;
}

TEST(PartitionTableTest, GptFallsBackToTheBackupWhenTheEntryArrayIsDamaged) {
  GptDisk disk(200, 512);
  // The empty middle entry leaves a gap, so the second listed partition keeps its slot number 3.
  // Its end at 400 lies past sector 199, so it is clamped to 140 sectors.
  disk.write_both({gpt_entry(40, 59, 1), {}, gpt_entry(60, 400, 2)});
  // The flipped byte lies inside the primary entry array at sector 2.
  disk.bytes[2 * 512 + 5] ^= std::byte{1};  // the primary entry array fails its CRC
  std::vector<std::string> problems;
  const auto t = read_partition_table(over(disk.bytes), disk.bytes.size(), 0, &problems);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->gpt_backup);
  ASSERT_EQ(t->partitions.size(), 2u);
  EXPECT_EQ(t->partitions[1].number, 3u);
  EXPECT_EQ(t->partitions[1].size, (200 - 60) * 512u);  // clamped to the disk
  EXPECT_TRUE(mentions(problems, "entry array of the header at sector 1 fails its CRC-32"));
  EXPECT_TRUE(mentions(problems, "the backup at sector 199 is used"));
  EXPECT_TRUE(mentions(problems, "Partition 3 runs past"));

  // Both copies damaged: nothing is listed, and the reasons are given.
  disk.bytes[199 * 512 + 20] ^= std::byte{1};
  problems.clear();
  EXPECT_FALSE(read_partition_table(over(disk.bytes), disk.bytes.size(), 0, &problems));
  EXPECT_TRUE(mentions(problems, "the header at sector 199 fails its size, CRC-32 or position check"));
}

TEST(PartitionTableTest, GptWith4096ByteSectorsAndHybridMbr) {
  GptDisk disk(100, 4096);
  // Only the primary copy is written. Entry 10 to 19 is inclusive, so it covers 10 sectors of 4096
  // bytes.
  disk.write_copy(1, 99, 2, {gpt_entry(10, 19, 7)});
  MbrSector m{};
  std::memcpy(&m, disk.bytes.data(), sizeof m);
  // A second MBR entry beside the protective one is what makes the table count as hybrid.
  set_entry(m, 1, 0x0C, 80, 80);  // a hybrid MBR's own entry (in 512-byte units)
  std::memcpy(disk.bytes.data(), &m, sizeof m);
  std::vector<std::string> problems;
  const auto t = read_partition_table(over(disk.bytes), disk.bytes.size(), 0, &problems);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sector_size, 4096u);
  EXPECT_TRUE(t->hybrid_mbr);
  ASSERT_EQ(t->partitions.size(), 1u);
  EXPECT_EQ(t->partitions[0].offset, 10 * 4096u);
  EXPECT_EQ(t->partitions[0].size, 10 * 4096u);
  EXPECT_TRUE(mentions(problems, "Hybrid MBR"));
}

TEST(PartitionTableTest, GptHeaderChecks) {
  std::vector<std::byte> sector(512);
  std::string problem;
  // An all-zero sector has no GPT signature.
  EXPECT_FALSE(parse_gpt_header(sector, 1, problem));
  EXPECT_NE(problem.find("no header at sector 1"), std::string::npos);
  GptHeader h{};
  std::memcpy(h.signature, part_format::kGptSignature, 8);
  h.header_size.set(600);  // larger than the sector
  std::memcpy(sector.data(), &h, sizeof h);
  // A header size of 600 is larger than the 512-byte sector it must fit in.
  EXPECT_FALSE(parse_gpt_header(sector, 1, problem));
  GptHeader big{};
  big.entry_size.set(128);
  big.entry_count.set(0xFFFFFFFF);
  // 0xFFFFFFFF entries of 128 bytes are refused, and so is a size of 100 bytes per entry, even for
  // only four entries.
  EXPECT_FALSE(gpt_array_bytes(big));
  big.entry_size.set(100);
  big.entry_count.set(4);
  EXPECT_FALSE(gpt_array_bytes(big));
}

}  // namespace
}  // namespace quorvan
