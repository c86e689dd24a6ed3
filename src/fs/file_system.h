// The file-system framework: how the system finds out which file system a drive holds, and the one
// interface through which every reader (FAT, NTFS, Ext2FS, the snapshot reader) lists its entries and
// opens their data.
//
//   FileSystemType      one stateless object per kind of file system (and per kind of partition rebuilt
//                       from scan results): probe a drive, mark it, forget the mark, open a FileSystem.
//   FileSystemRegistry  the process-wide, ordered list of types; `detect` and `open`.
//   FileSystem          an opened file system: a reference-counted object that yields all its entries
//                       (live and deleted, files, folders, metafiles) as a flat sequence of FileEntry
//                       records with parent links, and opens any entry's data as a Reader.
//   detect_on_attach    the detection a drive runs when a reader is attached to it.
//
// Detection state lives only in the drive's items of kind 'RCFS' (see `rcfs_item`); each type keeps its
// parameters under its own kind (FAT 'FATX', NTFS 'NTFS', Ext2FS 'EXT2'): item 1 from a boot record at
// the start of the drive, item 2 for a partition rebuilt from scan results.
//
// Registration order. Detection tries the types by ascending `FileSystemType::order()` (registration
// order among equal ranks), so NTFS wins over FAT on a drive that holds both boot records. The ranks
// are in `fs_order`: each file system has its own rank and its recognized-partition type the rank right
// after it; adding a type never depends on when its `register_type` call runs. Built-in types are
// registered by fs/builtin_types.cpp when `FileSystemRegistry::instance()` is first used; a new file
// system adds one line there.
//
// Lifetime rules.
// - Types are owned by their registry; the process-wide registry lives until process exit, so a
//   `const FileSystemType*` from it never dangles. Registries built by tests own their types likewise.
// - A FileSystem is reference-counted (storage/object.h), created by its type's `open` with count 1 and
//   handed out as `Ref<FileSystem>`; it holds a reference to its drive from construction to destruction.
//   A type's `open` returns null (having released the object) when the reader's construction failed.
// - Readers returned by `open_data` hold their own reference to whatever they read (the drive, and where
//   needed the file system); the caller may keep them after giving up the file system.
// - The current entry's views (`entry()`, `name()`, `data_id()`) stay valid until the next `next()`,
//   `rewind()`, `seek_data()` or `goto_entry()`, and not beyond the file system's life. Copy what you keep.
//
// Thread rules.
// - The registry is filled at start-up on one thread and only read afterwards; `detect` and `open` may
//   be called from any thread. A second `detect` of the same drive while one runs returns false at
//   once ('RCFS' item 4), so detection may run on whatever thread attaches a reader.
// - Types are stateless; their operations may run on any thread.
// - The reference count of a FileSystem may be changed from any thread (under its object lock). Its
//   enumeration state (current entry, name, DataId, status) belongs to the object: one FileSystem is
//   enumerated by one thread at a time. `open_data` may run on that same thread between `next()` calls;
//   readers it returns may then be used from other threads (drive reads are serialised by the drive's
//   readers).
//
// Enumeration protocol:
//     fs->rewind();
//     while (fs->next()) { use fs->entry(), fs->name(), fs->data_id(), fs->status(); }
//     fs->enumeration_status()   // ok at the end; IoError/Corruption when the walk stopped early
// Readers produce entries in bulk (hundreds of thousands) and must not allocate per entry: they keep
// the name and DataId in buffers of their own (or the base's, see `set_name` / `set_data_id`) whose
// capacity is reused from entry to entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "fs/file_entry.h"
#include "storage/drive.h"
#include "storage/fourcc.h"
#include "storage/object.h"
#include "storage/reader.h"

namespace quorvan {

// Items of kind 'RCFS' (kind::kRcfs).
namespace rcfs_item {
inline constexpr uint32_t kName = 1;         // UTF-16 display name of the file system ("FAT16", "NTFS", "DebugFS")
inline constexpr uint32_t kType = 2;         // u32: `FileSystemType::id()` of the type that recognized the drive
inline constexpr uint32_t kProbed = 3;       // two u32: 1, then the kind of the type's parameter item
inline constexpr uint32_t kDetecting = 4;    // empty; present only while `detect` runs
inline constexpr uint32_t kRecognized = 16;  // reconstruction record of a partition rebuilt from a scan
inline constexpr uint32_t kBootCrc = 32;     // u32: CRC-32 of the drive's first 512 bytes
}  // namespace rcfs_item

// Detection ranks (FileSystemType::order). Each recognized-partition type sits right after its own
// file system.
namespace fs_order {
inline constexpr uint32_t kNtfs = 100;
inline constexpr uint32_t kRecognizedNtfs = 101;
inline constexpr uint32_t kFat = 200;
inline constexpr uint32_t kRecognizedFat = 201;
inline constexpr uint32_t kExt2 = 300;
inline constexpr uint32_t kRecognizedExt2 = 301;
inline constexpr uint32_t kDebugFs = 400;
}  // namespace fs_order

// The size of the boot record every probe reads at offset 0 (Ext2FS reads its superblock at 1024).
inline constexpr size_t kBootRecordSize = 512;

class FileSystem;

// What a probe found. `reason` says why it was rejected (or what matched); it is kept for the debug
// log only: probes never post to the event log.
struct ProbeResult {
  bool matched = false;
  std::string reason;

  static ProbeResult match(std::string why = {}) { return {true, std::move(why)}; }
  static ProbeResult reject(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return matched; }
};

// One kind of file system. Stateless: everything it learns about a drive goes into the drive's items.
class FileSystemType {
 public:
  virtual ~FileSystemType() = default;

  // A code unique among registered types (a four-character kind, e.g. fourcc("FAT ")); stored as
  // 'RCFS' item 2 to say which type recognized a drive.
  virtual uint32_t id() const = 0;
  // The detection rank (fs_order); lower ranks are probed first.
  virtual uint32_t order() const = 0;
  // A short name for logs and lists ("FAT", "Recognized FAT", "DebugFS").
  virtual std::string_view type_name() const = 0;

  // Writes 'RCFS' item 1, the display name. Result: success of the write.
  virtual bool mark(Drive& drive) const = 0;
  // Deletes item 1 of the type's own parameter kind.
  virtual bool forget(Drive& drive) const = 0;
  // Reads the drive's boot record; when it is of this type writes 'RCFS' item 3 and the type's
  // parameter item 1 and matches. Quiet: no event-log records.
  virtual ProbeResult probe(Drive& drive) const = 0;
  // Creates the type's FileSystem on a drive this type marked; null when construction failed.
  virtual Ref<FileSystem> open(const Ref<Drive>& drive, bool writable) const = 0;
};

// The ordered list of types.
class FileSystemRegistry {
 public:
  // The process-wide registry with the built-in types, created on first call and kept to process exit.
  static FileSystemRegistry& instance();

  // An empty registry (tests build their own).
  FileSystemRegistry() = default;
  FileSystemRegistry(const FileSystemRegistry&) = delete;
  FileSystemRegistry& operator=(const FileSystemRegistry&) = delete;

  // Adds a type at its rank (after the types of equal rank already there). False for a null type or
  // when a type with the same id is registered.
  bool register_type(std::unique_ptr<FileSystemType> type);

  // Probes the drive with each type in order (see the header comment); the first match writes 'RCFS'
  // item 2 and is marked. False when a detection of the drive is under way or nothing matched; then
  // no 'RCFS' items 1, 3, 4 are left. An earlier mark is forgotten first.
  bool detect(Drive& drive) const;
  // Opens the drive's file system with the type of 'RCFS' item 2, detecting first when there is none.
  Ref<FileSystem> open(const Ref<Drive>& drive, bool writable) const;

  // The type that recognized the drive ('RCFS' item 2), or null.
  const FileSystemType* recognized_type(const Drive& drive) const;
  const FileSystemType* find(uint32_t id) const;
  // The types in detection order.
  std::span<const std::unique_ptr<FileSystemType>> types() const { return types_; }

 private:
  std::vector<std::unique_ptr<FileSystemType>> types_;
};

// Registers the built-in types (fs/builtin_types.cpp); called once by `FileSystemRegistry::instance()`.
void register_builtin_types(FileSystemRegistry& registry);

// Detection on attach: for a drive with flag 0x40000 (drive_flag::kEnumerated) whose attached reader
// has a size above 0: posts "Detecting file system of %d" (debug trace), runs `registry.detect`, then
// stores the CRC-32 of the reader's first 512 bytes as 'RCFS' item 32. Returns the detection's result,
// false when the 512 bytes could not be read or the drive does not qualify.
bool detect_on_attach(FileSystemRegistry& registry, Drive& drive, Reader& reader);
// Hooks `detect_on_attach` with the process-wide registry into the drive tree, so that every drive
// placed in a tree runs it when its first reader is attached. Call once at start-up, before drives
// are enumerated; calling it again does nothing.
void install_detection_on_attach();

// A heap buffer aligned to 4096 bytes. Boot records and snapshot files are read into one, so that
// devices opened for unbuffered access can be read. Move-only; `size()` is what the holder filled in.
class AlignedBuffer {
 public:
  static constexpr size_t kAlignment = 4096;

  AlignedBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit AlignedBuffer(size_t capacity);
  AlignedBuffer(AlignedBuffer&& o) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
  ~AlignedBuffer();

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  void set_size(size_t size) { size_ = size < capacity_ ? size : capacity_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  std::byte* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Reads up to `size` bytes at `position` through the reader into a new aligned buffer whose size() is
// the number of bytes that arrived (short at the end of the drive or on a read error). Large requests
// are read in pieces. Throws std::bad_alloc like the buffer.
AlignedBuffer read_aligned(Reader& reader, int64_t position, size_t size);

// For probes: reads the drive's first kBootRecordSize bytes into `boot` through its read-only reader
// (fewer when the drive is shorter). Returns the rejection when there is no reader or no memory.
std::optional<ProbeResult> read_boot_record(Drive& drive, AlignedBuffer& boot);

// Damage found while reading a file system, for readers that carry on with what is sound.
class CorruptionReporter {
 public:
  virtual ~CorruptionReporter() = default;
  // `record`: entry, record or block number (or -1); `offset`: drive or file offset (or -1).
  virtual void report(int64_t record, int64_t offset, std::string_view reason, uint64_t bytes_dropped) = 0;
};

// An opened file system (see the header comment for the protocol and the rules).
class FileSystem : public Object {
 public:
  // Forwarded to the drive's own query.
  Ref<Object> query(uint32_t code) override;

  const FileSystemInfo& info() const { return info_; }
  // The file system's name: 'RCFS' item 1 of the drive when it was opened ("FAT16").
  std::u16string_view fs_name() const { return fs_name_; }
  const Ref<Drive>& drive() const { return drive_; }
  bool writable() const { return (info_.flags & info_flag::kWritable) != 0; }

  // ---- enumeration ----
  // The next `next()` yields the first entry again.
  virtual void rewind() = 0;
  // Advances to the next entry; false when there is none (see enumeration_status()).
  virtual bool next() = 0;
  // FAT only: makes the given entry, with its DataId, the current one, so that enumeration continues
  // inside that folder. Others: false.
  virtual bool seek_data(std::span<const std::byte> data_id, const FileEntry& entry);
  // Makes the entry with this id current (NTFS: any record; FAT, Ext2FS: a folder whose parse is still
  // open). Others: false.
  virtual bool goto_entry(uint32_t id);

  // The current entry, valid after a true `next()` until the next call that moves.
  const FileEntry& entry() const { return entry_; }
  // Not zero-terminated.
  std::u16string_view name() const { return name_; }
  // `info().data_id_size` bytes.
  std::span<const std::byte> data_id() const { return data_id_.bytes(); }
  uint32_t status() const { return status_; }
  // Why the last `next()` returned false: ok at the end of the entries, else the cause.
  const Status& enumeration_status() const { return enumeration_status_; }

  // ---- data ----
  // A reader over the data of the entry the DataId names; null for a DataId that is too short or names
  // nothing. `writable` counts only when the file system was opened writable.
  virtual Ref<Reader> open_data(bool writable, std::span<const std::byte> data_id) = 0;
  // The data of one listed entry: as open_data, but the reader knows which entry asks, so that its
  // messages about the file name the entry's id ("[FileId: %d]") and it can check what only the entry
  // tells (FAT: a deleted file whose first cluster a live file has taken). Recovery and `cat` open files
  // this way. The default is open_data.
  virtual Ref<Reader> open_entry_data(const FileEntry& entry, std::span<const std::byte> data_id,
                                      bool writable = false);
  // Whether what the entry's data reads is known to be another file's by now (FAT: a deleted file whose
  // first cluster is in use again). The data still reads; a recovery reports the file as incomplete. The
  // default knows of nothing.
  virtual bool data_overwritten(const FileEntry& entry, std::span<const std::byte> data_id);

  // Where damage is reported besides the reader's own event-log records (null: nowhere). Set before
  // enumerating; the reporter must outlive the enumeration.
  void set_reporter(CorruptionReporter* reporter) { reporter_ = reporter; }

 protected:
  // The common part of construction: count 1, valid, the name from 'RCFS' item 1, info cleared (flag
  // 0x08 when writable, 0x01 when the drive's items do not tell its location), the drive kept.
  FileSystem(Ref<Drive> drive, bool writable);
  ~FileSystem() override;

  // The drive's reader the file system reads through: writable (query 17) when opened writable, else
  // read-only (16). Null when none can be made.
  Ref<Reader> drive_reader() const;

  FileSystemInfo& mutable_info() { return info_; }

  // The current entry, for readers to fill in place.
  FileEntry& current_entry() { return entry_; }
  void set_status(uint32_t status) { status_ = status; }
  // Copies the name into the base's buffer (capacity reused).
  void set_name(std::u16string_view name) {
    name_buffer_.assign(name);
    name_ = name_buffer_;
  }
  // Points at a name the reader keeps itself; it must stay valid until the entry moves on.
  void set_name_view(std::u16string_view name) { name_ = name; }
  void set_data_id(std::span<const std::byte> id) { data_id_.assign(id); }
  void set_enumeration_status(Status s) { enumeration_status_ = std::move(s); }
  // Clears the current entry, name, DataId and status (before the first entry and at the end).
  void clear_current();

  void report_corruption(int64_t record, int64_t offset, std::string_view reason, uint64_t bytes_dropped) const {
    if (reporter_ != nullptr) reporter_->report(record, offset, reason, bytes_dropped);
  }

 private:
  Ref<Drive> drive_;
  std::u16string fs_name_;
  FileSystemInfo info_;
  uint32_t status_ = 0;
  FileEntry entry_;
  std::u16string_view name_;
  std::u16string name_buffer_;
  DataId data_id_;
  Status enumeration_status_;
  CorruptionReporter* reporter_ = nullptr;
};

}  // namespace quorvan
