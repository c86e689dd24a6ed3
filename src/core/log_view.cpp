/*
 * Implements the engine side of the log window: LogFile wraps one descriptor per slot, and LogView
 * takes each record from its dispatcher sink, sends raw records straight into a file slot, and
 * filters the rest before showing them and writing them to the continuous file. One view at a time
 * is registered in g_current, which post_to_view and debug_trace use to skip the dispatcher.
 * Opening a slot writes a header whose drive section comes from the shared g_drive_dump callback,
 * which posts raw records back into this same view.
 */
#include "core/log_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/fd_write.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/version.h"

namespace quorvan {
namespace {

// Guards both g_current and g_drive_dump.
std::mutex g_current_mutex;
LogView* g_current = nullptr;
LogView::DriveDump g_drive_dump;

// Separator between header blocks: a row of 91 asterisks with a blank line on each side.
const std::string kSeparator = "\n\n" + std::string(91, '*') + "\n\n";

}  // namespace

LogFile::~LogFile() { close(); }

// Closing first releases any descriptor the slot held; O_APPEND sends every write to the end, and
// path_ is kept only after a successful open.
bool LogFile::open(const std::string& path, bool append) {
  close();
  int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
  if (!append) flags |= O_TRUNC;
  fd_ = ::open(path.c_str(), flags, 0644);
  if (fd_ < 0) return false;
  path_ = path;
  return true;
}

bool LogFile::write(std::string_view text) {
  if (fd_ < 0) return false;
  // A failed write closes the slot, so is_open turns false; write_header and add_record rely on
  // that.
  if (write_fully(fd_, text) != 0) {
    close();
    return false;
  }
  return true;
}

bool LogFile::flush() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

// Also true when the slot is closed or fstat fails, so write_header then skips the leading
// separator.
bool LogFile::empty_file() const {
  struct stat st {};
  return fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size == 0;
}

void LogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::string log_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit, which gives an empty timestamp.
  const size_t n = std::strftime(buf, sizeof buf, "%x\t%X\t", &tm);
  return std::string(buf, n);
}

LogView::LogView() = default;

LogView::~LogView() { detach(); }

LogView* LogView::current() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

void LogView::set_drive_dump(DriveDump dump) {
  std::lock_guard lock(g_current_mutex);
  g_drive_dump = std::move(dump);
}

bool LogView::attach() {
  {
    std::lock_guard lock(g_current_mutex);
    if (g_current != nullptr) return false;
    g_current = this;
  }
  attached_ = true;
  // The callback captures this, so the sink must be removed before the view goes away; detach does
  // that and the destructor calls detach.
  sink_ = EventLog::instance().add_sink(filter_, [this](uint32_t f, std::string_view t) { add_record(f, t); });
  if (!settings().log_file.empty()) open_log_file(LogSlot::Continuous, settings().log_file, true);
  return true;
}

void LogView::detach() {
  if (!attached_) return;
  // The sink goes first so that records stop arriving before the files are closed.
  EventLog::instance().remove_sink(sink_);
  sink_ = -1;
  {
    std::lock_guard lock(g_current_mutex);
    if (g_current == this) g_current = nullptr;
  }
  attached_ = false;
  std::lock_guard lock(mutex_);
  continuous_.close();
  saved_.close();
}

void LogView::set_filter(uint32_t mask) {
  filter_ = mask;
  if (!attached_) return;
  // Registering again puts the new mask in effect; the lowest free slot is reused, so the index
  // may stay the same.
  EventLog::instance().remove_sink(sink_);
  sink_ = EventLog::instance().add_sink(filter_, [this](uint32_t f, std::string_view t) { add_record(f, t); });
}

bool LogView::passes_filter(uint32_t flags, uint32_t mask) {
  if ((flags & logflag::kDebugMode) && !debug_mode()) return false;
  // Every flag bit must lie inside the mask limited to 0x30FFFFFF; e.g. with mask 0x0F02, flags
  // 0x0202 pass but flags 0x1002 fail because 0x1000 is outside.
  return (flags & ~(mask & 0x30FFFFFFu)) == 0;
}

bool LogView::write_to(LogSlot slot, std::string_view text) {
  if (slot_file(slot).write(text)) return true;
  // Message 40290 is shown for each failed write; the slot has already been closed by
  // LogFile::write.
  show_message(msg::m40290);
  return false;
}

bool LogView::add_record(uint32_t flags, std::string_view text) {
  std::lock_guard lock(mutex_);
  // Both raw kinds carry bit 0x20000000: 0x20000002 goes to the continuous file and 0x30000002 to
  // the saved file; raw records skip the filter, the row and the message box.
  if (flags & logflag::kRawContinuous) {  // 0x20000000 alone or with 0x10000000
    const LogSlot slot = (flags & logflag::kRawMask) == logflag::kRawSaved ? LogSlot::Saved : LogSlot::Continuous;
    std::string line(text);
    line += '\n';
    return write_to(slot, line);
  }
  if (!passes_filter(flags, filter_)) return false;
  const Severity severity = severity_of(flags);
  const std::string_view type = type_text(flags);
  show_row(severity, type, text);
  // Only the continuous file receives formatted lines: severity, type, date and time, then the
  // text, separated by tabs.
  if (continuous_.is_open()) {
    std::string line;
    line.reserve(text.size() + 64);
    line.append(severity_text(severity)).append("\t").append(type).append("\t").append(log_timestamp());
    line.append(text).append("\n");
    // A flush is tried only after a successful write and only when the flush setting is on.
    if (write_to(LogSlot::Continuous, line) && settings().flush) continuous_.flush();
  }
  if ((flags & logflag::kMessageBox) && (flags & logflag::kError)) show_error_box(text);
  return true;
}

bool LogView::write_header(LogSlot slot) {
  LogFile& file = slot_file(slot);
  // A file that already holds bytes gets a separator before the new header.
  if (!file.empty_file() && !file.write(kSeparator)) return false;
  const std::string product = std::string(kProductName) +
                              sformat(" %d.%d Build %d", kVersionMajor, kVersionMinor, kVersionBuild) +
                              " log file. \n" + log_timestamp();
  if (!file.write(product)) return false;
  if (!file.write("\n\n" + std::string(30, '*') + " Drives Information " + std::string(41, '*') + "\n\n"))
    return false;
  // Copied under g_current_mutex so that the dump, which posts records, runs with that
  // non-recursive mutex released.
  DriveDump dump;
  {
    std::lock_guard lock(g_current_mutex);
    dump = g_drive_dump;
  }
  if (dump) dump(slot);
  // The dump's raw records reach this slot through add_record, and any failed write there closes
  // it.
  if (!file.is_open()) return false;  // a write of the dump failed
  return file.write(kSeparator) && file.write(message(msg::m40292));
}

bool LogView::open_log_file(LogSlot slot, const std::string& path, bool append) {
  // Locks are taken dispatcher first, then the view; the dump posts through the dispatcher back
  // into add_record on this thread, which re-enters the recursive mutex_.
  auto dispatcher = EventLog::instance().hold();  // the drive dump posts while we hold our lock
  std::lock_guard lock(mutex_);
  LogFile& file = slot_file(slot);
  // A slot already open on the same path is not reopened, but it still gets a fresh header.
  if (!(file.is_open() && file.path() == path)) {
    if (!file.open(path, append)) {
      show_message(msg::m40291);
      return false;
    }
  }
  if (!write_header(slot)) {
    // A header that fails leaves the slot closed.
    file.close();
    show_message(msg::m40291);
    return false;
  }
  return true;
}

void LogView::close_log_file(LogSlot slot) {
  std::lock_guard lock(mutex_);
  slot_file(slot).close();
}

bool LogView::flush_log_file() {
  std::lock_guard lock(mutex_);
  return continuous_.flush();
}

namespace {

void vpost_to_view(uint32_t flags, const char* fmt, va_list args) {
  LogView* view = LogView::current();
  // Without a view or a format nothing is formatted.
  if (view == nullptr || fmt == nullptr) return;
  std::string text = vformat(fmt, args);
  // Same 4096-unit cut as the dispatcher; the record then meets passes_filter but no sink mask.
  cut_to_utf16_units(text, EventLog::kMaxTextUnits);
  view->add_record(flags, text);
}

}  // namespace

void post_to_view(uint32_t flags, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vpost_to_view(flags, fmt, args);
  va_end(args);
}

void debug_trace(uint32_t flags, const char* fmt, ...) {
  if (!debug_mode()) return;  // not even formatted outside debug mode
  va_list args;
  va_start(args, fmt);
  // The added Debug Mode bit must also lie inside the view's filter for the trace to be shown.
  vpost_to_view(flags | logflag::kDebugMode, fmt, args);
  va_end(args);
}

}  // namespace quorvan
