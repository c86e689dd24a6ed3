/*
 * Holds the shared machinery of the file-system readers: aligned boot-record reads, the registry
 * of file-system types, detection that records the recognized type as drive items, and the base
 * FileSystem with its default answers. Detection tries the types in order-rank order, stores the
 * first match's id in the 'RCFS' type item and lets that type mark the drive; opening looks the
 * type up from that item and detects first only when none is recorded. The 'RCFS' detecting item,
 * tested and set under a process-wide mutex, keeps two detections of one drive from running at
 * once.
 */
#include "fs/file_system.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "core/crc32.h"
#include "core/event_log.h"
#include "core/log_view.h"
#include "storage/drive_tree.h"

namespace quorvan {

namespace {

// Posted when detection on attach starts (a debug record of the reset-trace group).
constexpr uint32_t kDetectingFlags = logflag::kResetTrace | logflag::kDebugMode;  // 0x110
constexpr uint32_t kProbeTraceFlags = logflag::kInformation;

// Makes the test of 'RCFS' item 4 and its creation one step: the drive's single item operations are
// atomic, the pair is not, and two threads attaching readers to one drive must not both detect.
std::mutex g_detecting_mutex;

// Returns false when another detection of this drive holds the item; the caller then skips
// detection.
bool begin_detection(Drive& drive) {
  std::lock_guard lock(g_detecting_mutex);
  if (drive.has_item(rcfs_item::kDetecting, kind::kRcfs)) return false;
  return drive.set_item(rcfs_item::kDetecting, kind::kRcfs, nullptr, 0);
}

void end_detection(Drive& drive) {
  std::lock_guard lock(g_detecting_mutex);
  drive.remove_item(rcfs_item::kDetecting, kind::kRcfs);
}

}  // namespace

// ---- AlignedBuffer ----

AlignedBuffer::AlignedBuffer(size_t capacity)
    : data_(static_cast<std::byte*>(::operator new(std::max<size_t>(capacity, 1), std::align_val_t(kAlignment)))),
      capacity_(capacity) {}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      capacity_(std::exchange(o.capacity_, 0)),
      size_(std::exchange(o.size_, 0)) {}

// The old buffer is moved into gone and freed when it leaves scope; the self-check keeps
// self-assignment from freeing the buffer it would keep.
AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
  if (this != &o) {
    AlignedBuffer gone(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() {
  if (data_ != nullptr) ::operator delete(data_, std::align_val_t(kAlignment));
}

// The buffer's size is the number of bytes actually read: a short read stops the loop, and a
// negative position leaves it empty. Example: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
AlignedBuffer read_aligned(Reader& reader, int64_t position, size_t size) {
  // Pieces of 1 MiB keep each transfer well inside the reader's 32-bit sizes.
  constexpr size_t kPiece = size_t{1} << 20;
  AlignedBuffer buffer(size);
  size_t done = 0;
  while (done < size && position >= 0) {
    const auto want = static_cast<uint32_t>(std::min(kPiece, size - done));
    const uint32_t got = reader.read(buffer.data() + done, position + static_cast<int64_t>(done), want);
    done += got;
    if (got < want) break;
  }
  buffer.set_size(done);
  return buffer;
}

// nullopt means the boot record was read and probing can go on; otherwise the returned rejection
// ends the probe.
std::optional<ProbeResult> read_boot_record(Drive& drive, AlignedBuffer& boot) {
  Ref<Reader> reader = drive.reader(ReaderKind::ReadOnly);
  if (!reader) return ProbeResult::reject("no reader");
  try {
    boot = read_aligned(*reader, 0, kBootRecordSize);
  } catch (const std::bad_alloc&) {
    return ProbeResult::reject("no memory for the boot record");
  }
  return std::nullopt;
}

// ---- FileSystemRegistry ----

FileSystemRegistry& FileSystemRegistry::instance() {
  // Never destroyed: types and the file systems they open may be used by threads still running at
  // exit, and a `const FileSystemType*` handed out must stay valid.
  static FileSystemRegistry* registry = [] {
    // Built-in types are registered inside the one-time initializer, so no caller sees a registry
    // without them.
    auto* r = new FileSystemRegistry();
    register_builtin_types(*r);
    return r;
  }();
  return *registry;
}

// A duplicate id or a null type is refused. The insert goes before the first type of higher order,
// so types of equal order keep their registration order.
bool FileSystemRegistry::register_type(std::unique_ptr<FileSystemType> type) {
  if (!type || find(type->id()) != nullptr) return false;
  const uint32_t rank = type->order();
  auto at = std::find_if(types_.begin(), types_.end(), [rank](const auto& t) { return t->order() > rank; });
  types_.insert(at, std::move(type));
  return true;
}

const FileSystemType* FileSystemRegistry::find(uint32_t id) const {
  for (const auto& t : types_)
    if (t->id() == id) return t.get();
  return nullptr;
}

const FileSystemType* FileSystemRegistry::recognized_type(const Drive& drive) const {
  const auto id = drive.get_u32(rcfs_item::kType, kind::kRcfs);
  return id ? find(*id) : nullptr;
}

bool FileSystemRegistry::detect(Drive& drive) const {
  // When begin_detection fails, nothing on the drive is changed and false is returned.
  if (!begin_detection(drive)) return false;
  drive.remove_item(rcfs_item::kName, kind::kRcfs);
  drive.remove_item(rcfs_item::kProbed, kind::kRcfs);

  // An earlier detection: its type's parameters go, so that a stale mark cannot be opened.
  if (drive.has_item(rcfs_item::kType, kind::kRcfs)) {
    drive.remove_item(rcfs_item::kName, kind::kRcfs);
    // The earlier type's forget runs while its id is still recorded; recognized_type needs that
    // item to find it.
    if (const FileSystemType* earlier = recognized_type(drive)) earlier->forget(drive);
  }

  // The first type whose probe matches wins; rejections with a reason are logged and the next type
  // is tried.
  for (const auto& type : types_) {
    ProbeResult r = type->probe(drive);
    if (!r.matched) {
      if (!r.reason.empty())
        debug_trace(kProbeTraceFlags, "%s: %s", std::string(type->type_name()).c_str(), r.reason.c_str());
      continue;
    }
    drive.set_u32(rcfs_item::kType, kind::kRcfs, type->id());
    type->mark(drive);
    // The detecting item is removed on both paths out of the loop, so a later detection can run.
    end_detection(drive);
    return true;
  }
  end_detection(drive);
  return false;
}

Ref<FileSystem> FileSystemRegistry::open(const Ref<Drive>& drive, bool writable) const {
  if (!drive) return nullptr;
  // A drive already carrying a type id is opened without probing again.
  if (!drive->has_item(rcfs_item::kType, kind::kRcfs) && !detect(*drive)) return nullptr;
  const FileSystemType* type = recognized_type(*drive);
  if (type == nullptr) return nullptr;
  return type->open(drive, writable);
}

// ---- detection on attach ----

bool detect_on_attach(FileSystemRegistry& registry, Drive& drive, Reader& reader) {
  // Only enumerated drives with a non-empty reader are detected.
  if ((drive.flags() & drive_flag::kEnumerated) == 0) return false;
  if (reader.size() <= 0) return false;

  int32_t number = -1;
  // Drives that are not tree nodes are logged as number -1.
  if (const auto* node = dynamic_cast<const DriveNode*>(&drive)) number = node->index();
  log_event(kDetectingFlags, "Detecting file system of %d", number);

  // Detection runs before the boot read, so a short boot read returns false even when a type was
  // recorded.
  const bool detected = registry.detect(drive);

  AlignedBuffer boot;
  try {
    boot = read_aligned(reader, 0, kBootRecordSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (boot.size() != kBootRecordSize) return false;
  // The CRC of the full boot record is stored only when all kBootRecordSize bytes were read.
  drive.set_u32(rcfs_item::kBootCrc, kind::kRcfs, crc32(boot.bytes()));
  return detected;
}

namespace {
void detect_first_reader(DriveNode& node, Reader& reader) {
  detect_on_attach(FileSystemRegistry::instance(), node, reader);
}
}  // namespace

void install_detection_on_attach() {
  // Building the registry here registers the built-in types before the hook can fire for a drive.
  FileSystemRegistry::instance();  // the registry exists before the first drive is placed
  DriveTree::set_first_reader_hook(&detect_first_reader);
}

// ---- FileSystem ----

FileSystem::FileSystem(Ref<Drive> drive, bool writable) : drive_(std::move(drive)) {
  if (!drive_) {
    set_valid(false);
    return;
  }
  fs_name_ = drive_->get_text16(rcfs_item::kName, kind::kRcfs).value_or(std::u16string());
  if (writable) info_.flags |= info_flag::kWritable;
  // Without a device kind nothing tells whether the drive is local or remote.
  const auto type_code = drive_->get_u32(base_item::kTypeCode, kind::kBase);
  // The device kind is the high 16 bits of the type code; a missing code counts as unknown.
  if (!type_code || (*type_code >> 16) == device_kind::kUnknown) info_.flags |= info_flag::kLocationUnknown;
}

FileSystem::~FileSystem() = default;

Ref<Object> FileSystem::query(uint32_t code) {
  if (!drive_) return nullptr;
  return drive_->query(code);
}

// The base class finds no seek target, reports no overwritten data and cannot go to an entry;
// readers that can do these things override them.
bool FileSystem::seek_data(std::span<const std::byte>, const FileEntry&) { return false; }

Ref<Reader> FileSystem::open_entry_data(const FileEntry&, std::span<const std::byte> data_id, bool writable) {
  return open_data(writable, data_id);
}

bool FileSystem::data_overwritten(const FileEntry&, std::span<const std::byte>) { return false; }

bool FileSystem::goto_entry(uint32_t) { return false; }

Ref<Reader> FileSystem::drive_reader() const {
  if (!drive_) return nullptr;
  // Follows the writable flag set at construction, so a writable file system reads through the
  // drive's writable reader.
  return drive_->reader(writable() ? ReaderKind::Writable : ReaderKind::ReadOnly);
}

// Resets every per-entry field to its empty value: entry, status, name, name buffer and data id.
void FileSystem::clear_current() {
  entry_ = FileEntry{};
  status_ = 0;
  name_ = {};
  name_buffer_.clear();
  data_id_ = DataId{};
}

}  // namespace quorvan
