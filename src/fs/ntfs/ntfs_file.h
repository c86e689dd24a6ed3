// The per-file object of the NTFS reader: one record set's attributes opened as readable streams, for
// `open_data` (the unnamed data) and for recovery (named streams, security 0x50, extended attributes
// 0xE0, encrypted data 0x100 through the attribute-list interface).
//
// Building it walks the record set of the file. Without the all-types option only file names (0x30) and
// data (0x80) are taken; without the named-streams option named data is skipped. Fragments of one
// attribute (same type, name length, and id, or an id of 0) go to one stream: a non-resident attribute
// is decoded fragment by fragment by the run decoder and read through `NtfsExtentReader`; a resident one
// becomes an in-memory reader over a copy of its value. The first unnamed data stream is the file's
// data. The chosen file name follows the same namespace rule as enumeration: a Win32 (1) or Win32+DOS (3)
// name is kept; a POSIX (0) or DOS (2) one is replaced by a later name.
//
// Query codes: 0x10001 the object itself; 0x20020001 its file-name interface (`NtfsFileNames`);
// 0x20020002 its attribute-list interface (`NtfsAttributeList`); others go to the data stream's query.
// Interfaces are reached with dynamic_cast on the object `query` returns.
//
// Recovery (`data_for_recovery`): a reader of the unnamed data that also answers 0x10005 with the
// file's `DataAttributes` (fs/data_attributes.h): data streams, unnamed and named, the security
// descriptor (0x50), extended attributes (0xE0) and the encryption metadata (0x100 named "$EFS"), in
// the entry's order. Other 0x100 streams ($TXF_DATA of transactional NTFS) are not encryption data and
// are left out, so that a file once written in a transaction is restored as a plain file. Nothing of
// an attribute's value is read before its reader is. An encrypted file's data streams are readable in
// whole 512-byte blocks (see NtfsAttribute::stream), as the raw form of an encrypted file needs them.
//
// Lifetime and thread rules: the object copies everything it needs out of the record buffers, so it
// does not need the record set or the file system once built; its streams hold their own references to
// the drive's reader. The recovery reader holds its DataAttributes, and the DataAttributes hold the
// streams, so either outlives this object. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fs/data_attributes.h"
#include "fs/ntfs/mft_record_set.h"
#include "storage/drive.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan::ntfs {

namespace ntfs_query {
inline constexpr uint32_t kFileNames = 0x20020001;
inline constexpr uint32_t kAttributeList = 0x20020002;
}  // namespace ntfs_query

// Where non-resident data lies: the volume's reader and cluster size.
struct NtfsVolume {
  Drive* drive = nullptr;
  Ref<Reader> base;
  uint32_t cluster_size = 512;
  bool writable = false;
};

// Reads whole non-resident values (attribute lists, long file names) through the run decoder.
class VolumeValueReader final : public NonResidentValueReader {
 public:
  explicit VolumeValueReader(const NtfsVolume* volume) : volume_(volume) {}
  bool read_value(const AttributeDescriptor& attribute, std::vector<std::byte>& out, size_t limit) override;

 private:
  const NtfsVolume* volume_;
};

// One attribute of the file as the restorer sees it.
struct NtfsAttribute {
  uint32_t type = 0;
  uint32_t id = 0;
  std::u16string name;           // empty for the unnamed attribute
  int64_t record = -1;           // the record of its first fragment
  bool non_resident = false;
  int64_t size = 0;              // the data size (non-resident: from the fragment at VCN 0)
  int64_t initialized_size = 0;  // the initialized size, at most `size`
  std::vector<std::byte> value;  // resident: the value
  // A reader over the data (resident: over `value`'s copy); null when unreadable. Of an encrypted
  // file's non-resident data streams: the data rounded up to whole 512-byte blocks (the cipher works on
  // them) but not past the allocated size, initialized to the block that holds the initialized size.
  Ref<Reader> stream;
};

// The header summary of the base record and the chosen file name.
class NtfsFileNames {
 public:
  virtual ~NtfsFileNames() = default;
  virtual int64_t assumed_number() const = 0;
  virtual uint32_t parent() const = 0;  // from the chosen file name (0 without one)
  virtual int64_t stored_number() const = 0;
  virtual uint32_t base_reference() const = 0;
  virtual uint16_t record_flags() const = 0;
  virtual uint32_t allocated_size() const = 0;
  virtual std::u16string_view name() const = 0;
  virtual uint8_t name_space() const = 0;
  virtual bool has_name() const = 0;
};

class NtfsAttributeList {
 public:
  virtual ~NtfsAttributeList() = default;
  virtual size_t attribute_count() const = 0;
  // Attribute i; an index out of range gives the first one. Only when the count is above 0.
  virtual const NtfsAttribute& attribute(size_t i) const = 0;
};

struct NtfsFileOptions {
  bool all_types = false;
  bool named_streams = false;
  // Also the types recovery restores besides data: 0x50, 0xE0 and 0x100.
  bool recovery_types = false;
};

class NtfsFile final : public Object, public NtfsFileNames, public NtfsAttributeList {
 public:
  // Builds the object for record n through `set` (reopened for n). Invalid when the record set cannot be
  // read or the data stream cannot be made.
  NtfsFile(const NtfsVolume& volume, MftRecordSet& set, int64_t n, NtfsFileOptions options);

  Ref<Object> query(uint32_t code) override;

  // The unnamed data stream, or null.
  const Ref<Reader>& data() const { return data_; }
  // True when the file has an encryption metadata stream (0x100 "$EFS"); needs the recovery types.
  bool encrypted() const { return encrypted_; }
  // The attributes recovery restores (see the header comment); the file should have been built with
  // named streams and the recovery types.
  Ref<DataAttributes> data_attributes() const;
  // A new reader of the unnamed data (the same bytes as data()) that answers 0x10005 with
  // data_attributes(); null without data.
  Ref<Reader> data_for_recovery() const;

  // NtfsFileNames
  int64_t assumed_number() const override { return assumed_; }
  uint32_t parent() const override { return parent_; }
  int64_t stored_number() const override { return stored_number_; }
  uint32_t base_reference() const override { return base_reference_; }
  uint16_t record_flags() const override { return flags_; }
  uint32_t allocated_size() const override { return allocated_size_; }
  std::u16string_view name() const override { return name_; }
  uint8_t name_space() const override { return name_space_; }
  bool has_name() const override { return has_name_; }

  // NtfsAttributeList
  size_t attribute_count() const override { return attributes_.size(); }
  const NtfsAttribute& attribute(size_t i) const override {
    return attributes_[i < attributes_.size() ? i : 0];
  }

 protected:
  ~NtfsFile() override;

 private:
  std::vector<NtfsAttribute> attributes_;
  Ref<Reader> data_;
  int64_t assumed_ = -1;
  uint32_t parent_ = 0;
  int64_t stored_number_ = -1;
  uint32_t base_reference_ = 0;
  uint16_t flags_ = 0;
  uint32_t allocated_size_ = 0;
  std::u16string name_;
  uint8_t name_space_ = 0;
  bool has_name_ = false;
  bool encrypted_ = false;
};

// The encryption metadata stream of an encrypted file: type 0x100 named "$EFS".
bool is_efs_stream(uint32_t type, std::u16string_view name);

// Reads a file name value: parent (low 32 bits), namespace and the name, its length clamped to the
// value. False when the value has fewer than 66 bytes.
bool parse_file_name(std::span<const std::byte> value, uint32_t& parent, uint8_t& name_space, std::u16string& name);

}  // namespace quorvan::ntfs
