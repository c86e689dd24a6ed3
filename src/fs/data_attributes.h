// The attributes of an entry's data beyond its unnamed stream: named data streams, the security
// descriptor, extended attributes and the encryption metadata, for file systems that keep them (NTFS).
//
// A reader returned by `FileSystem::open_data` answers `query(query_code::kDataAttributes)` with the
// entry's `DataAttributes` when its file system keeps such attributes. Readers of file systems without
// them (FAT, Ext2FS) answer null: the entry then has its unnamed data stream only, which is the reader
// itself.
//
// The list holds every attribute of the entry that carries data, in the entry's own order, the unnamed
// data stream included (type 0x80 with an empty name). Types are the NTFS type codes (`attribute_type`).
// `size` is the attribute's data size in bytes as the file system records it (negative when unknown);
// the reader from `open` may be larger (an encrypted stream is readable up to its allocated size) or
// shorter (damaged data), and readers of it stop where the data stops.
//
// Lifetime rules: reference-counted like every storage object (storage/object.h). The object holds
// what it needs to open its attributes (its file system or drive) for as long as it lives; readers
// from `open` hold their own references, as readers from `open_data` do.
//
// Thread rules: `list` is fixed once the object is handed out and may be read from any thread. `open`
// follows the rules of `FileSystem::open_data`: call it on the thread that uses the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan {

namespace query_code {
inline constexpr uint32_t kDataAttributes = 0x10005;  // the DataAttributes of an entry's data reader
// Answered (non-null) only by the data reader of a symbolic link whose data is the link's target text
// (Ext2FS). Recovery makes such an entry a symbolic link; nothing else is taken for one.
inline constexpr uint32_t kSymbolicLink = 0x10006;
}  // namespace query_code

// NTFS attribute type codes of the attributes a DataAttributes lists.
namespace attribute_type {
inline constexpr uint32_t kSecurityDescriptor = 0x50;
inline constexpr uint32_t kData = 0x80;  // the unnamed data stream (empty name) or a named one
inline constexpr uint32_t kExtendedAttributes = 0xE0;
inline constexpr uint32_t kEncryptionMetadata = 0x100;  // the encrypted file's key stream
}  // namespace attribute_type

class DataAttributes : public Object {
 public:
  struct Attribute {
    uint32_t type = 0;
    std::u16string name;  // empty for unnamed attributes
    int64_t size = 0;     // bytes of data; negative when unknown
  };

  // The attributes in the entry's order.
  virtual std::span<const Attribute> list() const = 0;
  // A reader over the data of list()[index]; null when it cannot be read or the index is out of range.
  virtual Ref<Reader> open(size_t index) = 0;

 protected:
  DataAttributes() = default;
};

}  // namespace quorvan
