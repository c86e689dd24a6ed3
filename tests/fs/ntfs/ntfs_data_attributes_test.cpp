// What the NTFS reader hands the restorer: the reader from open_data answers 0x10005 with the record's
// data streams, security descriptor, extended attributes and encryption metadata, in the record's order,
// each readable with the right bytes, on the fixture images (named streams, and sixty streams spread over
// extension records) and on hand-made records (EAs, "$EFS" beside "$TXF_DATA", encrypted data in whole
// blocks). The readers outlive the file system and the DataAttributes they came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "fs/data_attributes.h"
#include "fs/file_system.h"
#include "fs/ntfs/ntfs_file_system.h"
#include "fs/ntfs/ntfs_test_util.h"
#include "recovery/file_restorer.h"
#include "recovery/target_path.h"
#include "storage/extent_reader.h"
#include "storage/memory_drive.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace quorvan::ntfs {
namespace {

using namespace ntfs::testing;
using nlohmann::json;
using quorvan::testing::fixture_image;
using quorvan::testing::fixture_image_manifest;
using quorvan::testing::sha256_hex;

std::array<std::byte, 4> data_id(uint32_t n) {
  return {static_cast<std::byte>(n), static_cast<std::byte>(n >> 8), static_cast<std::byte>(n >> 16),
          static_cast<std::byte>(n >> 24)};
}

std::vector<std::byte> read_all(Reader& r) {
  std::vector<std::byte> out(static_cast<size_t>(std::max<int64_t>(r.size(), 0)));
  const uint32_t n = out.empty() ? 0 : r.read(out.data(), 0, static_cast<uint32_t>(out.size()));
  out.resize(n);
  return out;
}

std::vector<std::byte> bytes_of(const std::string& s) {
  std::vector<std::byte> b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

Ref<DataAttributes> attributes_of(const Ref<Reader>& data) {
  return data ? ref_cast<DataAttributes>(data->query(query_code::kDataAttributes)) : nullptr;
}

// ---- the fixture images ----

Ref<FileSystem> open_fixture(const std::string& name) {
  Ref<Drive> drive = make_memory_drive(bytes_of(quorvan::testing::read_file(fixture_image(name))));
  return FileSystemRegistry::instance().open(drive, false);
}

const json& manifest_file(const std::string& image, const std::string& path) {
  for (const json& f : fixture_image_manifest(image).at("files"))
    if (f.at("path") == path) return f;
  throw std::runtime_error("no " + path + " in the manifest of " + image);
}

TEST(NtfsDataAttributes, FixtureStreamsAreListedInOrderWithTheirBytes) {
  for (const char* path : {"/streams/with streams.txt", "/streams/many streams.bin"}) {
    SCOPED_TRACE(path);
    const json& f = manifest_file("ntfs-volume", path);
    // The readers are kept past the file system, the data reader and the DataAttributes.
    std::vector<std::pair<DataAttributes::Attribute, Ref<Reader>>> opened;
    {
      Ref<FileSystem> fs = open_fixture("ntfs-volume");
      ASSERT_TRUE(fs);
      const auto id = data_id(f.at("mft_record").get<uint32_t>());
      Ref<Reader> data = fs->open_data(false, id);
      ASSERT_TRUE(data);
      // The data reader is still the extent-mapped reader of the unnamed data.
      EXPECT_TRUE(data->query(query_code::kExtentMappedReader));
      EXPECT_EQ(data->size(), f.at("size").get<int64_t>());
      EXPECT_EQ(sha256_hex(read_all(*data)), f.at("sha256"));
      const Ref<DataAttributes> attributes = attributes_of(data);
      ASSERT_TRUE(attributes);
      for (size_t i = 0; i < attributes->list().size(); ++i) opened.emplace_back(attributes->list()[i], attributes->open(i));
    }
    // The unnamed data first, then the named streams in the record's order; ntfs-3g keeps every
    // file's security descriptor in the file (0x50) before them.
    std::vector<std::string> names;
    size_t unnamed = 0;
    size_t security = 0;
    for (const auto& [a, reader] : opened) {
      ASSERT_TRUE(reader) << to_utf8(a.name);
      const std::vector<std::byte> bytes = read_all(*reader);
      EXPECT_EQ(static_cast<int64_t>(bytes.size()), a.size);
      if (a.type == quorvan::attribute_type::kSecurityDescriptor) {
        ++security;
        EXPECT_TRUE(names.empty() && unnamed == 0) << "security after data";
        EXPECT_GE(bytes.size(), 20u);
        EXPECT_EQ(bytes[0], std::byte{1});  // revision 1 of a self-relative descriptor
        continue;
      }
      ASSERT_EQ(a.type, quorvan::attribute_type::kData);
      if (a.name.empty()) {
        ++unnamed;
        EXPECT_TRUE(names.empty()) << "unnamed data after a named stream";
        EXPECT_EQ(sha256_hex(bytes), f.at("sha256"));
        continue;
      }
      names.push_back(to_utf8(a.name));
      const auto s = std::find_if(f.at("streams").begin(), f.at("streams").end(),
                                  [&](const json& m) { return m.at("name") == names.back(); });
      ASSERT_NE(s, f.at("streams").end()) << names.back() << " is not in the manifest";
      EXPECT_EQ(a.size, s->at("size").get<int64_t>()) << names.back();
      EXPECT_EQ(sha256_hex(bytes), s->at("sha256")) << names.back();
    }
    EXPECT_EQ(unnamed, 1u);
    EXPECT_EQ(security, 1u);
    std::vector<std::string> expected;
    for (const json& s : f.at("streams")) expected.push_back(s.at("name"));
    // NTFS keeps attributes of one type in the order of their upper-cased names.
    auto upper = [](std::string t) {
      for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return t;
    };
    std::sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
    EXPECT_EQ(names, expected);
  }
}

TEST(NtfsDataAttributes, FilesWithoutStreamsListTheirDataAlone) {
  Ref<FileSystem> fs = open_fixture("ntfs-volume");
  ASSERT_TRUE(fs);
  // Resident, compressed, sparse and fragmented data: one unnamed stream (and the descriptor).
  for (const char* path : {"/tiny/s600.bin", "/compressed/mixed.bin", "/sparse/holes.bin", "/frag/fragmented.bin"}) {
    SCOPED_TRACE(path);
    const json& f = manifest_file("ntfs-volume", path);
    Ref<Reader> data = fs->open_data(false, data_id(f.at("mft_record").get<uint32_t>()));
    const Ref<DataAttributes> attributes = attributes_of(data);
    ASSERT_TRUE(attributes);
    size_t data_streams = 0;
    for (size_t i = 0; i < attributes->list().size(); ++i) {
      const DataAttributes::Attribute& a = attributes->list()[i];
      if (a.type != quorvan::attribute_type::kData) continue;
      ++data_streams;
      EXPECT_TRUE(a.name.empty());
      EXPECT_EQ(a.size, f.at("size").get<int64_t>());
      Ref<Reader> r = attributes->open(i);
      ASSERT_TRUE(r);
      EXPECT_EQ(sha256_hex(read_all(*r)), f.at("sha256"));
    }
    EXPECT_EQ(data_streams, 1u);
    EXPECT_EQ(sha256_hex(read_all(*data)), f.at("sha256"));
  }
}

// ---- hand-made records ----

constexpr uint64_t kDataCluster = 200;  // free space of the hand-made volume
constexpr size_t kEncryptedSize = 700;  // data size of the encrypted file: 2 clusters allocated

std::vector<std::byte> pattern(size_t n, uint8_t seed) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>((i * 7 + seed) & 0xFF);
  return b;
}

std::vector<std::byte> text(const std::string& s) { return bytes_of(s); }

struct HandMade {
  Ref<Drive> drive;
  Ref<FileSystem> fs;
  std::vector<std::byte> on_disk;  // the encrypted file's two clusters
};

// Record 24: an encrypted file (0x50, unnamed non-resident data, a named stream, an EA, "$EFS" and a
// "$TXF_DATA"). Record 25: a plain file with security, an EA and "$TXF_DATA" only.
HandMade hand_made() {
  std::vector<std::vector<std::byte>> records(32);
  records[5] = [] {
    RecordSpec s;
    s.number = 5;
    s.flags = 3;
    s.attributes = {resident(0x10, standard_information(1000, 0x16)), resident(0x30, file_name(5, u".", 3), {}, 1)};
    return record(s);
  }();
  {
    RecordSpec s;
    s.number = 24;
    const std::vector<std::byte> runs = {std::byte{0x21}, std::byte{0x02}, static_cast<std::byte>(kDataCluster & 0xFF),
                                         static_cast<std::byte>(kDataCluster >> 8)};
    s.attributes = {resident(0x10, standard_information(2000, 0x4020)),
                    resident(0x30, file_name(5, u"secret.doc", 1), {}, 1),
                    resident(0x50, text("SECURITY-24"), {}, 2),
                    non_resident(0x80, runs, kEncryptedSize, 1, 1024, 3),
                    resident(0x80, text("alternate"), u"alt", 4),
                    resident(0xE0, text("EA-24-bytes"), {}, 5),
                    resident(0x100, text("key ring"), u"$EFS", 6),
                    resident(0x100, text("txf"), u"$TXF_DATA", 7)};
    records[24] = record(s);
  }
  {
    RecordSpec s;
    s.number = 25;
    s.attributes = {resident(0x10, standard_information(3000, 0x20)), resident(0x30, file_name(5, u"plain.txt", 1), {}, 1),
                    resident(0x50, text("SECURITY-25"), {}, 2), resident(0x80, text("plain data"), {}, 3),
                    resident(0xE0, text("EA-25"), {}, 4), resident(0x100, text("txf"), u"$TXF_DATA", 5)};
    records[25] = record(s);
  }
  HandMade h;
  std::vector<std::byte> image = volume(records);
  h.on_disk = pattern(1024, 0x31);
  std::copy(h.on_disk.begin(), h.on_disk.end(), image.begin() + static_cast<ptrdiff_t>(kDataCluster * 512));
  h.drive = make_memory_drive(std::move(image));
  auto type = make_ntfs_type();
  if (type->probe(*h.drive)) {
    type->mark(*h.drive);
    h.fs = type->open(h.drive, false);
  }
  return h;
}

struct Listed {
  uint32_t type;
  std::u16string name;
  int64_t size;
  std::string bytes;
};

std::vector<Listed> listed(DataAttributes& attributes) {
  std::vector<Listed> out;
  for (size_t i = 0; i < attributes.list().size(); ++i) {
    const DataAttributes::Attribute& a = attributes.list()[i];
    Listed l{a.type, a.name, a.size, {}};
    if (Ref<Reader> r = attributes.open(i)) {
      const std::vector<std::byte> b = read_all(*r);
      l.bytes.assign(reinterpret_cast<const char*>(b.data()), b.size());
    }
    out.push_back(std::move(l));
  }
  return out;
}

TEST(NtfsDataAttributes, HandMadeRecordsListWhatTheRestorerTakes) {
  HandMade h = hand_made();
  ASSERT_TRUE(h.fs);
  const std::string on_disk(reinterpret_cast<const char*>(h.on_disk.data()), h.on_disk.size());
  {
    SCOPED_TRACE("encrypted");
    Ref<Reader> data = h.fs->open_data(false, data_id(24));
    ASSERT_TRUE(data);
    // The file's own data keeps its data size ...
    EXPECT_EQ(data->size(), static_cast<int64_t>(kEncryptedSize));
    const std::vector<std::byte> plain = read_all(*data);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), h.on_disk.begin()));
    const Ref<DataAttributes> attributes = attributes_of(data);
    ASSERT_TRUE(attributes);
    const std::vector<Listed> got = listed(*attributes);
    ASSERT_EQ(got.size(), 5u);  // no $TXF_DATA, no file name, no standard information
    EXPECT_EQ(got[0].type, quorvan::attribute_type::kSecurityDescriptor);
    EXPECT_EQ(got[0].bytes, "SECURITY-24");
    // ... while the stream recovery dumps holds the whole blocks the cipher wrote (700 -> 1024).
    EXPECT_EQ(got[1].type, quorvan::attribute_type::kData);
    EXPECT_TRUE(got[1].name.empty());
    EXPECT_EQ(got[1].size, static_cast<int64_t>(kEncryptedSize));
    EXPECT_EQ(got[1].bytes, on_disk);
    EXPECT_EQ(got[2].name, u"alt");
    EXPECT_EQ(got[2].bytes, "alternate");
    EXPECT_EQ(got[3].type, quorvan::attribute_type::kExtendedAttributes);
    EXPECT_EQ(got[3].bytes, "EA-24-bytes");
    EXPECT_EQ(got[4].type, quorvan::attribute_type::kEncryptionMetadata);
    EXPECT_EQ(got[4].name, u"$EFS");
    EXPECT_EQ(got[4].bytes, "key ring");
    EXPECT_FALSE(attributes->open(5));
  }
  {
    SCOPED_TRACE("plain with $TXF_DATA");
    Ref<Reader> data = h.fs->open_data(false, data_id(25));
    const Ref<DataAttributes> attributes = attributes_of(data);
    ASSERT_TRUE(attributes);
    const std::vector<Listed> got = listed(*attributes);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, "SECURITY-25");
    EXPECT_EQ(got[1].type, quorvan::attribute_type::kData);
    EXPECT_EQ(got[1].bytes, "plain data");
    EXPECT_EQ(got[2].type, quorvan::attribute_type::kExtendedAttributes);
    EXPECT_EQ(got[2].size, 5);
  }
}

TEST(NtfsDataAttributes, TheRestorerWritesSideFilesAndTheEncryptedDump) {
  HandMade h = hand_made();
  ASSERT_TRUE(h.fs);
  quorvan::testing::TempDir dir;
  const uint32_t options = restore_option::kStreams | restore_option::kSecurity | restore_option::kExtendedAttributes;
  {
    // A plain file: its data, the descriptor and the EA beside it (the target is no ntfs-3g volume), and
    // no encrypted dump for the $TXF_DATA stream.
    FileRestorer r(TargetPath((dir / "plain.txt").string()), options);
    const auto id = data_id(25);
    r.open(*h.fs, id);
    EXPECT_EQ(r.restore(), 0u);
    EXPECT_EQ(quorvan::testing::read_file(dir / "plain.txt"), "plain data");
    EXPECT_EQ(quorvan::testing::read_file(dir / "plain.txt.$sec"), "SECURITY-25");
    EXPECT_EQ(quorvan::testing::read_file(dir / "plain.txt.$ea"), "EA-25");
    EXPECT_FALSE(std::filesystem::exists(dir / "plain.txt.$efs"));
  }
  {
    // An encrypted file goes to its dump only; the dump holds the data in whole blocks.
    FileRestorer r(TargetPath((dir / "secret.doc").string()), options);
    const auto id = data_id(24);
    r.open(*h.fs, id);
    EXPECT_EQ(r.restore(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "secret.doc"));
    const std::string dump = quorvan::testing::read_file(dir / "secret.doc.$efs");
    const std::string blocks(reinterpret_cast<const char*>(h.on_disk.data()), h.on_disk.size());
    const size_t at = dump.find(blocks);
    EXPECT_NE(at, std::string::npos) << "the dump lacks the encrypted blocks";
    EXPECT_NE(dump.find("key ring"), std::string::npos);
    EXPECT_NE(dump.find("alternate"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvan::ntfs
