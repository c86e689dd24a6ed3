/*
 * Builds the per-file object from an MFT record set. The walk keeps the selected attribute types,
 * sends the fragments of each non-resident attribute to one run decoder, and copies resident
 * values into memory readers. A second pass closes every decoder and makes an `NtfsExtentReader`
 * for each stream. `attributes_` and a local `building` vector are indexed in step until that
 * pass. A file name is chosen along the way, reading non-resident names through
 * `VolumeValueReader`. The result is exposed through `query` codes and, for recovery, through a
 * reader that wraps the unnamed data together with its `DataAttributes`.
 */
#include "fs/ntfs/ntfs_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "fs/ntfs/ntfs_attribute_header.h"
#include "fs/ntfs/ntfs_extent_reader.h"
#include "fs/ntfs/ntfs_file_name.h"
#include "fs/ntfs/ntfs_runs.h"
#include "storage/memory_drive.h"

namespace quorvan::ntfs {

namespace {

// A reader over a copy of a resident value.
Ref<Reader> value_reader(std::span<const std::byte> value) {
  // The image owns a copy of the bytes, so the reader does not depend on the record buffer it came
  // from.
  auto image = std::make_shared<MemoryImage>();
  image->bytes.assign(value.begin(), value.end());
  return Ref<Reader>::adopt(new MemoryReader(nullptr, false, std::move(image)));
}

std::optional<NonResidentFields> fields_of(const AttributeDescriptor& a) {
  // The 16-byte common attribute header comes before the non-resident fields.
  if (!a.non_resident || a.bytes.size() < 16) return std::nullopt;
  auto f = NonResidentFields::parse(a.bytes.subspan(16));
  AttributeHeader head;
  // `sparse_uncompressed` is set only when the sparse flag is on and the compressed flag is off.
  // When the header cannot be loaded, the field keeps whatever `parse` gave it.
  if (f && load_from(a.bytes, head)) {
    const uint16_t flags = head.flags.get();
    f->sparse_uncompressed = (flags & attribute_flag::kSparse) != 0 && (flags & attribute_flag::kCompressed) == 0;
  }
  return f;
}

// A negative record number becomes 0.
uint32_t record_id(const AttributeDescriptor& a) { return static_cast<uint32_t>(a.record < 0 ? 0 : a.record); }

bool recovery_type(uint32_t type) {
  return type == attribute_type::kSecurityDescriptor || type == attribute_type::kEa ||
         type == attribute_type::kLoggedUtilityStream;
}

// The encryption works on 512-byte blocks: the raw form of an encrypted stream holds whole blocks.
constexpr int64_t kCipherBlock = 512;

int64_t round_up_block(int64_t n) {
  if (n <= 0) return 0;
  const int64_t rest = n % kCipherBlock;
  // The result is rounded up to whole 512-byte blocks: 1000 gives 1024 and 1024 stays 1024. A
  // value within one block of the int64 maximum is left as is, so the addition cannot overflow.
  return rest == 0 || n > std::numeric_limits<int64_t>::max() - kCipherBlock ? n : n + (kCipherBlock - rest);
}

// The unnamed data's reader, also answering 0x10005 with the file's DataAttributes.
template <class Base>
class RecoveryDataReader final : public Base {
 public:
  template <class... Args>
  explicit RecoveryDataReader(Ref<DataAttributes> attributes, Args&&... args)
      : Base(std::forward<Args>(args)...), attributes_(std::move(attributes)) {}

  Ref<Object> query(uint32_t code) override {
    if (code == query_code::kDataAttributes) return attributes_;
    return Base::query(code);
  }

 protected:
  ~RecoveryDataReader() override = default;

 private:
  const Ref<DataAttributes> attributes_;
};

class NtfsDataAttributes final : public DataAttributes {
 public:
  // `list_` and `streams_` grow together, so entry i of `list()` is the one `open(i)` returns.
  void add(const NtfsAttribute& a) {
    Attribute entry;
    entry.type = a.type;
    entry.name = a.name;
    entry.size = a.size;
    list_.push_back(std::move(entry));
    streams_.push_back(a.stream);
  }

  std::span<const Attribute> list() const override { return list_; }
  Ref<Reader> open(size_t index) override { return index < streams_.size() ? streams_[index] : nullptr; }

 protected:
  ~NtfsDataAttributes() override = default;

 private:
  std::vector<Attribute> list_;
  std::vector<Ref<Reader>> streams_;
};

}  // namespace

bool is_efs_stream(uint32_t type, std::u16string_view name) {
  return type == attribute_type::kLoggedUtilityStream && name == u"$EFS";
}

bool parse_file_name(std::span<const std::byte> value, uint32_t& parent, uint8_t& name_space, std::u16string& name) {
  FileNameHead h;
  if (value.size() < kFileNameMinimum || !load_from(value, h)) return false;
  parent = h.parent_record.get();
  name_space = h.name_space.get();
  // The name is clamped to the bytes after the 66-byte head: a 70-byte value claiming 10 units
  // yields (70-66)/2 = 2 units.
  const size_t length = std::min<size_t>(h.name_length.get(), (value.size() - kFileNameMinimum) / 2);
  name.resize(length);
  const std::byte* p = value.data() + kFileNameMinimum;
  // Each unit is built from two bytes in little-endian order, since the name may be unaligned.
  for (size_t i = 0; i < length; ++i)
    name[i] = static_cast<char16_t>(static_cast<uint16_t>(p[2 * i]) | (static_cast<uint16_t>(p[2 * i + 1]) << 8));
  return true;
}

bool VolumeValueReader::read_value(const AttributeDescriptor& attribute, std::vector<std::byte>& out, size_t limit) {
  const auto fields = fields_of(attribute);
  if (!fields || !volume_->base) return false;
  NtfsRunDecoder decoder(volume_->cluster_size, record_id(attribute));
  decoder.set_volume_size(volume_->base->size());
  decoder.decode({attribute.content, &*fields});
  decoder.close();
  const int64_t size = decoder.size();
  // A size of 0 or less, a size at or above `limit`, or a size of 4 GiB or more is refused. The
  // last check exists because `read` takes a 32-bit length.
  if (size <= 0 || static_cast<uint64_t>(size) >= limit || size >= (int64_t{1} << 32)) return false;
  Ref<NtfsExtentReader> r = NtfsExtentReader::create(volume_->drive, false, volume_->base, decoder);
  if (!r) return false;
  out.resize(static_cast<size_t>(size));
  // Succeeds only when every byte of the value was read.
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

  // `building[i]` holds the decoder and name length for `attributes_[i]`. Resident attributes have
  // no decoder.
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
    if (!options.all_types && a.type != attribute_type::kFileName && a.type != attribute_type::kData &&
        !(options.recovery_types && recovery_type(a.type)))
      continue;
    if (!options.named_streams && a.type == attribute_type::kData && a.named()) continue;

    // Once a Win32 or Win32+DOS name is kept, later names are skipped. A POSIX or DOS name is
    // replaced by any later name that parses, for example a DOS name followed by a Win32 one.
    if (a.type == attribute_type::kFileName && !(has_name_ && (name_space_ == 1 || name_space_ == 3))) {
      std::span<const std::byte> v = a.content;
      if (a.non_resident) {
        // If the read fails, the span is empty and `parse_file_name` rejects it, since it is below
        // 66 bytes.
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

    // An earlier fragment of the same attribute? Only non-resident attributes have fragments, and the
    // name tells the attributes of one type apart. Ids alone do not: each extension record numbers its
    // attributes from 0 again, so two streams moved to different records may carry the same id.
    const std::u16string name = a.name_text();
    size_t i = 0;
    if (a.non_resident) {
      for (; i < attributes_.size(); ++i) {
        const NtfsAttribute& p = attributes_[i];
        // A fragment continues an earlier attribute when the type, name length and name match, and
        // one more condition holds: the ids are equal, either id is 0, or the fragment starts at a
        // VCN other than 0. The first matching entry wins.
        if (p.non_resident && p.type == a.type && building[i].name_length == a.name_length && p.name == name &&
            (p.id == a.id || p.id == 0 || a.id == 0 || a.header.start_vcn.get() != 0))
          break;
      }
    } else {
      // A resident attribute never continues an earlier one.
      i = attributes_.size();
    }
    if (i < attributes_.size()) {
      if (a.non_resident && building[i].decoder) {
        // When the non-resident fields cannot be parsed, this fragment adds nothing to the
        // decoder.
        if (const auto f = fields_of(a)) building[i].decoder->decode({a.content, &*f});
      }
      continue;
    }
    NtfsAttribute attr;
    attr.type = a.type;
    attr.id = a.id;
    attr.name = name;
    attr.record = a.record;
    attr.non_resident = a.non_resident;
    Building b;
    b.name_length = a.name_length;
    if (a.non_resident) {
      b.decoder = std::make_unique<NtfsRunDecoder>(volume.cluster_size, record_id(a));
      if (volume.base) b.decoder->set_volume_size(volume.base->size());
      if (const auto f = fields_of(a)) b.decoder->decode({a.content, &*f});
    } else {
      attr.value.assign(a.content.begin(), a.content.end());
      // A resident value's data and initialized sizes are both its length.
      attr.size = attr.initialized_size = static_cast<int64_t>(attr.value.size());
      attr.stream = value_reader(attr.value);
    }
    if (is_efs_stream(a.type, name)) encrypted_ = true;
    // Only the first unnamed data attribute becomes the file's data.
    if (a.type == attribute_type::kData && !a.named() && !data_index) data_index = attributes_.size();
    attributes_.push_back(std::move(attr));
    building.push_back(std::move(b));
  }
  assumed_ = set.assumed_number();

  // Close every non-resident stream (the decoder's closing checks run here) and make its reader.
  for (size_t i = 0; i < attributes_.size(); ++i) {
    if (!building[i].decoder) continue;
    NtfsRunDecoder& decoder = *building[i].decoder;
    NtfsAttribute& attr = attributes_[i];
    // The decoder must be closed before its sizes are read.
    decoder.close();
    attr.size = decoder.size();
    attr.initialized_size = decoder.initialized_size();
    // Without a base reader, only the sizes are kept and the stream stays null.
    if (!volume.base) continue;
    if (encrypted_ && attr.type == attribute_type::kData) {
      const int64_t limit =
          clamped_size_limit(std::max(decoder.allocated_size(), attr.size), volume.base->size());
      const int64_t size = std::min(round_up_block(attr.size), limit);
      const int64_t initialized = std::min(round_up_block(attr.initialized_size), size);
      if (i == data_index) {
        // The file's own data keeps its data size; the stream for recovery gets the blocks.
        data_ = NtfsExtentReader::create(volume.drive, volume.writable, volume.base, decoder.map(), attr.size,
                                         attr.initialized_size);
      }
      attr.stream = NtfsExtentReader::create(volume.drive, false, volume.base, decoder.take_map(), size, initialized);
      continue;
    }
    attr.stream = NtfsExtentReader::create(volume.drive, volume.writable, volume.base, decoder);
  }
  if (data_index) {
    // A resident unnamed data attribute gets its memory reader here. A file whose data stream
    // cannot be made is invalid.
    if (!data_) data_ = attributes_[*data_index].stream;
    if (!data_) set_valid(false);
  }
}

NtfsFile::~NtfsFile() = default;

Ref<DataAttributes> NtfsFile::data_attributes() const {
  Ref<NtfsDataAttributes> out = make_ref<NtfsDataAttributes>();
  for (const NtfsAttribute& a : attributes_) {
    // A 0x100 attribute is included only when it is named "$EFS". Entries keep the order of
    // `attributes_`.
    if (a.type == attribute_type::kData || a.type == attribute_type::kSecurityDescriptor ||
        a.type == attribute_type::kEa || is_efs_stream(a.type, a.name))
      out->add(a);
  }
  return out;
}

Ref<Reader> NtfsFile::data_for_recovery() const {
  if (!data_) return nullptr;
  Ref<DataAttributes> attributes = data_attributes();
  // A reader of its own over the same bytes: data_ stays with this object and the DataAttributes, and
  // the new reader holds the DataAttributes without a loop of references.
  if (const Ref<NtfsExtentReader> mapped = ref_cast<NtfsExtentReader>(data_)) {
    return make_valid<RecoveryDataReader<NtfsExtentReader>>(std::move(attributes), mapped->drive_ptr(),
                                                              mapped->is_writable(), mapped->base(), mapped->map(),
                                                              mapped->size(), mapped->initialized_size());
  }
  if (const Ref<MemoryReader> resident = ref_cast<MemoryReader>(data_)) {
    return make_valid<RecoveryDataReader<MemoryReader>>(std::move(attributes), resident->drive_ptr(),
                                                          resident->is_writable(), resident->image());
  }
  return nullptr;
}

Ref<Object> NtfsFile::query(uint32_t code) {
  // These three codes return this object, which implements the file-name and attribute-list
  // interfaces.
  if (code == query_code::kReaderInterface || code == ntfs_query::kFileNames || code == ntfs_query::kAttributeList)
    return Ref<Object>::share(this);
  if (data_) return data_->query(code);
  return nullptr;
}

}  // namespace quorvan::ntfs
