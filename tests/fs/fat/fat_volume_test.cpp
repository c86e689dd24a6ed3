// The FAT reader over small volumes built in memory: chain mapping, the folder walk with its maps of
// listed folders and lost roots, long names, the FAT source choices and open_data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "fs/fat/fat_chain_mapper.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_file_system.h"
#include "fs/fat/fat_source.h"
#include "fs/fat/fat_test_util.h"
#include "storage/extent_reader.h"
#include "storage/properties.h"
#include "support/log_capture.h"

namespace quorvan::fat::testing {
namespace {

using quorvan::testing::LogCapture;

// FAT16: 512-byte sectors and clusters, 1 reserved sector, 2 FATs of 4 sectors (1024 entries), 512 root
// entries (32 sectors), 1024 sectors. Cluster 2 starts at sector 41.
class Fat16Volume {
 public:
  // Each FAT takes 4 sectors, 2048 bytes, which is 1024 two-byte entries, so cluster numbers above
  // 1023 fall outside the table.
  static constexpr size_t kFatSectors = 4;
  static constexpr size_t kFatOffset = 512;
  // The boot sector comes first, then the two FAT copies: 512 + 2 * 4 * 512 = 4608, the "Root
  // Directory Offset" the properties test expects.
  static constexpr size_t kRootOffset = 512 + 2 * kFatSectors * 512;
  // 4608 + 512 * 32 = 20992 = sector 41, where cluster 2 starts; nothing in the data area precedes
  // cluster 2.
  static constexpr size_t kDataOffset = kRootOffset + 32 * 512;

  // 1024 sectors of 512 bytes, 512 KiB in all, zero-filled, so every FAT entry not set below reads
  // as free.
  Fat16Volume() : img(1024 * 512) {
    std::memcpy(img.data() + 3, "MKFS.FAT", 8);
    // Standard BPB fields: bytes per sector at 11, sectors per cluster at 13, reserved sectors at
    // 14, FAT count at 16, root entries at 17, total sectors at 19 and sectors per FAT at 22.
    put16(img, 11, 512);
    img[13] = std::byte{1};
    put16(img, 14, 1);
    img[16] = std::byte{2};
    put16(img, 17, 512);
    put16(img, 19, 1024);
    put16(img, 22, kFatSectors);
    // Extended boot signature at 38 and the type text at 54, which detection can look for.
    img[38] = std::byte{0x29};
    std::memcpy(img.data() + 54, "FAT16   ", 8);
    // FAT entries 0 and 1 describe no cluster; they are filled as formatted volumes fill them, and
    // chains start at cluster 2.
    set_fat(0, 0xFFF8);
    set_fat(1, 0xFFFF);
  }
  // Sets the entry in both copies (or in one).
  void set_fat(uint32_t cluster, uint16_t value, int copy = -1) {
    // Copy c starts at 512 + c * 2048, and each entry takes 2 bytes: cluster 50 in copy 1 is at
    // 512 + 2048 + 100 = 2660. With copy = -1 both copies get the value and stay equal.
    for (int c = 0; c < 2; ++c)
      if (copy < 0 || copy == c) put16(img, kFatOffset + c * kFatSectors * 512 + cluster * 2, value);
  }
  void chain(std::initializer_list<uint16_t> clusters) {
    const uint16_t* p = clusters.begin();
    // Each cluster points at the next one and the last at 0xFFFF, the end marker: chain({5, 6})
    // sets FAT[5] = 6 and FAT[6] = 0xFFFF. Clusters need not be adjacent.
    for (size_t i = 0; i < clusters.size(); ++i) set_fat(p[i], i + 1 < clusters.size() ? p[i + 1] : 0xFFFF);
  }
  // Valid only for c >= 2; cluster(10) = 20992 + 8 * 512 = 25088.
  static size_t cluster(uint32_t c) { return kDataOffset + (c - 2) * 512; }
  void fill_cluster(uint32_t c, char v) { std::memset(img.data() + cluster(c), v, 512); }

  // Writes a short entry at `off` (an 11-byte blank-padded name).
  void entry(size_t off, const char* name11, uint8_t attr, uint16_t first, uint32_t size) {
    std::memcpy(img.data() + off, name11, 11);
    img[off + 11] = static_cast<std::byte>(attr);
    // Every entry gets the same creation and write time and date; no test reads them.
    put16(img, off + 14, 0x6000);
    put16(img, off + 16, 0x3C21);
    put16(img, off + 22, 0x6000);
    put16(img, off + 24, 0x3C21);
    // Only the low 16 bits of the first cluster, at 26, are written. That is all FAT16 uses, so
    // the high word at 20 stays zero.
    put16(img, off + 26, first);
    put32(img, off + 28, size);
  }
  // Writes a long-name slot for up to 13 ASCII characters.
  void lfn(size_t off, uint8_t sequence, uint8_t checksum, const char* part) {
    // Byte positions of the 13 UTF-16 units of a long-name slot: five at 1..9, six at 14..24, two
    // at 28 and 30.
    static constexpr uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<uint16_t> units;
    for (const char* c = part; *c != 0; ++c) units.push_back(static_cast<uint8_t>(*c));
    // A part shorter than 13 characters ends with a 0 unit and is padded with 0xFFFF. A part of
    // exactly 13 gets neither, as a slot that is not the name's last carries full text.
    if (units.size() < 13) units.push_back(0);
    while (units.size() < 13) units.push_back(0xFFFF);
    for (int i = 0; i < 13; ++i) put16(img, off + kOffsets[i], units[static_cast<size_t>(i)]);
    // The sequence byte orders the slots; 0x40 marks the slot holding the name's end, and 0xE5
    // marks a deleted slot, as in a deleted short entry.
    img[off] = static_cast<std::byte>(sequence);
    // Attribute 0x0F marks the slot as long-name text. Byte 13 ties it to the short entry whose
    // checksum it repeats.
    img[off + 11] = std::byte{0x0F};
    img[off + 13] = static_cast<std::byte>(checksum);
  }
  // A folder's first cluster with its "." and ".." entries.
  void folder(uint32_t c, uint16_t parent) {
    // "." holds the folder's own cluster and ".." its parent's; a parent of 0 stands for the FAT16
    // root, which has no cluster.
    entry(cluster(c), ".          ", 0x10, static_cast<uint16_t>(c), 0);
    entry(cluster(c) + 32, "..         ", 0x10, parent, 0);
  }
  // Root slots are 32 bytes each in the fixed root region; there are 512 of them.
  static size_t root_slot(size_t i) { return kRootOffset + i * 32; }

  std::vector<std::byte> img;
};

uint8_t checksum_of(const char* name11) { return short_name_checksum(reinterpret_cast<const uint8_t*>(name11)); }

// The drive carries the recognized boot parameters with the chosen active copy, as detection would
// leave them.
Ref<FileSystem> open_fs(const Fat16Volume& v, uint32_t active = active_copy::kAuto) {
  return make_valid<FatFileSystem>(detected_drive(v.img, active), false);
}

// The first entry listed under that exact name, or null; a later entry with the same name is never
// returned.
const Listed* find(const std::vector<Listed>& all, std::u16string_view name) {
  for (const Listed& l : all)
    if (l.name == name) return &l;
  return nullptr;
}

// Turns byte extents back into (cluster, count): position 20992 + 8 * 512 with length 1024 gives
// (10, 2).
std::vector<std::pair<int64_t, int64_t>> extents_of(const ExtentMap& m) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Extent& e : m) out.emplace_back((e.position - static_cast<int64_t>(Fat16Volume::kDataOffset)) / 512 + 2,
                                             e.logical_length / 512);
  return out;
}

TEST(FatChainMapperTest, ChainsAndTheirEnds) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, uint16_t>> fat;  // cluster, value
    uint32_t first;
    uint32_t size;
    std::vector<std::pair<int64_t, int64_t>> runs;  // (first cluster, clusters)
    ChainEnd end;
    const char* message;  // expected in the log, or null
  };
  // "deleted 3-cluster file": 1500 bytes need 3 clusters; 11 is in use, so the walk takes 10, 12
  // and 13. "cluster past the FAT": 3000 = 0xbb8 lies beyond entry 1023. "deleted file bigger":
  // from 1016 only 8 entries remain up to 1023, and 20 clusters are needed, 12 more.
  const Case cases[] = {
      {"deleted 3-cluster file skips one used cluster", {{11, 0xFFFF}}, 10, 1500, {{10, 1}, {12, 2}}, ChainEnd::Continued,
       nullptr},
      {"live chain longer than the size is kept", {{20, 21}, {21, 22}, {22, 0xFFFF}}, 20, 100, {{20, 3}},
       ChainEnd::EndOfChain, nullptr},
      // Every cluster found before the free one that ends the chain: complete, no alarm.
      {"deleted one-cluster file", {}, 100, 512, {{100, 1}}, ChainEnd::Free, nullptr},
      {"loop stops at the repeated run", {{30, 31}, {31, 30}}, 30, 4096, {{30, 2}}, ChainEnd::Loop,
       "FAT infinite loop cross-link detected"},
      {"bad cluster ends the chain", {{40, 0xFFF7}}, 40, 512, {{40, 1}}, ChainEnd::Bad, "FAT chain ends by bad cluster"},
      {"reserved value ends the chain", {{41, 0xFFF2}}, 41, 512, {{41, 1}}, ChainEnd::Reserved,
       "FAT chain ends by reserved cluster"},
      {"cluster past the FAT", {{42, 3000}}, 42, 1024, {{42, 1}}, ChainEnd::Invalid, "Invalid cluster: 0xbb8"},
      {"deleted file bigger than the free space left", {}, 1016, 20 * 512, {{1016, 8}}, ChainEnd::Continued,
       "FAT chain closed by end of file entry and 8 clusters were parsed. But file size indicates, that file "
       "occupies 12 clusters more."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh volume for each case, so the FAT entries of one case never reach another.
    Fat16Volume v;
    for (auto [cluster, value] : c.fat) v.set_fat(cluster, value);
    Ref<Drive> drive = make_memory_drive(v.img);
    Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
    // Reads the 16-bit FAT through a source over both copies. Going by the ActiveCopy test's
    // numbering, 2 selects copy 0.
    FatTable table(make_fat_source(reader, {512, Fat16Volume::kFatSectors * 512, 2, 16}, 2), 16,
                   Fat16Volume::kFatSectors * 512);
    ASSERT_TRUE(table.is_valid());
    // The base is where cluster 0 would sit, two clusters before cluster 2: 20992 - 1024 = 19968,
    // so cluster n begins at 19968 + n * 512.
    FatChainMapper mapper(reader, 512, Fat16Volume::kDataOffset - 1024, &table);
    LogCapture log;
    const ChainResult r = mapper.walk(c.first, c.size, true);
    EXPECT_EQ(extents_of(r.map), c.runs);
    EXPECT_EQ(r.end, c.end);
    if (c.message != nullptr) {
      EXPECT_EQ(log.count(c.message), 1u);
      // Every case that raises an alarm logs with the same flags.
      EXPECT_EQ(log.records().front().flags, 0x2004u);
    } else {
      EXPECT_TRUE(log.records().empty()) << log.records().front().text;
    }
    Ref<Reader> stream = mapper.map(c.first, c.size, false, false);
    ASSERT_TRUE(stream);
    // The stream keeps the recorded size even when the chain covers less, as in the loop case:
    // 4096 bytes over 2 clusters.
    EXPECT_EQ(stream->size(), c.size);
  }
}

TEST(FatChainMapperTest, EmptyChains) {
  Fat16Volume v;
  Ref<Drive> drive = make_memory_drive(v.img);
  Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
  FatTable table(make_fat_source(reader, {512, 2048, 2, 16}, 2), 16, 2048);
  FatChainMapper mapper(reader, 512, Fat16Volume::kDataOffset - 1024, &table);
  LogCapture log;
  // First cluster 0 with size 0 is a valid empty file and logs nothing. With a size above 0 there
  // is no data; the last argument decides whether that is logged.
  Ref<Reader> empty = mapper.map(0, 0, false, true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0);
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(mapper.map(0, 100, false, true));
  EXPECT_EQ(log.count("FAT chain is empty"), 1u);
  EXPECT_EQ(log.records().back().flags, 0x2008u);
  log.clear();
  EXPECT_FALSE(mapper.map(0, 100, false, false));
  EXPECT_EQ(log.count("FAT chain is empty"), 0u);
}

TEST(FatFileSystemTest, ListsMetafilesRootAndEntries) {
  Fat16Volume v;
  v.entry(Fat16Volume::root_slot(0), "FILE    TXT", 0x20, 5, 700);
  v.chain({5, 6});
  v.fill_cluster(5, 'a');
  v.fill_cluster(6, 'b');
  Ref<FileSystem> fs = open_fs(v);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->info().data_id_size, 8u);
  // Ids 0 to 3 go to the metafiles $BOOT, $FAT, $FAT0 and $FAT1, so the root "." gets id 4 and the
  // first file id 5.
  EXPECT_EQ(fs->info().root_id, 4u);
  EXPECT_EQ(fs->info().flags & 0x2F, 0x26u);
  const auto all = list_all(*fs);
  ASSERT_EQ(all.size(), 6u);
  const char16_t* names[] = {u"$BOOT", u"$FAT", u"$FAT0", u"$FAT1", u".", u"FILE.TXT"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(all[i].name, names[i]);
    EXPECT_EQ(all[i].entry.id, i);
  }
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].entry.flags, 0x2081u);
    EXPECT_EQ(all[i].entry.parent_id, 4u);
  }
  // Word 0 of a metafile's DataId carries its class in the top nibble; for $FAT1, word 1 is the
  // copy index 1.
  EXPECT_EQ(all[0].word0(), 0x10000000u);
  EXPECT_EQ(all[0].entry.size, 512u);
  EXPECT_EQ(all[3].word0(), 0x30000000u);
  EXPECT_EQ(all[3].word1(), 1u);
  EXPECT_EQ(all[4].entry.flags, 0x0003u);
  EXPECT_EQ(all[4].entry.parent_id, 4u);
  const Listed& file = all[5];
  EXPECT_EQ(file.entry.flags & 0x2303u, 0x2301u);
  EXPECT_EQ(file.entry.attributes, 0x20u);
  // A file's DataId is its first cluster and its recorded size.
  EXPECT_EQ(file.word0(), 5u);
  EXPECT_EQ(file.word1(), 700u);
  Ref<Reader> data = fs->open_data(false, file.data_id);
  ASSERT_TRUE(data);
  const auto bytes = read_all(*data);
  ASSERT_EQ(bytes.size(), 700u);
  // 700 bytes span two clusters: byte 511 ends cluster 5 and byte 512 starts cluster 6.
  EXPECT_EQ(bytes[511], std::byte{'a'});
  EXPECT_EQ(bytes[512], std::byte{'b'});
  // Short DataIds and unknown classes name nothing.
  EXPECT_FALSE(fs->open_data(false, std::span(file.data_id).first(7)));
  // Class 5 is rejected, as is copy index 2 on a volume with two copies.
  EXPECT_FALSE(fs->open_data(false, make_data_id(0x50000000, 0)));
  EXPECT_FALSE(fs->open_data(false, make_data_id(0x30000000, 2)));
  // Enumerating again gives the same ids.
  const auto again = list_all(*fs);
  ASSERT_EQ(again.size(), all.size());
  // Ids are assigned in walk order, so a second enumeration reproduces them.
  EXPECT_EQ(again[5].entry.id, all[5].entry.id);
}

TEST(FatFileSystemTest, FoldersSharingDataAndMissingData) {
  Fat16Volume v;
  v.entry(Fat16Volume::root_slot(0), "DIR        ", 0x10, 10, 0);
  v.entry(Fat16Volume::root_slot(1), "ALIAS      ", 0x10, 10, 0);
  v.entry(Fat16Volume::root_slot(2), "NOWHERE    ", 0x10, 0, 0);
  v.set_fat(10, 0xFFFF);
  v.folder(10, 0);
  v.entry(Fat16Volume::cluster(10) + 64, "INNER   TXT", 0x20, 0, 0);
  const int32_t saved = settings().fat_skip_dotted_names;
  // "." and ".." are listed only with the skip setting off. The setting is read during
  // enumeration, so it is restored only after list_all.
  settings().fat_skip_dotted_names = 0;
  Ref<FileSystem> fs = open_fs(v);
  ASSERT_TRUE(fs);
  const auto all = list_all(*fs);
  settings().fat_skip_dotted_names = saved;
  const Listed* dir = find(all, u"DIR");
  const Listed* alias = find(all, u"ALIAS");
  const Listed* nowhere = find(all, u"NOWHERE");
  const Listed* dotdot = find(all, u"..");
  ASSERT_TRUE(dir && alias && nowhere && dotdot);
  EXPECT_EQ(dir->status, 0u);
  EXPECT_EQ(dir->entry.flags & 0x0070u, 0u);
  // ALIAS shares DIR's cluster 10. DIR was met first and parsed, so ALIAS is marked as listed
  // data, its status names DIR's id, and its size is kFolderDataSize.
  EXPECT_EQ(alias->entry.flags & entry_flag::kDataListed, entry_flag::kDataListed);
  EXPECT_EQ(alias->status, dir->entry.id);
  EXPECT_EQ(alias->word1(), kFolderDataSize);
  // ".." of a FAT16 folder in the root holds cluster 0: data not found, not opened.
  EXPECT_EQ(dotdot->entry.flags & entry_flag::kDataNotFound, entry_flag::kDataNotFound);
  EXPECT_EQ(nowhere->entry.flags & entry_flag::kDataNotFound, entry_flag::kDataNotFound);
  EXPECT_EQ(find(all, u"INNER.TXT")->entry.parent_id, dir->entry.id);
  // Only DIR was parsed: one INNER.TXT.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Listed& l) { return l.name == u"INNER.TXT"; }), 1);
  EXPECT_FALSE(fs->goto_entry(dir->entry.id));  // no folder is open after the walk
}

TEST(FatFileSystemTest, DeletedEntriesAndLongNames) {
  Fat16Volume v;
  // A deleted file whose long name survived, a deleted one without, and a live long name.
  const char* gone = "\xE5ONG    TXT";
  // The deleted long name carries the checksum of the short name with its first letter intact,
  // which the reader can use to recover "L".
  v.lfn(Fat16Volume::root_slot(0), 0xE5, checksum_of("LONG    TXT"), "long name.txt");
  v.entry(Fat16Volume::root_slot(1), gone, 0x20, 20, 1500);
  v.entry(Fat16Volume::root_slot(2), "\xE5HORT   TXT", 0x20, 30, 10);
  // Long-name slots are stored last part first: 0x42 holds the end "le.txt" and 0x01 the start,
  // giving "Mixed Case File.txt".
  v.lfn(Fat16Volume::root_slot(3), 0x42, checksum_of("MIXEDC~1TXT"), "le.txt");
  v.lfn(Fat16Volume::root_slot(4), 0x01, checksum_of("MIXEDC~1TXT"), "Mixed Case Fi");
  v.entry(Fat16Volume::root_slot(5), "MIXEDC~1TXT", 0x20, 0, 0);
  // Slots that do not belong together: a new name starts, and a checksum that fits no short entry.
  v.lfn(Fat16Volume::root_slot(6), 0x41, 0x11, "orphan");
  v.lfn(Fat16Volume::root_slot(7), 0x41, 0x22, "other");
  v.entry(Fat16Volume::root_slot(8), "PLAIN   TXT", 0x20, 0, 0);
  // Only cluster 21 is in use, so the deleted file's 3 clusters from 20 are 20, 22 and 23.
  v.set_fat(21, 0xFFFF);
  Ref<FileSystem> fs = open_fs(v);
  ASSERT_TRUE(fs);
  LogCapture log;
  const auto all = list_all(*fs);
  const Listed* deleted_long = find(all, u"long name.txt");
  ASSERT_NE(deleted_long, nullptr);
  EXPECT_EQ(deleted_long->entry.flags & (entry_flag::kExists | entry_flag::kFirstCharLost), 0u);
  // Without a long name, the lost first character is listed as a zero unit.
  const Listed* lost = find(all, std::u16string_view(u"\0HORT.TXT", 9));
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->entry.flags & (entry_flag::kExists | entry_flag::kFirstCharLost), entry_flag::kFirstCharLost);
  ASSERT_NE(find(all, u"Mixed Case File.txt"), nullptr);
  ASSERT_NE(find(all, u"PLAIN.TXT"), nullptr);
  EXPECT_EQ(log.count("New lfn slot discards 1 lfn slot(s) while parsing directory id: 4"), 1u);
  EXPECT_EQ(log.count("Short file name discards 1 lfn slot(s) while parsing directory id: 4"), 1u);
  // The deleted file's data skips the used cluster 21.
  Ref<Reader> data = fs->open_data(false, deleted_long->data_id);
  ASSERT_TRUE(data);
  const auto map = ref_cast<ExtentReader>(Ref<Object>(data))->map();
  EXPECT_EQ(extents_of(map), (std::vector<std::pair<int64_t, int64_t>>{{20, 1}, {22, 2}}));
}

TEST(FatFileSystemTest, ActiveCopyChoosesTheFatSource) {
  Fat16Volume v;
  v.entry(Fat16Volume::root_slot(0), "FILE    BIN", 0x20, 50, 1024);
  v.fill_cluster(50, 'x');
  v.fill_cluster(51, 'y');
  v.fill_cluster(52, 'z');
  // The copies disagree: copy 0 ends the chain at 50, copy 1 goes on to 52, and cluster 51 follows
  // 50 on disk.
  v.set_fat(50, 0xFFFF, 0);  // copy 0: one cluster
  v.set_fat(50, 52, 1);      // copy 1: 50 -> 52
  v.set_fat(52, 0xFFFF, 1);
  const struct {
    uint32_t active;
    uint32_t effective;
    uint32_t metafiles;
    char second;  // byte 512 of the file
    bool no_fat_message;
  } cases[] = {
      {0, 0, 1, 'y', true},   // no FAT: contiguous clusters
      {2, 2, 4, '\0', false},  // copy 0: the chain ends after one cluster
      {3, 3, 4, 'z', false},   // copy 1
      {4, 1, 4, '?', false},   // 4 or more with 2 FATs: Auto
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    Ref<FileSystem> fs = open_fs(v, c.active);
    ASSERT_TRUE(fs);
    auto* fat = dynamic_cast<FatFileSystem*>(fs.get());
    EXPECT_EQ(fat->active_copy(), c.effective);
    EXPECT_EQ(fat->metafile_count(), c.metafiles);
    const auto all = list_all(*fs);
    const Listed* file = find(all, u"FILE.BIN");
    ASSERT_NE(file, nullptr);
    LogCapture log;
    Ref<Reader> data = fs->open_data(false, file->data_id);
    ASSERT_TRUE(data);
    EXPECT_EQ(log.count("Creating file while no FAT present"), c.no_fat_message ? 1u : 0u);
    std::vector<std::byte> bytes(1024);
    const uint32_t got = data->read(bytes.data(), 0, 1024);
    // Under Auto the combined view decides per sector, so the byte at 512 is not checked.
    if (c.second == '?') continue;
    if (c.second == '\0') {
      // Copy 0's chain is one cluster long, so the read stops after 512 of the 1024 bytes.
      EXPECT_EQ(got, 512u);
    } else {
      ASSERT_EQ(got, 1024u);
      EXPECT_EQ(bytes[512], static_cast<std::byte>(c.second));
    }
  }
}

TEST(FatFileSystemTest, RebuiltVolumeListsLostRoots) {
  Fat16Volume v;
  v.set_fat(60, 0xFFFF);
  v.set_fat(70, 0xFFFF);
  v.entry(Fat16Volume::cluster(60), "IN60    TXT", 0x20, 0, 0);
  v.entry(Fat16Volume::cluster(60) + 32, "MORE60  TXT", 0x20, 0, 0);
  v.entry(Fat16Volume::cluster(70), "SUB        ", 0x10, 60, 0);  // the parent of lost root 1, found later
  v.entry(Fat16Volume::cluster(70) + 32, "IN70    TXT", 0x20, 0, 0);
  auto params = recognize(v.img, false);
  ASSERT_TRUE(params);
  Ref<Drive> drive = make_memory_drive(v.img);
  // Only the rebuilt part of the parameters is stored, under the rebuilt item, with two extra
  // roots at clusters 60 and 70.
  drive->set_bytes(fatx_item::kRebuilt, kind::kFatx, bytes_of(*params).first(kRebuiltParametersSize));
  const FatRoot extra[] = {{60, 0}, {70, 0}};
  Ref<FileSystem> fs = make_valid<FatFileSystem>(drive, false, std::span<const FatRoot>(extra));
  ASSERT_TRUE(fs);
  // No reconstruction record: no boot sector behind the proposal, so no $BOOT.
  EXPECT_EQ(fs->info().root_id, 3u);
  const auto all = list_all(*fs);
  const Listed* root1 = find(all, u"$ROOT00001");
  const Listed* root2 = find(all, u"$ROOT00002");
  const Listed* sub = find(all, u"SUB");
  ASSERT_TRUE(root1 && root2 && sub);
  EXPECT_EQ(find(all, u".")->entry.id, 3u);
  EXPECT_EQ(root1->entry.parent_id, root1->entry.id);
  // A lost root's DataId holds class 4 and its 1-based index; index 3 names nothing on a volume
  // with two extra roots.
  EXPECT_EQ(root1->word0(), 0x40000000u);
  EXPECT_EQ(root1->word1(), 1u);
  // SUB in cluster 70 points at cluster 60, so it takes the id of lost root 1 and becomes a child
  // of lost root 2.
  EXPECT_EQ(sub->entry.id, root1->entry.id);  // the lost root is this folder
  EXPECT_EQ(sub->entry.parent_id, root2->entry.id);
  EXPECT_EQ(find(all, u"IN60.TXT")->entry.parent_id, root1->entry.id);
  Ref<Reader> root_data = fs->open_data(false, root2->data_id);
  ASSERT_TRUE(root_data);
  EXPECT_FALSE(fs->open_data(false, make_data_id(0x40000000, 3)));
}

TEST(FatFileSystemTest, SeekDataListsOneFolderAgain) {
  Fat16Volume v;
  v.entry(Fat16Volume::root_slot(0), "DIR        ", 0x10, 10, 0);
  v.set_fat(10, 0xFFFF);
  v.folder(10, 0);
  v.entry(Fat16Volume::cluster(10) + 64, "A       TXT", 0x20, 0, 0);
  Ref<FileSystem> fs = open_fs(v);
  const auto all = list_all(*fs);
  const Listed* dir = find(all, u"DIR");
  ASSERT_NE(dir, nullptr);
  // seek_data reopens DIR's listed data so that goto_entry can move into it.
  ASSERT_TRUE(fs->seek_data(dir->data_id, dir->entry));
  EXPECT_EQ(fs->status(), 0u);
  EXPECT_TRUE(fs->goto_entry(dir->entry.id));
  EXPECT_EQ(fs->entry().id, dir->entry.id);
  // With the default setting "." and ".." are skipped: A.TXT is the only entry, and then the
  // folder ends.
  ASSERT_TRUE(fs->next());
  EXPECT_EQ(std::u16string(fs->name()), u"A.TXT");
  EXPECT_EQ(fs->entry().parent_id, dir->entry.id);
  EXPECT_FALSE(fs->next());
  FileEntry file = dir->entry;
  // Without the folder attribute the same DataId is refused.
  file.attributes = 0;
  EXPECT_FALSE(fs->seek_data(dir->data_id, file));
}

TEST(FatFileSystemTest, CombinedViewPrefersTheCopyThatLooksLikeAFat) {
  Fat16Volume v;
  // Clusters 100 to 300 form one chain; entry 100 is at byte 200 of the FAT, in sector 0.
  for (uint16_t c = 100; c < 300; ++c) v.set_fat(c, static_cast<uint16_t>(c + 1));
  v.set_fat(300, 0xFFFF);
  // Copy 0's sector 0 is overwritten with text; copy 1 is intact.
  std::memset(v.img.data() + Fat16Volume::kFatOffset, 'T', 512);
  Ref<Drive> drive = make_memory_drive(v.img);
  Ref<Reader> reader = drive->reader(ReaderKind::ReadOnly);
  Ref<Reader> view = make_fat_source(reader, {512, 2048, 2, 16}, 1);
  ASSERT_TRUE(view);
  std::vector<std::byte> bytes(2048);
  ASSERT_EQ(view->read(bytes.data(), 0, 2048), 2048u);
  auto* combined = dynamic_cast<FatCombinedView*>(view.get());
  EXPECT_EQ(combined->decision(0), 1);  // sector 0: copy 1
  // Where the copies agree, copy 0 is read.
  EXPECT_EQ(combined->decision(3), 0);  // equal copies: copy 0
  // Entry 100 comes from copy 1, not from copy 0's text.
  EXPECT_EQ(load_le16(bytes.data() + 200), 101u);
}

TEST(FatPropertiesTest, FatInformationShowsTheParameters) {
  Fat16Volume v;
  Ref<Drive> drive = make_memory_drive(v.img);
  // probe recognizes the boot sector and mark records its parameters on the drive; the properties
  // are built from that record.
  auto type = make_fat_type();  // registers the property sets
  ASSERT_TRUE(type->probe(*drive));
  ASSERT_TRUE(type->mark(*drive));
  EXPECT_EQ(drive->get_text(rcfs_item::kName, kind::kRcfs), "FAT16");
  Ref<PropertyList> list = build_properties(*drive);
  Ref<PropertyList> fat;
  for (size_t i = 0; i < list->count(); ++i)
    if (list->name(i) == "FAT Information") fat = list->nested(i);
  ASSERT_TRUE(fat);
  std::vector<std::string> names;
  for (size_t i = 0; i < fat->count(); ++i) names.push_back(fat->name(i) + "=" + fat->text(i));
  const std::vector<std::string> expected = {
      "FAT Bits (12,16,32)=16", "Cluster Size=512", "First Cluster Offset=19968",
      "Root Directory Offset=4608", "Root Directory Length=16384 b", "First FAT Offset=512",
      "Size of One FAT Table=2048 b", "Number of FAT Copies=2", "Active FAT copy=Auto",
      "Sector Size=512", "Major Version=0", "Minor Version=0", "Volume Size=512 Kb"};
  EXPECT_EQ(names, expected);
  // forget removes the detected parameters that mark stored.
  EXPECT_TRUE(type->forget(*drive));
  EXPECT_FALSE(drive->has_item(fatx_item::kDetected, kind::kFatx));
}

}  // namespace
}  // namespace quorvan::fat::testing
