// The engine share of the log window: the record filter, the two log-file slots and the process-wide
// "current view" that direct posts and debug traces go to. The GUI's list and the CLI's stderr printer
// are subclasses that only decide how a row is shown.
//
// Thread rules: `add_record` may be called from any thread (through the dispatcher sink); it runs under
// the view's own recursive lock, so a header's drive dump may post back into the same view. Only one view
// is attached at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/event_log.h"

namespace quorvan {

// One log-file slot: an open flag, the path and the file. Writes go straight to the file; a failed write
// closes the slot.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Opens the path for reading and writing, creating it; append keeps the content, else it is truncated.
  bool open(const std::string& path, bool append);
  bool write(std::string_view text);  // false (and the slot closed) when the write fails
  bool flush();
  bool empty_file() const;  // the open file holds no bytes
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

enum class LogSlot { Continuous, Saved };

class LogView {
 public:
  static constexpr uint32_t kInitialFilter = 0xFFFFFFFF;
  static constexpr int kMaxRows = 5000;  // the list keeps at most this many rows; the file keeps all

  LogView();
  virtual ~LogView();
  LogView(const LogView&) = delete;
  LogView& operator=(const LogView&) = delete;

  // Makes this the process's view: registers the dispatcher sink with the filter mask and, when a log file
  // is set in the settings, opens it as the continuous log file in append mode. False when another view
  // is attached.
  bool attach();
  void detach();  // also done by the destructor
  static LogView* current();

  // The sink: shows the record and writes it to the log file. False when it was dropped or failed.
  bool add_record(uint32_t flags, std::string_view text);
  // The filter rule of add_record: debug-mode records only in debug mode, and every bit inside the mask.
  static bool passes_filter(uint32_t flags, uint32_t mask);

  uint32_t filter() const { return filter_; }
  void set_filter(uint32_t mask);  // registers the sink again with the new mask

  // Opens a slot (the same path already open stays open) and writes a header block to it.
  bool open_log_file(LogSlot slot, const std::string& path, bool append);
  void close_log_file(LogSlot slot);
  bool flush_log_file();
  const LogFile& log_file(LogSlot slot) const { return slot == LogSlot::Continuous ? continuous_ : saved_; }

  // Who writes the drive information into a header: posts raw records (0x20000002 for the continuous file,
  // 0x30000002 for the saved-log file). Set by the drive manager; empty until then.
  using DriveDump = std::function<void(LogSlot)>;
  static void set_drive_dump(DriveDump dump);

 protected:
  // A record that passed the filter: append it to the list (or print it).
  virtual void show_row(Severity severity, std::string_view type, std::string_view text) = 0;
  // An error record with the message-box bit.
  virtual void show_error_box(std::string_view text) { (void)text; }
  // Messages 40290 and 40291 for the user.
  virtual void show_message(uint32_t id) { (void)id; }

  std::recursive_mutex& mutex() { return mutex_; }

 private:
  LogFile& slot_file(LogSlot slot) { return slot == LogSlot::Continuous ? continuous_ : saved_; }
  bool write_header(LogSlot slot);
  bool write_to(LogSlot slot, std::string_view text);

  std::recursive_mutex mutex_;
  uint32_t filter_ = kInitialFilter;
  int sink_ = -1;
  bool attached_ = false;
  LogFile continuous_;
  LogFile saved_;
};

// "%x\t%X\t" of the local time now: the date and time columns of a log line.
std::string log_timestamp();

// Formats and hands a record straight to the current view, bypassing the dispatcher. Nothing without one.
void post_to_view(uint32_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A debug trace: only in debug mode (the text is not even formatted otherwise), with the Debug Mode type.
void debug_trace(uint32_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quorvan
