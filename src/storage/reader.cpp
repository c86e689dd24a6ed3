/*
 * Gives the behaviour every reader shares. The public read and write check a request, cut it
 * against size() with cut_request, and pass it to the class's raw_read/raw_write under the
 * transfer lock, then clamp the class's answer to the cut length. Errno values are mapped to the
 * reader's error codes and back, so error_code_text can take the C library's message for a code.
 * The reader's own items sit in an ItemStore behind the object lock. Transfer failures go to the
 * event log, or to the UnreadSink of an UnreadScope active on the calling thread.
 */
#include "storage/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/event_log.h"
#include "core/messages.h"
#include "core/text.h"
#include "storage/drive.h"

namespace quorvan {

// Known errno values map to fixed codes. Any other positive errno keeps its value under the
// kErrorFromErrno bit, e.g. 110 becomes 0x2000006E, which errno_of_code turns back into 110. A
// negative errno falls to kInvalidParameter.
uint32_t error_code_from_errno(int err, bool writing, bool folder) {
  switch (err) {
    case 0: return error_code::kNone;
    case ENOENT: return error_code::kFileNotFound;
    case ENOTDIR: return error_code::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return error_code::kAccessDenied;
    case ENOMEM: return error_code::kNotEnoughMemory;
    case EEXIST: return folder ? error_code::kAlreadyExists : error_code::kFileExists;
    case EINVAL: return error_code::kInvalidParameter;
    case ENOSPC:
    case EDQUOT: return error_code::kDiskFull;
    case ENAMETOOLONG: return error_code::kFilenameTooLong;
    case EIO: return writing ? error_code::kWriteFault : error_code::kReadFault;
    case ECANCELED: return error_code::kCancelled;
    default: return err > 0 ? (error_code::kErrorFromErrno | static_cast<uint32_t>(err)) : error_code::kInvalidParameter;
  }
}

namespace {

// The errno whose message describes a code; -1 when there is none.
int errno_of_code(uint32_t code) {
  // Only the errno bit is masked off, so a code whose remaining bits reach 0x10000 or more fails
  // this test, matches nothing in the table below and gives -1.
  if ((code & error_code::kErrorFromErrno) != 0 && (code & ~error_code::kErrorFromErrno) < 0x10000)
    return static_cast<int>(code & ~error_code::kErrorFromErrno);
  switch (code) {
    case error_code::kNone: return 0;
    case error_code::kFileNotFound: return ENOENT;
    case error_code::kPathNotFound: return ENOTDIR;
    case error_code::kAccessDenied: return EACCES;
    case error_code::kNotEnoughMemory: return ENOMEM;
    case error_code::kFileExists:
    case error_code::kAlreadyExists: return EEXIST;
    case error_code::kInvalidParameter: return EINVAL;
    case error_code::kDiskFull: return ENOSPC;
    case error_code::kFilenameTooLong: return ENAMETOOLONG;
    case error_code::kReadFault:
    case error_code::kWriteFault: return EIO;
    case error_code::kCancelled: return ECANCELED;
    default: return -1;
  }
}

}  // namespace

std::string error_code_text(uint32_t code) {
  const int err = errno_of_code(code);
  std::string text;
  if (err >= 0) {
    char buf[256];
    // The GNU strerror_r: returns the message, which may or may not live in buf.
    const char* m = strerror_r(err, buf, sizeof buf);
    // A message starting with "Unknown error" counts as no message, so the text stays empty and
    // the fallback sentence is used.
    if (m != nullptr && std::strncmp(m, "Unknown error", 13) != 0) text = m;
  }
  // Trailing spaces, control characters, DEL and full stops are stripped, e.g. a message ending in
  // ".\n" loses both before " (code)." is appended.
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.back());
    if (c == ' ' || c < 0x20 || c == 0x7F || c == '.')
      text.pop_back();
    else
      break;
  }
  // The code is printed as int, so a code with the top bit set shows as a negative number.
  if (text.empty()) return sformat("Operation failed with Win32 error code %d.", static_cast<int>(code));
  return text + sformat(" (%d).", static_cast<int>(code));
}

// ---- Reader ----

Reader::Reader(Drive* drive, bool writable) : drive_(Ref<Drive>::share(drive)), writable_(writable) {}

Reader::~Reader() = default;

bool Reader::file_slice(int64_t, FileSlice&) { return false; }

// A query for the items is forwarded to the drive, so it sees the drive's items rather than this
// reader's own store. A reader without a drive answers null.
Ref<Object> Reader::query(uint32_t code) {
  switch (code) {
    case query_code::kObject:
    case query_code::kReaderObject:
    case query_code::kReaderInterface: return Ref<Object>::share(this);
    case query_code::kItems: return drive_ ? drive_->query(query_code::kItems) : nullptr;
    default: return nullptr;
  }
}

Ref<Drive> Reader::drive() const { return drive_; }

namespace {

// The part of a request that a reader serves: 0 when nothing is left; cut at a known size, and kept
// below the end of the position range for an unknown one.
uint32_t cut_request(int64_t position, uint32_t size, int64_t total) {
  // With a known size, e.g. total 1000: position 900 and size 512 give 100; position 1000 gives 0.
  if (total >= 0) {
    if (position >= total) return 0;
    if (size > total - position) return static_cast<uint32_t>(total - position);
    return size;
  }
  // With an unknown size, the only bound is that position + n stays within INT64_MAX. position is
  // non-negative here, so room cannot overflow.
  const int64_t room = std::numeric_limits<int64_t>::max() - position;
  if (size > room) return static_cast<uint32_t>(room);
  return size;
}

}  // namespace

uint32_t Reader::read(void* buffer, int64_t position, uint32_t size) {
  // Checks and the cut run before the transfer lock is taken, so a rejected request never waits
  // for another thread's transfer.
  if (buffer == nullptr || position < 0 || !is_valid()) return 0;
  const uint32_t n = cut_request(position, size, this->size());
  if (n == 0) return 0;
  std::lock_guard lock(transfer_mutex_);
  // The min stops a class that claims more bytes than it was given from reporting a count past the
  // cut.
  return std::min(raw_read(buffer, position, n), n);
}

uint32_t Reader::write(const void* buffer, int64_t position, uint32_t size) {
  // Writability is tested first, so a read-only reader returns 0 without looking at the other
  // arguments.
  if (!writable_) return 0;
  if (buffer == nullptr || position < 0 || !is_valid()) return 0;
  const uint32_t n = cut_request(position, size, this->size());
  if (n == 0) return 0;
  std::lock_guard lock(transfer_mutex_);
  return std::min(raw_write(buffer, position, n), n);
}

uint32_t Reader::read(std::span<std::byte> buffer, int64_t position) {
  // Spans of more than 4 GiB - 1 bytes are cut to that; the caller sees the shorter count and must
  // issue the rest itself.
  const auto n = static_cast<uint32_t>(std::min<size_t>(buffer.size(), std::numeric_limits<uint32_t>::max()));
  return read(buffer.data(), position, n);
}

uint32_t Reader::write(std::span<const std::byte> buffer, int64_t position) {
  const auto n = static_cast<uint32_t>(std::min<size_t>(buffer.size(), std::numeric_limits<uint32_t>::max()));
  return write(buffer.data(), position, n);
}

std::string Reader::error_text() const { return error_code_text(last_error()); }

bool Reader::error_text(char16_t* buffer, size_t capacity) const {
  // Fewer than 20 units is refused. Otherwise the text is cut to capacity - 1 units, which leaves
  // room for the terminator.
  if (buffer == nullptr || capacity < 20) return false;
  std::u16string text = to_utf16(error_text());
  if (text.size() > capacity - 1) text.resize(capacity - 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return true;
}

bool Reader::get_item(uint32_t item, uint32_t kind, void* buffer, size_t& size) const {
  std::lock_guard lock(object_mutex());
  return own_items_.get(item, kind, buffer, size);
}

std::vector<ItemEntry> Reader::items() const {
  std::lock_guard lock(object_mutex());
  return own_items_.entries();
}

bool Reader::update_item(uint32_t, uint32_t, const void*, size_t) { return false; }

void Reader::set_own_item(uint32_t item, uint32_t kind, std::span<const std::byte> value, uint32_t attributes) {
  std::lock_guard lock(object_mutex());
  own_items_.set(item, kind, value, attributes);
}

namespace {
// The sink is per thread, so an UnreadScope redirects only the reports of reads made on the thread
// that created it.
thread_local UnreadSink* t_unread_sink = nullptr;
}  // namespace

// Scopes nest: each keeps the sink it replaced and restores it when it ends, so scopes on one
// thread must end in reverse order of creation.
UnreadScope::UnreadScope(UnreadSink& sink) : previous_(t_unread_sink) { t_unread_sink = &sink; }
UnreadScope::~UnreadScope() { t_unread_sink = previous_; }

void Reader::report_unread(uint64_t position, uint32_t attempts, int64_t unread_position, uint64_t length) const {
  // Without a sink, the whole read is logged at its start position with the attempts, and length
  // plays no part, even when it is 0.
  if (t_unread_sink == nullptr) {
    report_failure(false, position, attempts);
    return;
  }
  // A sink is told only of non-empty ranges.
  if (length == 0) return;
  std::string why = error_text();
  // The error text is limited to 256 UTF-16 units before it reaches the sink or the log.
  cut_to_utf16_units(why, 256);
  t_unread_sink->unread(*this, unread_position, length, attempts, why);
}

void Reader::report_failure(bool writing, uint64_t position, uint32_t attempts) const {
  const std::string name = drive_ ? drive_->display_name() : std::string();
  const std::string where = std::to_string(position);
  std::string why = error_text();
  cut_to_utf16_units(why, 256);
  std::string text;
  // attempts 0 picks the message form without an attempt count.
  if (attempts == 0)
    text = format_message(writing ? msg::m44802 : msg::m44801, name.c_str(), where.c_str(), why.c_str());
  else
    text = format_message(writing ? msg::m44804 : msg::m44803, name.c_str(), where.c_str(),
                          static_cast<int>(attempts), why.c_str());
  log_event(logflag::kError | logflag::kDisk, "%s", text.c_str());
}

}  // namespace quorvan
