/*
 * Writes one recovered file to a target path on Linux and puts its extra NTFS data and metadata
 * beside it or on it. `open` takes the source Reader and its DataAttributes and sums the bytes to
 * write. `restore` then writes the main data as a plain file, a symbolic link or, when encryption
 * metadata is present, a ".$efs" raw dump, and after that the named streams, security descriptors
 * and EAs. Those go into ntfs-3g extended attributes where the target accepts them, and into side
 * files otherwise. `path_` is extended by a suffix and popped back around each side file,
 * `written_`/`total_` drive `progress()`, and `side_files_` collects every side file created so
 * `delete_target` can remove them with the main file. `set_times_and_attributes` is meant to run
 * after the data exists, since it works on the file already at `path_`.
 */
#include "recovery/file_restorer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "core/datetime.h"
#include "core/event_log.h"
#include "core/fd_write.h"
#include "core/messages.h"
#include "core/text.h"
#include "fs/little_endian.h"
#include "recovery/raw_forms.h"
#include "storage/extent_reader.h"

namespace quorvan {

namespace {

constexpr uint32_t kRecover = logflag::kRecover;
// Returned by `check_path` when the target path is empty, before any system call is tried.
constexpr uint32_t kNoPath = 1392;  // nothing to write to
// Unit to which small copy buffers are rounded up.
constexpr size_t kPageSize = 4096;

// Every failure of the target (open, write, copy, close) goes through this one errno mapping, so
// they are all reported alike.
uint32_t write_error(int err) { return error_code_from_errno(err, true, false); }

// Closes on destruction; `close()` reports the error of the final close (NFS and quota report late).
class FileHandle {
 public:
  // Owns the descriptor; a negative value means nothing is held, so a failed `::open` needs no
  // special case.
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }
  // `fd_` is swapped to -1 first, so the destructor never closes the same number again. EINTR is
  // not reported because on Linux the descriptor is released even then.
  int close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

// A buffered writer over a file descriptor that remembers the first error.
class BufferedOutput {
 public:
  // The buffer is borrowed by reference and must outlive the writer.
  BufferedOutput(int fd, AlignedBuffer& buffer) : fd_(fd), buffer_(buffer) {}
  // Fills the buffer and flushes it each time it becomes full. Example with capacity 8 and 6 bytes
  // used: a put of 5 bytes copies 2, flushes 8, then keeps 3 in the buffer. Once an error is
  // recorded, the remaining bytes are dropped and every later call returns false.
  bool put(const void* data, size_t size) {
    const auto* p = static_cast<const std::byte*>(data);
    while (size > 0 && err_ == 0) {
      const size_t room = buffer_.capacity() - used_;
      const size_t n = std::min(room, size);
      std::memcpy(buffer_.data() + used_, p, n);
      used_ += n;
      p += n;
      size -= n;
      if (used_ == buffer_.capacity()) flush();
    }
    return err_ == 0;
  }
  // Feeds zeros through `put` in 512-byte pieces. Example: 1300 bytes go as 512, 512 and 276.
  bool zeros(size_t size) {
    static constexpr std::byte kZeros[512]{};
    while (size > 0 && err_ == 0) {
      const size_t n = std::min(size, sizeof kZeros);
      put(kZeros, n);
      size -= n;
    }
    return err_ == 0;
  }
  // `used_` is reset even when the write failed, so later calls never resend the same bytes.
  bool flush() {
    if (err_ == 0 && used_ > 0) err_ = write_fully(fd_, buffer_.data(), used_);
    used_ = 0;
    return err_ == 0;
  }
  int error() const { return err_; }

 private:
  int fd_;
  AlignedBuffer& buffer_;
  size_t used_ = 0;
  int err_ = 0;
};

// A buffer for `size` bytes of copying: at most kBufferSize, whole pages.
AlignedBuffer copy_buffer(int64_t size) {
  size_t capacity = FileRestorer::kBufferSize;
  if (size >= 0 && static_cast<uint64_t>(size) < capacity)
    capacity = std::max<size_t>(kPageSize, (static_cast<size_t>(size) + kPageSize - 1) / kPageSize * kPageSize);
  return AlignedBuffer(capacity);
}

std::string utf8(std::u16string_view s) { return to_utf8(s); }

// A path as report lines show it. A path too long to be created is shown by its two ends, so that
// the line still fits a log record and keeps its end (" failed. " and the reason).
std::string shown(const std::string& path) {
  constexpr size_t kEnd = 1000;
  if (path.size() <= TargetPath::kMaxPathBytes) return path;
  size_t head = kEnd;
  while (head > 0 && (static_cast<unsigned char>(path[head]) & 0xC0) == 0x80) --head;
  size_t tail = path.size() - kEnd;
  while (tail < path.size() && (static_cast<unsigned char>(path[tail]) & 0xC0) == 0x80) ++tail;
  return path.substr(0, head) + "..." + path.substr(tail);
}

// The errors with which a target refuses an extended attribute: the stream then goes beside the file
// and the refusal is not a failure of its own.
bool xattr_refusal(int err) {
  switch (err) {
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case E2BIG:
    case ERANGE:
    case ENOSPC:
    case EDQUOT:
    case EPERM:
    case EACCES:
    case EINVAL:
    case ENAMETOOLONG:
    case ENOENT:
    case ENOTDIR: return true;
    default: return false;
  }
}

// Returns nullopt when DateTime yields no Unix time for the ticks; `set_times_and_attributes` then
// leaves that time as UTIME_OMIT.
std::optional<struct timespec> to_timespec(uint64_t filetime) {
  const auto t = DateTime::from_ticks(filetime).to_unix();
  if (!t) return std::nullopt;
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t->seconds);
  ts.tv_nsec = static_cast<long>(t->nanoseconds);
  return ts;
}

}  // namespace

// Two restore codes have texts of their own, a stop is shown as the cancelled error, and any other
// code uses the shared error texts.
std::string restore_error_text(uint32_t code) {
  switch (code) {
    case restore_error::kStopped: return error_code_text(error_code::kCancelled);
    case restore_error::kCannotOpen: return "Can't open file to be recovered (800).";
    case restore_error::kIncomplete: return "Can't read file to be recovered completely (801).";
    default: return error_code_text(code);
  }
}

// One report line: logged at the start when asked, and at the end as Success (" OK.", only when the
// start was logged) or as Error (" failed. " and the code's text) unless the failure is expected.
class FileRestorer::Report {
 public:
  // `start_severity` lets side-file reports open with a Warning instead of Information. Nothing is
  // logged here when `at_start` is false.
  Report(std::string text, bool at_start, uint32_t start_severity = logflag::kInformation)
      : text_(std::move(text)), started_(at_start) {
    if (started_) log_event(kRecover | start_severity, "%s", text_.c_str());
  }
  // A success line is written only when the start line was. A failure is always logged unless the
  // caller marks it as expected.
  void finish(uint32_t code, bool expected = false) {
    if (code == 0) {
      if (started_) log_event(kRecover | logflag::kSuccess, "%s OK.", text_.c_str());
    } else if (!expected) {
      log_event(kRecover | logflag::kError, "%s failed. %s", text_.c_str(), restore_error_text(code).c_str());
    }
  }

 private:
  std::string text_;
  bool started_;
};

// With a null `system`, the real Linux target system is used for xattr calls and the ntfs-3g
// probe.
FileRestorer::FileRestorer(TargetPath path, uint32_t options, TargetSystem* system)
    : path_(std::move(path)), options_(options), system_(system != nullptr ? system : &linux_target_system()) {}

FileRestorer::~FileRestorer() = default;

// Either the restorer's own flag (acquire, paired with whoever sets it) or, when one was given,
// the stop token ends the work.
bool FileRestorer::stop_requested() const {
  return stop_.load(std::memory_order_acquire) || (has_token_ && token_.stop_requested());
}

// Scale is 0..65536. The product is computed in 128 bits so written x 65536 cannot overflow, and
// the result is clamped to 65536. Example: 3 GiB written of 4 GiB gives 49152.
uint32_t FileRestorer::progress() const {
  if (total_ == 0) return 0;
  const unsigned __int128 p = static_cast<unsigned __int128>(written_.load(std::memory_order_relaxed)) * 65536 / total_;
  return static_cast<uint32_t>(std::min<unsigned __int128>(p, 65536));
}

// ---- open ----

uint64_t FileRestorer::open(FileSystem& fs, std::span<const std::byte> data_id) {
  Ref<Reader> data = fs.open_data(false, data_id);
  const uint64_t total = open(std::move(data));
  set_result(source_ ? 0 : restore_error::kCannotOpen);
  return total;
}

// Resets all per-file state, so one restorer can be reopened for the next file. Example total:
// main data 1000 bytes plus named streams of 200 and 0 bytes gives 1200; unnamed, empty or
// non-data attributes are not counted.
uint64_t FileRestorer::open(Ref<Reader> data) {
  source_ = std::move(data);
  attributes_ = nullptr;
  encrypted_ = false;
  total_ = 0;
  written_.store(0, std::memory_order_relaxed);
  source_size_ = 0;
  if (source_) {
    source_size_ = source_->size();
    if (source_size_ < 0) {
      // A reader that cannot tell its size cannot be copied: there is nothing to go by.
      source_size_ = 0;
      source_ = nullptr;
    }
  }
  // Attributes are asked for only when a usable reader exists. A null `attributes_` makes
  // `restore` skip the encrypted path and the attribute loop.
  if (source_) attributes_ = ref_cast<DataAttributes>(source_->query(query_code::kDataAttributes));
  uint64_t total = static_cast<uint64_t>(source_size_);
  if (attributes_) {
    for (const DataAttributes::Attribute& a : attributes_->list()) {
      // A single encryption-metadata attribute is enough to send the file down the raw-dump path
      // in `restore`.
      if (a.type == attribute_type::kEncryptionMetadata) encrypted_ = true;
      if (a.type == attribute_type::kData && !a.name.empty() && a.size > 0) total += static_cast<uint64_t>(a.size);
    }
  }
  total_ = total;
  set_result(source_ ? 0 : restore_error::kCannotOpen);
  return total_;
}

// ---- helpers ----

uint32_t FileRestorer::check_path() const {
  if (path_.str().empty()) return kNoPath;
  if (path_.too_long()) return error_code::kFilenameTooLong;
  return 0;
}

void FileRestorer::log_shortened() const {
  if (const std::optional<std::string> original = path_.last_shortened())
    log_event(kRecover | logflag::kWarning, "Name %s is too long for the target folder and was shortened to %s",
              original->c_str(), std::string(path_.last_element()).c_str());
}

// A negative `ntfs3g_` means the question has not been asked yet. The answer for the parent folder
// is then kept for the rest of this target.
bool FileRestorer::target_is_ntfs3g() {
  if (ntfs3g_ < 0) ntfs3g_ = system_->is_ntfs3g(path_.parent()) ? 1 : 0;
  return ntfs3g_ == 1;
}

// Works only for readers mapped onto a base device of known size. Sparse and empty extents are
// skipped, and at most one warning is logged, for the first extent that reaches past the end.
// Example: drive size 1000 and an extent at 900 with length 200 gives last = 1099, so the fragment
// warning names 1099.
void FileRestorer::check_fragments() const {
  if (!source_) return;
  const Ref<ExtentReader> mapped = ref_cast<ExtentReader>(source_->query(query_code::kExtentMappedReader));
  if (!mapped || !mapped->base()) return;
  const int64_t drive_size = mapped->base()->size();
  if (drive_size < 0) return;
  const ExtentMap map = mapped->map();
  bool first = true;
  for (const Extent& e : map) {
    if (e.kind == extent_kind::kSparse || e.stored_length <= 0) continue;
    const int64_t start = e.position;
    // The saturating sum keeps position + length - 1 from overflowing int64.
    const int64_t last = e.stored_length - 1 > std::numeric_limits<int64_t>::max() - start
                             ? std::numeric_limits<int64_t>::max()
                             : start + (e.stored_length - 1);
    const char* text = nullptr;
    int64_t where = 0;
    if (start >= drive_size) {
      // The "Start" wording is used only when the very first stored extent already begins outside
      // the drive.
      text = first ? "Start postion of file (%s) is outside filesystem size (%s) while recovering %s. %s."
                   : "Position of file fragment (%s) is outside filesystem size (%s) while recovering %s. %s.";
      where = start;
    } else if (last >= drive_size) {
      text = "Position of file fragment (%s) is outside filesystem size (%s) while recovering %s. %s.";
      where = last;
    }
    if (text != nullptr) {
      log_event(kRecover | logflag::kWarning, text, sformat("%" PRId64, where).c_str(),
                sformat("%" PRId64, drive_size).c_str(), path_.c_str(),
                "Try to recover this file using all recognized partitions");
      return;
    }
    first = false;
  }
}

// ---- writing ----

namespace {

// At most this much per copy_file_range call, so a stop is seen within a fraction of a second.
constexpr int64_t kKernelCopyChunk = int64_t{32} << 20;

}  // namespace

// Three outcomes. `bytes` > 0 means the bytes were copied. `target_error` means the target failed,
// for example full, over quota or too big. Otherwise `retry` says whether later pieces may still
// try the kernel (true) or every remaining byte goes through `read` (false).
FileRestorer::KernelCopy FileRestorer::copy_from_slice(Reader& source, int64_t position, int64_t length, int target) {
  KernelCopy result;
  Reader::FileSlice slice;
  result.retry = true;
  // A position not backed by a plain file slice is read normally; `retry` stays true, so the next
  // piece may copy again.
  if (!source.file_slice(position, slice)) return result;  // this piece is read; later ones may copy
  // Only the source offset is passed. The target pointer is null, so the copy uses and advances
  // the target descriptor's own offset, just as `write_fully` does, and both paths append in
  // order.
  loff_t from = slice.offset;
  const auto want = static_cast<size_t>(std::min({slice.length, length, kKernelCopyChunk}));
  ssize_t n;
  do {
    n = ::copy_file_range(slice.fd, &from, target, nullptr, want, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    result.bytes = n;
    return result;
  }
  if (n < 0) {
    switch (errno) {
      case ENOSPC:
      case EDQUOT:
      case EFBIG:
        result.target_error = errno;
        return result;
      case EIO:
        return result;  // read this piece through the reader: it reports the failure and fills
      default:
        break;  // EXDEV, EINVAL, ENOSYS, EOPNOTSUPP...: the kernel cannot copy between these two
    }
  }
  // Reached for a copy of 0 bytes and for errors the kernel cannot handle between these two files.
  result.retry = false;  // nothing copied: read the rest
  return result;
}

// O_EXCL without `truncate` makes an existing target fail instead of being overwritten. `*opened`
// tells the caller a file was created even when the copy then failed, so `save_side_file` can
// still record it. A negative size creates an empty file.
uint32_t FileRestorer::write_stream(Reader* source, int64_t size, bool truncate, bool* opened) {
  if (opened != nullptr) *opened = false;
  if (const uint32_t r = check_path()) return r;
  if (source == nullptr) return restore_error::kCannotOpen;
  if (size < 0) size = 0;
  // O_NOFOLLOW: a symbolic link at the target is never followed out of the target folder.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : O_EXCL);
  FileHandle file(::open(path_.c_str(), flags, 0666));
  if (file.fd() < 0) return write_error(errno);
  if (opened != nullptr) *opened = true;

  AlignedBuffer buffer;
  try {
    buffer = copy_buffer(size);
  } catch (const std::bad_alloc&) {
    return error_code::kNotEnoughMemory;
  }
  uint32_t result = 0;
  int64_t position = 0;
  bool kernel_copy = true;
  while (position < size) {
    // Polled before every piece, so a stop takes effect within one chunk or one buffer.
    if (stop_requested()) {
      result = restore_error::kStopped;
      break;
    }
    if (kernel_copy) {
      // Bytes stored as they are in a regular file (an image) are copied by the kernel, page cache to
      // page cache. Anything it cannot do, or a read failure, goes through `read` below, which fills,
      // retries and reports as usual; a failure of the target is the target's error.
      const KernelCopy copied = copy_from_slice(*source, position, size - position, file.fd());
      if (copied.bytes > 0) {
        position += copied.bytes;
        written_.fetch_add(copied.bytes, std::memory_order_relaxed);
        continue;
      }
      if (copied.target_error != 0) {
        result = write_error(copied.target_error);
        break;
      }
      // After an EIO or a non-slice position, this piece goes through `read` below and the kernel
      // is tried again for the next one.
      kernel_copy = copied.retry;
    }
    const auto want = static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(buffer.capacity()), size - position));
    const uint32_t got = source->read(buffer.data(), position, want);
    if (got > 0) {
      if (const int err = write_fully(file.fd(), buffer.data(), got)) {
        result = write_error(err);
        break;
      }
      position += got;
      written_.fetch_add(got, std::memory_order_relaxed);
    }
    // A short read ends the copy with kIncomplete after writing whatever was read, so the target
    // keeps the readable prefix.
    if (got < want) {
      result = restore_error::kIncomplete;
      break;
    }
  }
  // A late error from close (NFS, quota) is reported only when nothing failed earlier.
  if (const int err = file.close(); err != 0 && result == 0) result = write_error(err);
  return result;
}

// The size is checked twice: the declared size before opening, and the reader's size when the
// declared one is negative. `too_large` is the caller's code for an attribute over `limit`. A
// short read keeps the bytes it got and returns kIncomplete. An empty attribute gives 0 with `out`
// empty.
uint32_t FileRestorer::read_attribute(size_t index, size_t limit, uint32_t too_large, std::vector<std::byte>& out) {
  const DataAttributes::Attribute& a = attributes_->list()[index];
  if (a.size > static_cast<int64_t>(limit)) return too_large;
  Ref<Reader> r = attributes_->open(index);
  if (!r) return restore_error::kCannotOpen;
  const int64_t size = a.size >= 0 ? a.size : r->size();
  if (size < 0) return restore_error::kCannotOpen;
  if (size > static_cast<int64_t>(limit)) return too_large;
  out.assign(static_cast<size_t>(size), std::byte{0});
  if (out.empty()) return 0;
  const uint32_t got = r->read(out.data(), 0, static_cast<uint32_t>(out.size()));
  if (got < out.size()) {
    out.resize(got);
    return restore_error::kIncomplete;
  }
  return 0;
}

uint32_t FileRestorer::save_side_file(size_t index, std::string_view word, std::string_view suffix) {
  // The suffix stays on `path_` only for this call; the `pop()` at the end returns `path_` to the
  // main file whatever the outcome.
  path_.append_suffix(suffix);
  Report report(sformat("Saving %.*s attribute as %s", static_cast<int>(word.size()), word.data(), shown(path_.str()).c_str()),
                (options_ & restore_option::kReportSideFiles) != 0, logflag::kWarning);
  uint32_t result = check_path();
  if (result == 0) {
    log_shortened();
    const DataAttributes::Attribute& a = attributes_->list()[index];
    Ref<Reader> r = attributes_->open(index);
    // With no reader, the size falls back to 0 and `write_stream` then returns kCannotOpen.
    const int64_t size = a.size >= 0 ? a.size : (r ? r->size() : 0);
    bool opened = false;
    // Truncating, so a side file left by an earlier run is overwritten instead of making the
    // restore fail.
    result = write_stream(r.get(), size, true, &opened);
    // A side file is recorded once, even if its copy then failed, so `delete_target` also removes
    // partial side files.
    if (opened && std::find(side_files_.begin(), side_files_.end(), path_.str()) == side_files_.end())
      side_files_.push_back(path_.str());
  }
  report.finish(result);
  path_.pop();
  return result;
}

// The stream is tried first as an ntfs-3g stream xattr. The following failures count as expected
// and are not logged: a name over 255 bytes or containing a zero byte (ERANGE), data over
// kMaxXattrValue (E2BIG), or an errno in `xattr_refusal`. Any failure then saves the stream as a
// side file unless a stop was requested.
uint32_t FileRestorer::restore_named_stream(size_t index) {
  const DataAttributes::Attribute& a = attributes_->list()[index];
  const std::string name = utf8(a.name);
  Report report(sformat("Restoring %s data attribute of %s", name.c_str(), shown(path_.str()).c_str()),
                (options_ & restore_option::kReportParts) != 0);
  std::string xattr_name(ntfs3g_xattr::kStreamPrefix);
  xattr_name += name;
  const uint32_t too_large = error_code_from_errno(E2BIG);
  uint32_t result = 0;
  bool expected = false;
  if (xattr_name.size() > 255 || xattr_name.find('\0') != std::string::npos) {
    result = error_code_from_errno(ERANGE);
    expected = true;
  } else {
    std::vector<std::byte> data;
    result = read_attribute(index, kMaxXattrValue, too_large, data);
    expected = result == too_large;
    if (result == 0) {
      if (const int err = system_->set_xattr(path_.str(), xattr_name, data)) {
        result = error_code_from_errno(err, true);
        expected = xattr_refusal(err);
      } else {
        // Bytes placed in an xattr count toward progress just like bytes written to a file.
        written_.fetch_add(data.size(), std::memory_order_relaxed);
      }
    }
  }
  report.finish(result, expected);
  if (result == 0) return 0;
  if (stop_requested()) return restore_error::kStopped;
  // The side name ".$data.<stream>" is cut to 255 characters.
  std::u16string side = u".$data." + a.name;
  if (side.size() > TargetPath::kMaxNameBytes) {
    side.resize(TargetPath::kMaxNameBytes);
    // Cutting at a UTF-16 length can leave a high surrogate without its pair; it is dropped so the
    // name converts to valid UTF-8.
    if (side.back() >= 0xD800 && side.back() < 0xDC00) side.pop_back();  // half a character
  }
  std::string side_utf8 = utf8(side);
  return save_side_file(index, name, side_utf8);
}

// The xattr route is used only when the main data was written and the target is ntfs-3g. A
// security descriptor goes to the ACL xattr, and an EA chain goes to the EA xattr after
// `terminate_ea_chain`. An EA chain with no valid length gives kInvalidParameter, treated as
// expected and not logged. Otherwise, or on any failure, the attribute becomes a ".$sec" or ".$ea"
// side file.
uint32_t FileRestorer::restore_security_or_ea(size_t index, bool main_restored) {
  const DataAttributes::Attribute& a = attributes_->list()[index];
  const bool security = a.type == attribute_type::kSecurityDescriptor;
  const std::string_view word = security ? "Security" : "EA";
  if (main_restored && target_is_ntfs3g()) {
    Report report(sformat("Restoring %.*s of %s", static_cast<int>(word.size()), word.data(), path_.c_str()),
                  (options_ & restore_option::kReportParts) != 0);
    uint32_t result = 0;
    std::vector<std::byte> data;
    result = read_attribute(index, kAttributeLimit,
                            security ? restore_error::kSecurityTooLarge : restore_error::kEaTooLarge, data);
    if (result == 0 && !security) {
      const size_t length = terminate_ea_chain(data);
      if (length == 0)
        result = error_code::kInvalidParameter;
      else
        data.resize(length);
    }
    if (result == 0) {
      if (const int err = system_->set_xattr(path_.str(), security ? ntfs3g_xattr::kAcl : ntfs3g_xattr::kEa, data))
        result = error_code_from_errno(err, true);
    }
    report.finish(result, result == error_code::kInvalidParameter);
    if (result == 0) return 0;
  }
  if (stop_requested()) return restore_error::kStopped;
  return save_side_file(index, word, security ? ".$sec" : ".$ea");
}

// The raw form needs exactly one encryption-metadata attribute and at least one data attribute.
// The metadata stream is written first, then the data streams in list order. The order is: a file
// header, then for each stream a stream header followed by segments of at most kSegmentBytes. Each
// segment gets its own header, then its bytes, then zeros up to `round_up_block`.
uint32_t FileRestorer::write_efs_dump() {
  const std::span<const DataAttributes::Attribute> list = attributes_->list();
  std::vector<size_t> order;
  size_t metadata = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].type == attribute_type::kEncryptionMetadata) {
      ++metadata;
      // Inserting at the front puts the metadata stream before every data stream.
      order.insert(order.begin(), i);
    }
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].type == attribute_type::kData) order.push_back(i);
  if (metadata != 1 || order.size() < 2) return restore_error::kCannotOpen;

  if (const uint32_t r = check_path()) return r;
  FileHandle file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (file.fd() < 0) return write_error(errno);
  // Recorded before any byte is written, so `delete_target` also removes a dump that failed part
  // way.
  side_files_.push_back(path_.str());

  AlignedBuffer buffer;
  std::vector<std::byte> segment;
  try {
    buffer = AlignedBuffer(kBufferSize);
    segment.resize(efs_raw::kSegmentBytes);
  } catch (const std::bad_alloc&) {
    return error_code::kNotEnoughMemory;
  }
  BufferedOutput out(file.fd(), buffer);
  uint32_t result = 0;
  const efs_raw::FileHeader fh = efs_raw::file_header();
  out.put(&fh, sizeof fh);
  for (size_t i : order) {
    const DataAttributes::Attribute& a = list[i];
    const bool is_metadata = a.type == attribute_type::kEncryptionMetadata;
    Ref<Reader> r = attributes_->open(i);
    if (!r) {
      result = restore_error::kCannotOpen;
      break;
    }
    const std::vector<std::byte> header = efs_raw::stream_header(is_metadata, a.name);
    out.put(header.data(), header.size());
    size_t placed = header.size();
    const int64_t bytes = efs_raw::stream_bytes(a.size, r->size());
    for (int64_t position = 0; position < bytes && result == 0 && out.error() == 0;) {
      if (stop_requested()) {
        result = restore_error::kStopped;
        break;
      }
      const auto length = static_cast<uint32_t>(std::min<int64_t>(bytes - position, efs_raw::kSegmentBytes));
      if (is_metadata) {
        const efs_raw::SegmentHeader h = efs_raw::metadata_segment_header(length);
        out.put(&h, efs_raw::kMetadataSegmentHeaderBytes);
      } else {
        // `placed` is the stream header's size for a stream's first data segment and 0 for the
        // rest.
        const efs_raw::SegmentHeader h = efs_raw::data_segment_header(length, placed);
        out.put(&h, sizeof h);
        out.zeros(h.padding.get() - 32);
      }
      const uint32_t got = r->read(segment.data(), position, length);
      out.put(segment.data(), got);
      written_.fetch_add(got, std::memory_order_relaxed);
      // The missing bytes of a short read are still filled with zeros by the next line, so the
      // segment keeps its declared length; the loop then ends with kIncomplete.
      if (got < length) result = restore_error::kIncomplete;
      out.zeros(static_cast<size_t>(efs_raw::round_up_block(length) - got));
      placed = 0;
      position += length;
    }
    if (result != 0 || out.error() != 0) break;
  }
  out.flush();
  if (out.error() != 0 && result == 0) result = write_error(out.error());
  if (const int err = file.close(); err != 0 && result == 0) result = write_error(err);
  return result;
}

// ---- restore ----

uint32_t FileRestorer::restore() {
  Report report(sformat("Restoring file %s", shown(path_.str()).c_str()), (options_ & restore_option::kReportStart) != 0);
  uint32_t result = check_path();
  if (result == 0 && !source_) result = restore_error::kCannotOpen;
  if (result != 0) {
    report.finish(set_result(result));
    return result;
  }
  log_shortened();
  check_fragments();

  uint32_t options = options_;
  bool main_restored = false;
  if (encrypted_ && attributes_) {
    struct stat st {};
    // lstat does not follow links, so even a dangling link at the target counts as an existing
    // file.
    if ((options & restore_option::kOverwrite) == 0 && ::lstat(path_.c_str(), &st) == 0) {
      report.finish(set_result(error_code::kFileExists), true);
      return last_error_;
    }
    // There is no import of the raw form on this system: the file always goes to its dump.
    path_.append_suffix(".$efs");
    if ((options & restore_option::kReportSideFiles) != 0)
      log_event(kRecover | logflag::kWarning, "Saving encrypted file to dump as %s", path_.c_str());
    log_shortened();
    result = write_efs_dump();
    path_.pop();
    // The streams are part of the raw form.
    options &= ~restore_option::kStreams;
  } else if (source_->query(query_code::kSymbolicLink)) {
    result = write_symbolic_link((options & restore_option::kOverwrite) != 0);
    main_restored = result == 0;
  } else {
    result = write_stream(source_.get(), source_size_, (options & restore_option::kOverwrite) != 0);
    main_restored = result == 0;
  }

  if (result == 0 && attributes_) {
    const std::span<const DataAttributes::Attribute> list = attributes_->list();
    for (size_t i = 0; i < list.size(); ++i) {
      if (stop_requested()) {
        result = restore_error::kStopped;
        break;
      }
      const DataAttributes::Attribute& a = list[i];
      uint32_t r = 0;
      if (a.type == attribute_type::kSecurityDescriptor && (options & restore_option::kSecurity) != 0)
        r = restore_security_or_ea(i, main_restored);
      else if (a.type == attribute_type::kExtendedAttributes && (options & restore_option::kExtendedAttributes) != 0)
        r = restore_security_or_ea(i, main_restored);
      else if (a.type == attribute_type::kData && !a.name.empty() && (options & restore_option::kStreams) != 0)
        r = restore_named_stream(i);
      if (r != 0) {
        result = r;
        if (r == error_code::kDiskFull || r == restore_error::kStopped) break;
      }
    }
  }
  // An existing target is a question for the caller, which logs the answer it takes (rename,
  // overwrite, skip); it is not reported as a failed restore.
  report.finish(set_result(result), result == error_code::kFileExists);
  return result;
}

// Data of 1 to 4095 bytes with no zero byte becomes a symbolic link with that text as its target.
// Any other data is written as a regular file. With `overwrite`, an existing entry is unlinked and
// the link is made again. File systems that refuse links (EPERM, EOPNOTSUPP, ENOSYS, EINVAL) get a
// regular file holding the text.
uint32_t FileRestorer::write_symbolic_link(bool overwrite) {
  const bool truncate = overwrite;
  // A link target is at most a page; longer data, or text with a zero byte, is no link.
  constexpr int64_t kMaxTarget = 4095;
  if (source_size_ <= 0 || source_size_ > kMaxTarget) return write_stream(source_.get(), source_size_, truncate);
  std::string target(static_cast<size_t>(source_size_), '\0');
  // A short read gives kIncomplete before anything is created at the target.
  if (source_->read(target.data(), 0, static_cast<uint32_t>(target.size())) != target.size())
    return restore_error::kIncomplete;
  if (target.find('\0') != std::string::npos) return write_stream(source_.get(), source_size_, truncate);
  if (::symlink(target.c_str(), path_.c_str()) == 0) {
    // A link counts as fully written, so progress reaches the file's whole size.
    written_.store(static_cast<uint64_t>(source_size_), std::memory_order_relaxed);
    return 0;
  }
  int err = errno;
  if (err == EEXIST && overwrite) {
    if (::unlink(path_.c_str()) == 0 && ::symlink(target.c_str(), path_.c_str()) == 0) {
      written_.store(static_cast<uint64_t>(source_size_), std::memory_order_relaxed);
      return 0;
    }
    err = errno;
  }
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL)
    return write_stream(source_.get(), source_size_, truncate);
  return write_error(err);
}

// ---- targets ----

uint32_t FileRestorer::delete_target() {
  uint32_t result = check_path();
  if (result == 0 && ::unlink(path_.c_str()) != 0) result = error_code_from_errno(errno, true);
  for (const std::string& side : side_files_) ::unlink(side.c_str());
  side_files_.clear();
  return set_result(result);
}

// The shortened-name warning is logged only after the folder really exists.
uint32_t FileRestorer::create_folder() {
  uint32_t result = check_path();
  if (result == 0) {
    if (::mkdir(path_.c_str(), 0777) != 0)
      result = error_code_from_errno(errno, true, true);
    else
      log_shortened();
  }
  return set_result(result);
}

uint32_t FileRestorer::remove_folder() {
  uint32_t result = check_path();
  if (result == 0 && ::rmdir(path_.c_str()) != 0) result = error_code_from_errno(errno, true, true);
  return set_result(result);
}

// Every step runs even after one fails, and the last failure is the one returned. Access and
// modification times are set with utimensat, and a time without a valid flag or Unix value stays
// UTIME_OMIT. The creation time and the attribute bits are written only as ntfs-3g xattrs, as
// little-endian FILETIME and attribute words.
uint32_t FileRestorer::set_times_and_attributes(const FileEntry& entry) {
  uint32_t result = check_path();
  if (result != 0) return set_result(result);
  const uint32_t time_flags =
      entry_flag::kCreationTimeValid | entry_flag::kModificationTimeValid | entry_flag::kAccessTimeValid;
  if ((entry.flags & time_flags) != 0) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 0;
    times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
    if ((entry.flags & entry_flag::kAccessTimeValid) != 0)
      if (auto t = to_timespec(entry.access_time)) times[0] = *t;
    if ((entry.flags & entry_flag::kModificationTimeValid) != 0)
      if (auto t = to_timespec(entry.modification_time)) times[1] = *t;
    // utimensat is called only when at least one time is known. AT_SYMLINK_NOFOLLOW sets the times
    // of a restored link itself, not of its target.
    if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) &&
        ::utimensat(AT_FDCWD, path_.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      result = error_code_from_errno(errno, true);
    if ((entry.flags & entry_flag::kCreationTimeValid) != 0 && target_is_ntfs3g()) {
      le64 crtime;
      crtime.set(entry.creation_time);
      if (const int err = system_->set_xattr(path_.str(), ntfs3g_xattr::kCrtime,
                                             std::as_bytes(std::span(&crtime, 1))))
        result = error_code_from_errno(err, true);
    }
  }
  if ((entry.flags & entry_flag::kAttributesValid) != 0) {
    const uint32_t attributes = entry.attributes & 0x27;  // read-only, hidden, system, archive
    if (target_is_ntfs3g()) {
      le32 value;
      value.set(attributes);
      if (const int err = system_->set_xattr(path_.str(), ntfs3g_xattr::kAttrib, std::as_bytes(std::span(&value, 1))))
        result = error_code_from_errno(err, true);
    }
    struct stat st {};
    // lstat means a symbolic link is never S_ISREG, so a link never gets chmod.
    if (::lstat(path_.c_str(), &st) != 0) {
      result = error_code_from_errno(errno, true);
    } else if ((attributes & 0x01) != 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0) {
      // Read-only on a file clears its write bits. A folder keeps them: the bit does not stop anything
      // being created in a folder where the file system came from either.
      if (::chmod(path_.c_str(), st.st_mode & 07555) != 0) result = error_code_from_errno(errno, true);
    }
  }
  return set_result(result);
}

}  // namespace quorvan
