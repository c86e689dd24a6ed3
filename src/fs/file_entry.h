// The records every file-system reader hands out for each entry it finds: `FileEntry` (the fixed 48-byte
// record), `DataId` (the reader's opaque handle on the entry's data), the status word, and the
// `FileSystemInfo` that describes a whole opened file system.
//
// These are plain values. They hold no references and no locks; copy them freely between threads.
// The in-memory layout of `FileEntry` and `FileSystemInfo` is also the stored layout of the snapshot file
// (fs/snapshot.h), which writes and reads them field by field in little-endian order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvan {

// ---- FileEntry ----

// Bits of `FileEntry::flags`.
namespace entry_flag {
inline constexpr uint32_t kExists = 0x0001;  // in use (not deleted)
inline constexpr uint32_t kFolder = 0x0002;
inline constexpr uint32_t kFirstCharLost = 0x0004;  // deleted short name without a long name: first character unknown
inline constexpr uint32_t kExtents = 0x0008;        // data described by extents (non-resident data)
inline constexpr uint32_t kDataListed =
    0x0010;                                     // data already listed under another entry; a folder is not parsed again
inline constexpr uint32_t kNotParsed = 0x0020;  // folder whose entries were not parsed (unreadable or too damaged)
inline constexpr uint32_t kDataNotFound = 0x0040;  // folder whose data was not found
inline constexpr uint32_t kMetafile = 0x0080;      // metafile of the file system
inline constexpr uint32_t kNameValid = 0x0100;     // name and parent id are valid
inline constexpr uint32_t kAttributesValid = 0x0200;
inline constexpr uint32_t kCreationTimeValid = 0x0400;
inline constexpr uint32_t kModificationTimeValid = 0x0800;
inline constexpr uint32_t kAccessTimeValid = 0x1000;
inline constexpr uint32_t kSizeValid = 0x2000;
// Damaged: the stored size claimed more bytes than the file's allocation (or the volume) can hold; `size`
// was lowered to what it can hold.
inline constexpr uint32_t kSizeClamped = 0x4000;
}  // namespace entry_flag

// Attribute bits of `FileEntry::attributes` with a meaning of their own: every reader moves its folder
// bit here (FAT clears 0x10 and sets this).
namespace entry_attribute {
inline constexpr uint32_t kVolumeLabel = 0x08;  // FAT: the entry holds the volume's label, not a file
inline constexpr uint32_t kFolder = 0x100000;
}  // namespace entry_attribute

// One entry as a reader yields it. Times are FILETIME values (100 ns units since 1601-01-01, UTC); a
// time counts only when its flag bit says so.
struct FileEntry {
  uint32_t flags = 0;              // 0   entry_flag bits
  uint32_t id = 0;                 // 4   unique within the file system
  uint32_t parent_id = 0;          // 8   containing folder; a root folder is its own parent
  uint32_t attributes = 0;         // 12  the file system's attribute bits, folder bit moved to 0x100000
  uint64_t creation_time = 0;      // 16
  uint64_t modification_time = 0;  // 24
  uint64_t access_time = 0;        // 32
  uint64_t size = 0;               // 40  bytes of the file's data

  static constexpr size_t kStoredSize = 48;

  bool exists() const { return (flags & entry_flag::kExists) != 0; }
  bool is_folder() const { return (flags & entry_flag::kFolder) != 0; }

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// A volume label: listed for what it is, never recovered as a file.
inline bool is_volume_label(const FileEntry& e) {
  return !e.is_folder() && (e.flags & entry_flag::kAttributesValid) != 0 &&
         (e.attributes & entry_attribute::kVolumeLabel) != 0;
}

static_assert(sizeof(FileEntry) == FileEntry::kStoredSize);
static_assert(offsetof(FileEntry, flags) == 0);
static_assert(offsetof(FileEntry, id) == 4);
static_assert(offsetof(FileEntry, parent_id) == 8);
static_assert(offsetof(FileEntry, attributes) == 12);
static_assert(offsetof(FileEntry, creation_time) == 16);
static_assert(offsetof(FileEntry, modification_time) == 24);
static_assert(offsetof(FileEntry, access_time) == 32);
static_assert(offsetof(FileEntry, size) == 40);

// ---- status word ----

// The 32-bit status word that travels with the current entry. FAT sets it for folders; every other
// reader leaves it 0. Any value from 3 up is the id of the earlier folder listed with the same data.
namespace entry_status {
inline constexpr uint32_t kParsed = 0;
inline constexpr uint32_t kDataNotFound = 1;
inline constexpr uint32_t kNotParsed = 2;
}  // namespace entry_status

// ---- DataId ----

// The reader's opaque handle on an entry's data: `FileSystemInfo::data_id_size` bytes (FAT 8: two
// 32-bit words; NTFS and Ext2FS 4: the record or inode number). Callers copy it and hand it back to
// `open_data`, never interpreting it. Held inline (no allocation), so millions can be kept.
class DataId {
 public:
  static constexpr size_t kMaxSize = 16;

  DataId() = default;
  // Copies up to kMaxSize bytes; longer input is cut (readers never hand out more).
  explicit DataId(std::span<const std::byte> bytes) { assign(bytes); }

  void assign(std::span<const std::byte> bytes) {
    size_ = static_cast<uint8_t>(std::min(bytes.size(), kMaxSize));
    std::copy_n(bytes.begin(), size_, bytes_.begin());
  }
  std::span<const std::byte> bytes() const { return {bytes_.data(), size_}; }
  operator std::span<const std::byte>() const { return bytes(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const DataId& a, const DataId& b) { return std::ranges::equal(a.bytes(), b.bytes()); }

 private:
  std::array<std::byte, kMaxSize> bytes_{};
  uint8_t size_ = 0;
};

// ---- FileSystemInfo ----

// Bits of `FileSystemInfo::flags` common to all readers (FAT also sets 0x02, 0x04 and 0x20, see its
// own header).
namespace info_flag {
inline constexpr uint32_t kLocationUnknown = 0x01;  // the drive's items do not tell local from remote
inline constexpr uint32_t kWritable = 0x08;         // opened writable: the drive's writable reader is used
}  // namespace info_flag

// Seven 32-bit words describing an opened file system.
struct FileSystemInfo {
  uint32_t flags = 0;             // 0   info_flag bits
  uint32_t data_id_size = 0;      // 4   bytes of every DataId (FAT 8, NTFS and Ext2FS 4)
  uint32_t root_id = 0;           // 8   id of the (first) root folder
  uint32_t name_word = 0;         // 12  slot of the name: always 0 here; the name is FileSystem::fs_name()
  uint32_t expected_entries = 0;  // 16  expected number of entries (table sizes, progress)
  uint32_t expected_shared[2]{};  // 20  two more expected counts for the tables of folders sharing data

  static constexpr size_t kStoredSize = 28;

  friend bool operator==(const FileSystemInfo&, const FileSystemInfo&) = default;
};

static_assert(sizeof(FileSystemInfo) == FileSystemInfo::kStoredSize);
static_assert(offsetof(FileSystemInfo, data_id_size) == 4);
static_assert(offsetof(FileSystemInfo, root_id) == 8);
static_assert(offsetof(FileSystemInfo, name_word) == 12);
static_assert(offsetof(FileSystemInfo, expected_entries) == 16);
static_assert(offsetof(FileSystemInfo, expected_shared) == 20);

}  // namespace quorvan
