// The event log: the one channel through which every part of the system reports what it did and what
// went wrong.
//
// `EventLog` is the process-wide dispatcher. Any thread may post; a post formats its text once (at most
// 4096 UTF-16 units) and hands it to every sink whose mask accepts the record. Sinks run under the
// dispatcher's lock, one record at a time, in slot order; a sink may post again from its callback.
//
// A record is a 32-bit flags word (severity, type and routing bits, see `logflag`) and a UTF-8 text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

namespace logflag {
inline constexpr uint32_t kSuccess = 0x01;
inline constexpr uint32_t kInformation = 0x02;
inline constexpr uint32_t kWarning = 0x04;
inline constexpr uint32_t kError = 0x08;
inline constexpr uint32_t kResetTrace = 0x10;  // device and bus reset traces; no severity of its own
inline constexpr uint32_t kSeverityMask = 0x0F;

inline constexpr uint32_t kDebugMode = 0x100;
inline constexpr uint32_t kDisk = 0x200;
inline constexpr uint32_t kDecompress = 0x400;
inline constexpr uint32_t kMftAttributes = 0x800;
inline constexpr uint32_t kMftFile = 0x1000;
inline constexpr uint32_t kFat = 0x2000;
inline constexpr uint32_t kPartition = 0x4000;
inline constexpr uint32_t kRecover = 0x8000;
inline constexpr uint32_t kNetwork = 0x10000;
inline constexpr uint32_t kWindows = 0x20000;

inline constexpr uint32_t kMessageBox = 0x10000000;     // with Error: also shown in a message box
inline constexpr uint32_t kRawContinuous = 0x20000000;  // raw text for the continuous log file only
inline constexpr uint32_t kRawSaved = 0x30000000;       // raw text for the saved-log file only
inline constexpr uint32_t kRawMask = 0x30000000;
}  // namespace logflag

enum class Severity : int { Error = 0, Warning = 1, Information = 2, Success = 3, Debug = 4 };

// The severity a record is shown with: Success, Information, Error, Warning tested in that order.
Severity severity_of(uint32_t flags);
std::string_view severity_text(Severity s);
inline int severity_icon(Severity s) { return static_cast<int>(s); }
// The type text: the first type whose mask is wholly in the flags, or empty.
std::string_view type_text(uint32_t flags);

class EventLog {
 public:
  using Callback = std::function<void(uint32_t flags, std::string_view text)>;
  static constexpr size_t kMaxTextUnits = 4096;

  static EventLog& instance();

  void post(uint32_t flags, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void vpost(uint32_t flags, const char* fmt, va_list args);
  // Posts a text as it is (no formatting).
  void post_text(uint32_t flags, std::string_view text);

  // Adds a sink; returns its slot index (the lowest free slot is reused), or -1 without a callback.
  int add_sink(uint32_t mask, Callback callback);
  // Empties a slot; removing the last slot shrinks the array by one. False when the slot was empty.
  bool remove_sink(int index);
  size_t slot_count() const;

  // Holds the dispatcher's lock. Code that takes a sink's own lock and then posts (a log file's header
  // with its drive dump) takes this first, so that locks are always taken dispatcher first.
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(mutex_); }

  // Whether a sink with this mask takes a record with these flags.
  static bool accepts(uint32_t mask, uint32_t flags) {
    const bool severity_ok = (flags & 0xFF) == 0 || (flags & 0xFF & mask) != 0;
    const bool type_ok = flags < 0x100 || (flags & ~0xFFu & mask) != 0;
    return severity_ok && type_ok;
  }

 private:
  EventLog() = default;
  template <typename Format>
  void dispatch(uint32_t flags, Format&& format);

  struct Slot {
    uint32_t mask = 0;
    std::shared_ptr<const Callback> callback;  // shared so that a sink may remove itself while it runs
  };
  mutable std::recursive_mutex mutex_;
  std::vector<Slot> slots_;
};

// Shorthand for EventLog::instance().post(...).
void log_event(uint32_t flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quorvan
