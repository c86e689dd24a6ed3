#include "fs/ntfs/ntfs_file.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "fs/ntfs/ntfs_attribute_header.h"
#include "fs/ntfs/ntfs_extent_reader.h"
#include "fs/ntfs/ntfs_file_name.h"
#include "fs/ntfs/ntfs_runs.h"
#include "storage/memory_drive.h"

namespace quorvan::ntfs {

namespace {

// A reader over a copy of a resident value.
Ref<Reader> value_reader(std::span<const std::byte> value) {
  auto image = std::make_shared<MemoryImage>();
  image->bytes.assign(value.begin(), value.end());
  return Ref<Reader>::adopt(new MemoryReader(nullptr, false, std::move(image)));
}

std::optional<NonResidentFields> fields_of(const AttributeDescriptor& a) {
  if (!a.non_resident || a.bytes.size() < 16) return std::nullopt;
  return NonResidentFields::parse(a.bytes.subspan(16));
}

uint32_t record_id(const AttributeDescriptor& a) { return static_cast<uint32_t>(a.record < 0 ? 0 : a.record); }

}  // namespace

bool parse_file_name(std::span<const std::byte> value, uint32_t& parent, uint8_t& name_space, std::u16string& name) {
  FileNameHead h;
  if (value.size() < kFileNameMinimum || !load_from(value, h)) return false;
  parent = h.parent_record.get();
  name_space = h.name_space.get();
  const size_t length = std::min<size_t>(h.name_length.get(), (value.size() - kFileNameMinimum) / 2);
  name.resize(length);
  const std::byte* p = value.data() + kFileNameMinimum;
  for (size_t i = 0; i < length; ++i)
    name[i] = static_cast<char16_t>(static_cast<uint16_t>(p[2 * i]) | (static_cast<uint16_t>(p[2 * i + 1]) << 8));
  return true;
}

bool VolumeValueReader::read_value(const AttributeDescriptor& attribute, std::vector<std::byte>& out, size_t limit) {
  const auto fields = fields_of(attribute);
  if (!fields || !volume_->base) return false;
  NtfsRunDecoder decoder(volume_->cluster_size, record_id(attribute));
  decoder.decode({attribute.content, &*fields});
  decoder.close();
  const int64_t size = decoder.size();
  if (size <= 0 || static_cast<uint64_t>(size) >= limit || size >= (int64_t{1} << 32)) return false;
  Ref<NtfsExtentReader> r = NtfsExtentReader::create(volume_->drive, false, volume_->base, decoder);
  if (!r) return false;
  out.resize(static_cast<size_t>(size));
  return r->read(out.data(), 0, static_cast<uint32_t>(size)) == static_cast<uint32_t>(size);
}

NtfsFile::NtfsFile(const NtfsVolume& volume, MftRecordSet& set, int64_t n, NtfsFileOptions options) {
  if (!set.open(n)) {
    set_valid(false);
    return;
  }
  const MftRecordCursor& base = set.base();
  stored_number_ = base.stored_number();
  base_reference_ = base.base_reference();
  flags_ = base.flags();
  allocated_size_ = base.allocated_size();

  struct Building {
    uint32_t name_length = 0;
    std::unique_ptr<NtfsRunDecoder> decoder;
  };
  std::vector<Building> building;
  VolumeValueReader values(&volume);
  std::vector<std::byte> value;
  std::optional<size_t> data_index;

  while (set.next()) {
    const AttributeDescriptor& a = set.attribute();
    if (!options.all_types && a.type != attribute_type::kFileName && a.type != attribute_type::kData) continue;
    if (!options.named_streams && a.type == attribute_type::kData && a.named()) continue;

    if (a.type == attribute_type::kFileName && !(has_name_ && (name_space_ == 1 || name_space_ == 3))) {
      std::span<const std::byte> v = a.content;
      if (a.non_resident) {
        v = values.read_value(a, value, MftRecordSet::kMaxListBytes) ? std::span<const std::byte>(value)
                                                                     : std::span<const std::byte>();
      }
      uint32_t parent = 0;
      uint8_t space = 0;
      std::u16string name;
      if (parse_file_name(v, parent, space, name)) {
        parent_ = parent;
        name_space_ = space;
        name_ = std::move(name);
        has_name_ = true;
      }
    }

    // An earlier fragment of the same attribute?
    size_t i = 0;
    for (; i < attributes_.size(); ++i) {
      const NtfsAttribute& p = attributes_[i];
      if (p.type == a.type && building[i].name_length == a.name_length && (p.id == a.id || p.id == 0 || a.id == 0))
        break;
    }
    if (i < attributes_.size()) {
      if (a.non_resident && building[i].decoder) {
        if (const auto f = fields_of(a)) building[i].decoder->decode({a.content, &*f});
      }
      continue;
    }
    NtfsAttribute attr;
    attr.type = a.type;
    attr.id = a.id;
    attr.name = a.name_text();
    attr.record = a.record;
    attr.non_resident = a.non_resident;
    Building b;
    b.name_length = a.name_length;
    if (a.non_resident) {
      b.decoder = std::make_unique<NtfsRunDecoder>(volume.cluster_size, record_id(a));
      if (const auto f = fields_of(a)) b.decoder->decode({a.content, &*f});
    } else {
      attr.value.assign(a.content.begin(), a.content.end());
      attr.stream = value_reader(attr.value);
    }
    if (a.type == attribute_type::kData && !a.named() && !data_index) data_index = attributes_.size();
    attributes_.push_back(std::move(attr));
    building.push_back(std::move(b));
  }
  assumed_ = set.assumed_number();

  // Close every non-resident stream (the decoder's closing checks run here) and make its reader.
  for (size_t i = 0; i < attributes_.size(); ++i) {
    if (!building[i].decoder) continue;
    building[i].decoder->close();
    if (volume.base)
      attributes_[i].stream =
          NtfsExtentReader::create(volume.drive, volume.writable, volume.base, *building[i].decoder);
  }
  if (data_index) {
    data_ = attributes_[*data_index].stream;
    if (!data_) set_valid(false);
  }
}

NtfsFile::~NtfsFile() = default;

Ref<Object> NtfsFile::query(uint32_t code) {
  if (code == query_code::kReaderInterface || code == ntfs_query::kFileNames || code == ntfs_query::kAttributeList)
    return Ref<Object>::share(this);
  if (data_) return data_->query(code);
  return nullptr;
}

}  // namespace quorvan::ntfs
