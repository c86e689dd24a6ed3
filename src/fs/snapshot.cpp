/*
 * Writes a file system's enumeration to a snapshot file and reads such a file back as the DebugFS
 * file system. `write_snapshot` puts the signature block and the stored info, then one record per
 * entry. `SnapshotFileSystem` reads the whole drive into memory once, at construction, and checks
 * the signature and the DataId size. Each `next()` then decodes one record at `position_`,
 * checking every length against the bytes left. A damaged record ends the listing until
 * `rewind()`. `DebugFsType` probes for the same `kSignature` table the writer puts at the start of
 * each file.
 */
#include "fs/snapshot.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/log_view.h"
#include "core/settings.h"
#include "fs/snapshot_format.h"

namespace quorvan {

namespace {

using snapshot_format::StoredEntry;
using snapshot_format::StoredInfo;

// The signature block: the magic, a line saying what the file is, then bytes of a fixed xorshift
// sequence, so that the whole block is unlikely to occur by chance at the start of any drive. Writer
// and probe both use this one table.
constexpr std::array<std::byte, kSnapshotSignatureSize> make_signature() {
  std::array<std::byte, kSnapshotSignatureSize> block{};
  constexpr char kMagic[] = "Quorvan DbgFS 10";
  constexpr char kNote[] = "\r\nFile-system snapshot: info, then one record per entry; little-endian.\r\n\x1A";
  // `at` counts the bytes filled. The magic and the note are copied without their terminating
  // nulls (`i + 1 < sizeof`), and the xorshift bytes fill the rest of the 336.
  size_t at = 0;
  for (size_t i = 0; i + 1 < sizeof kMagic; ++i) block[at++] = static_cast<std::byte>(kMagic[i]);
  for (size_t i = 0; i + 1 < sizeof kNote; ++i) block[at++] = static_cast<std::byte>(kNote[i]);
  // Each step is a 32-bit xorshift (shifts 13, 17, 5), and only the top byte of the state is
  // stored. The seed and the shifts fix every byte, so changing either changes the signature, and
  // files written before the change no longer probe as snapshots.
  uint32_t x = 0x44624653;
  while (at < block.size()) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    block[at++] = static_cast<std::byte>(x >> 24);
  }
  return block;
}

// Built at compile time, so writer and probe compare against one constant table.
constexpr std::array<std::byte, kSnapshotSignatureSize> kSignature = make_signature();
// Checks the first and the last character of the 16-character magic.
static_assert(static_cast<char>(kSignature[0]) == 'Q' && static_cast<char>(kSignature[15]) == '0');

// Snapshots are read whole into memory; a larger drive is not taken for one.
constexpr uint64_t kMaxSnapshotSize = uint64_t{1} << 30;

constexpr uint32_t kSnapshotTypeId = fourcc("DBFS");
constexpr std::u16string_view kDisplayName = u"DebugFS";

// Only the first 336 bytes are compared; a shorter span never matches.
bool has_signature(std::span<const std::byte> bytes) {
  return bytes.size() >= kSignature.size() && std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) == 0;
}

// ---- the reader ----

class SnapshotFileSystem final : public FileSystem {
 public:
  // `load` runs only when the base is valid, and its result then decides validity, so a drive that
  // fails `load` opens as an invalid file system.
  SnapshotFileSystem(Ref<Drive> drive, bool writable) : FileSystem(std::move(drive), writable) {
    if (is_valid()) set_valid(load());
  }

  void rewind() override {
    // Back to the first record, just after the 364-byte header. Clearing `damaged_` lets a damaged
    // tail be reached and reported again on the next pass.
    position_ = kSnapshotHeaderSize;
    record_ = 0;
    damaged_ = false;
    clear_current();
    set_enumeration_status(Status::ok());
  }

  bool next() override {
    const size_t end = bytes_.size();
    // Once a record was damaged, every call returns false until `rewind`.
    if (damaged_) return finish();
    // At a clean end the status stays as `rewind` set it; only a short read adds an IoError naming
    // how many bytes were read.
    if (position_ >= end) {
      if (read_short_)
        set_enumeration_status(Status::io_error("the snapshot could not be read past offset " + std::to_string(end),
                                                static_cast<int64_t>(end)));
      return finish();
    }
    const size_t left = end - position_;
    // Every check compares against the bytes left. For example, with 60 left the header fits and
    // `after_header` is 4, so a `data_id_size` of 8 stops the listing with 60 bytes dropped.
    if (left < sizeof(StoredEntry)) return damaged("record header cut short", left);
    StoredEntry stored;
    load_from(bytes_.bytes().subspan(position_), stored);
    const size_t after_header = left - sizeof(StoredEntry);
    const size_t id_size = info().data_id_size;  // at most DataId::kMaxSize, checked by load()
    if (id_size > after_header) return damaged("DataId past the end of the file", left);
    // 64-bit product: a 32-bit count of UTF-16 units times 2 cannot overflow it.
    const uint64_t name_bytes = uint64_t{stored.name_length.get()} * 2;
    // `after_header - id_size` cannot wrap, because `id_size <= after_header` was checked just
    // above.
    if (name_bytes > after_header - id_size) return damaged("name past the end of the file", left);

    const std::byte* p = bytes_.data() + position_ + sizeof(StoredEntry);
    current_entry() = stored.to_entry();
    set_status(stored.status.get());
    set_data_id({p, id_size});
    p += id_size;
    const size_t units = static_cast<size_t>(name_bytes / 2);
    name_.resize(units);  // capacity kept from entry to entry
    // Names are stored as little-endian byte pairs: 0x41, 0x00 gives u'A'.
    for (size_t i = 0; i < units; ++i)
      name_[i] =
          static_cast<char16_t>(std::to_integer<uint16_t>(p[2 * i]) | (std::to_integer<uint16_t>(p[2 * i + 1]) << 8));
    set_name_view(name_);
    // Moves past the header, the DataId and the name, so the next call starts at the following
    // record.
    position_ += sizeof(StoredEntry) + id_size + units * 2;
    ++record_;
    return true;
  }

  // Snapshots hold listings, not data.
  Ref<Reader> open_data(bool, std::span<const std::byte>) override { return nullptr; }

 private:
  // A drive below the 364-byte header or above `kMaxSnapshotSize` is not taken for a snapshot.
  bool load() {
    Ref<Reader> reader = drive_reader();
    if (!reader) return false;
    const int64_t size = reader->size();
    if (size < static_cast<int64_t>(kSnapshotHeaderSize) || static_cast<uint64_t>(size) > kMaxSnapshotSize)
      return false;
    // Allocation failure on a large drive rejects the drive instead of letting the exception
    // escape the constructor.
    try {
      bytes_ = read_aligned(*reader, 0, static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return false;
    }
    // After a read error `bytes_` may be shorter than `size`, but the full header and the
    // signature are still required.
    if (bytes_.size() < kSnapshotHeaderSize || !has_signature(bytes_.bytes())) return false;
    // A read error part-way: the records before it are listed, and the end says why the rest is missing.
    read_short_ = bytes_.size() < static_cast<size_t>(size);
    StoredInfo stored;
    // The info block starts right after the 336-byte signature.
    load_from(bytes_.bytes().subspan(kSnapshotSignatureSize), stored);
    const FileSystemInfo info = stored.to_info();
    // Every DataId must fit the inline DataId value; no reader hands out more.
    if (info.data_id_size > DataId::kMaxSize) return false;
    mutable_info() = info;
    return true;
  }

  bool finish() {
    clear_current();
    return false;
  }

  // Records the corruption with the record number, the offset and the bytes left, and makes
  // Corruption the enumeration status. It then moves `position_` to the end, so nothing past the
  // fault is read.
  bool damaged(const char* reason, size_t left) {
    damaged_ = true;
    report_corruption(static_cast<int64_t>(record_), static_cast<int64_t>(position_), reason, left);
    debug_trace(logflag::kWarning, "Snapshot record %" PRIu64 " at offset %zu: %s; %zu bytes dropped", record_,
                position_, reason, left);
    set_enumeration_status(Status::corruption("snapshot record " + std::to_string(record_) + ": " + reason,
                                              static_cast<int64_t>(position_)));
    position_ = bytes_.size();
    return finish();
  }

  AlignedBuffer bytes_;
  size_t position_ = kSnapshotHeaderSize;
  uint64_t record_ = 0;
  bool damaged_ = false;
  bool read_short_ = false;
  std::u16string name_;
};

// ---- the type ----

class DebugFsType final : public FileSystemType {
 public:
  uint32_t id() const override { return kSnapshotTypeId; }
  uint32_t order() const override { return fs_order::kDebugFs; }
  std::string_view type_name() const override { return "DebugFS"; }

  // Stores the display name as a text item on the drive.
  bool mark(Drive& drive) const override { return drive.set_text16(rcfs_item::kName, kind::kRcfs, kDisplayName); }
  // `mark` stores nothing else, so there is nothing to remove.
  bool forget(Drive&) const override { return true; }

  // Writes no items: a snapshot has no parameters.
  ProbeResult probe(Drive& drive) const override {
    // Rejects before reading the drive when not in debug mode.
    if (!debug_mode()) return ProbeResult::reject("snapshots are recognized in debug mode only");
    AlignedBuffer boot;
    if (auto rejected = read_boot_record(drive, boot)) return *rejected;
    // A snapshot of an empty file system is shorter than the boot record: the signature is what counts.
    if (!has_signature(boot.bytes())) return ProbeResult::reject("no snapshot signature");
    return ProbeResult::match("snapshot signature");
  }

  Ref<FileSystem> open(const Ref<Drive>& drive, bool writable) const override {
    return make_valid<SnapshotFileSystem>(drive, writable);
  }
};

// ---- the writer ----

class SnapshotFile {
 public:
  // "w+b" creates or truncates the file. On failure `file_` is null, which `is_open` reports.
  explicit SnapshotFile(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "w+b")) {}
  ~SnapshotFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

  bool is_open() const { return file_ != nullptr; }
  // A zero-size put succeeds without calling `fwrite`, so an empty name writes nothing.
  bool put(const void* data, size_t size) { return size == 0 || std::fwrite(data, 1, size, file_) == size; }
  bool put(std::span<const std::byte> bytes) { return put(bytes.data(), bytes.size()); }
  bool flush() { return std::fflush(file_) == 0; }
  // `exchange` nulls `file_`, so the destructor does not close the stream a second time.
  bool close() { return std::fclose(std::exchange(file_, nullptr)) == 0; }

 private:
  std::FILE* file_;
};

}  // namespace

std::span<const std::byte, kSnapshotSignatureSize> snapshot_signature() { return kSignature; }

std::unique_ptr<FileSystemType> make_debug_fs_type() { return std::make_unique<DebugFsType>(); }

SnapshotWriteResult write_snapshot(FileSystem& fs, const std::filesystem::path& path) {
  SnapshotWriteResult result;
  SnapshotFile file(path);
  if (!file.is_open()) {
    result.status = Status::io_error("cannot create " + path.string());
    return result;
  }
  const FileSystemInfo info = fs.info();
  const StoredInfo stored_info = StoredInfo::from(info);
  // `header_written` is set only after the flush succeeds, so a true result means the header
  // reached the file.
  if (!file.put(kSignature) || !file.put(bytes_of(stored_info)) || !file.flush()) {
    result.status = Status::io_error("cannot write the snapshot header to " + path.string(), 0);
    return result;
  }
  result.header_written = true;

  const size_t id_size = info.data_id_size;
  std::vector<std::byte> name_bytes;  // reused from entry to entry
  // The file offset of the next record, used only to place a write error.
  uint64_t offset = kSnapshotHeaderSize;
  fs.rewind();
  while (fs.next()) {
    const std::span<const std::byte> data_id = fs.data_id();
    // A short DataId ends the listing. A longer one is cut to `id_size` when written, which keeps
    // every record at the fixed stride `next()` expects.
    if (data_id.size() < id_size) {
      result.status = Status::corruption("entry " + std::to_string(fs.entry().id) + " has no DataId");
      break;
    }
    std::u16string_view name = fs.name();
    // The length field is 32-bit, so longer names are cut to 2^32 - 1 units to fit it.
    if (name.size() > std::numeric_limits<uint32_t>::max()) name = name.substr(0, std::numeric_limits<uint32_t>::max());
    name_bytes.resize(name.size() * 2);
    for (size_t i = 0; i < name.size(); ++i) {
      name_bytes[2 * i] = static_cast<std::byte>(name[i] & 0xFF);
      name_bytes[2 * i + 1] = static_cast<std::byte>(name[i] >> 8);
    }
    const StoredEntry record = StoredEntry::from(fs.entry(), fs.status(), static_cast<uint32_t>(name.size()));
    if (!file.put(bytes_of(record)) || !file.put(data_id.first(id_size)) || !file.put(name_bytes)) {
      result.status = Status::io_error("cannot write to " + path.string(), static_cast<int64_t>(offset));
      break;
    }
    offset += sizeof record + id_size + name_bytes.size();
    ++result.entries;
  }
  // The enumeration's own failure is reported only when writing did not already fail.
  if (result.status.is_ok() && !fs.enumeration_status().is_ok()) result.status = fs.enumeration_status();
  // The file is closed in every case, but a failed close is reported only when nothing earlier
  // failed.
  if (!file.close() && result.status.is_ok())
    result.status = Status::io_error("cannot write to " + path.string(), static_cast<int64_t>(offset));
  return result;
}

}  // namespace quorvan
