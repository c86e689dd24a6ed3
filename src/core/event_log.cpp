/*
 * Maps log flag bits to a severity and a type text, and sends posted messages to the registered
 * sinks. EventLog is one process-wide object holding (mask, callback) slots under a mutex. post,
 * vpost, post_text and log_event all end in dispatch. dispatch builds the text only once, and only
 * when some sink accepts the flags, then calls each matching callback with it. add_sink fills an
 * emptied slot before it grows the list, so a sink's index stays the same until that sink is
 * removed.
 */
#include "core/event_log.h"

#include <algorithm>

#include "core/messages.h"
#include "core/text.h"

namespace quorvan {

// The first set bit decides, in the order Success, Information, Error, Warning. So kError together
// with kSuccess reads as Success, and none of the four gives Debug.
Severity severity_of(uint32_t flags) {
  if (flags & logflag::kSuccess) return Severity::Success;
  if (flags & logflag::kInformation) return Severity::Information;
  if (flags & logflag::kError) return Severity::Error;
  if (flags & logflag::kWarning) return Severity::Warning;
  return Severity::Debug;
}

std::string_view severity_text(Severity s) {
  switch (s) {
    case Severity::Error: return message(msg::m40286);
    case Severity::Warning: return message(msg::m40289);
    case Severity::Information: return message(msg::m40288);
    case Severity::Success: return message(msg::m40287);
    case Severity::Debug: break;
  }
  return message(msg::m42190);
}

// A type matches only when every bit of its mask is set. The first match in table order wins, and
// no match gives empty text.
std::string_view type_text(uint32_t flags) {
  static constexpr struct {
    uint32_t mask;
    uint32_t id;
  } kTypes[] = {
      {logflag::kDisk, msg::m40278},      {logflag::kDecompress, msg::m40279}, {logflag::kMftAttributes, msg::m40280},
      {logflag::kMftFile, msg::m40281},   {logflag::kRecover, msg::m40282},    {logflag::kFat, msg::m41600},
      {logflag::kPartition, msg::m41601}, {logflag::kNetwork, msg::m41602},    {logflag::kWindows, msg::m41603},
      {logflag::kDebugMode, msg::m42192},
  };
  for (const auto& t : kTypes)
    if ((flags & t.mask) == t.mask) return message(t.id);
  return {};
}

EventLog& EventLog::instance() {
  static EventLog log;
  return log;
}

template <typename Format>
void EventLog::dispatch(uint32_t flags, Format&& format) {
  std::lock_guard lock(mutex_);
  std::string text;
  bool formatted = false;
  // Index loop: a sink may add or remove sinks while it runs.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].callback || !accepts(slots_[i].mask, flags)) continue;
    // When no sink accepts the flags, format is never called, so the cost of formatting is
    // skipped.
    if (!formatted) {
      text = format();
      cut_to_utf16_units(text, kMaxTextUnits);
      formatted = true;
    }
    // Holding a copy of the shared pointer keeps the callback alive for this call even if its slot
    // is reset.
    const auto cb = slots_[i].callback;  // the slot may be emptied by the call
    (*cb)(flags, text);
  }
}

// A null format posts nothing. vformat reads its own copy of the list, which it may never read at
// all.
void EventLog::vpost(uint32_t flags, const char* fmt, va_list args) {
  if (fmt == nullptr) return;
  va_list copy;
  va_copy(copy, args);
  dispatch(flags, [&] { return vformat(fmt, copy); });
  va_end(copy);
}

void EventLog::post(uint32_t flags, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vpost(flags, fmt, args);
  va_end(args);
}

void EventLog::post_text(uint32_t flags, std::string_view text) {
  dispatch(flags, [&] { return std::string(text); });
}

int EventLog::add_sink(uint32_t mask, Callback callback) {
  if (!callback) return -1;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].callback) {
      slots_[i] = Slot{mask, std::make_shared<const Callback>(std::move(callback))};
      return static_cast<int>(i);
    }
  }
  // Growth is by half the current size, with at least one slot. For example, 4 full slots at
  // capacity 4 reserve 6.
  if (slots_.size() == slots_.capacity()) slots_.reserve(slots_.size() + std::max<size_t>(slots_.size() / 2, 1));
  slots_.push_back(Slot{mask, std::make_shared<const Callback>(std::move(callback))});
  return static_cast<int>(slots_.size() - 1);
}

bool EventLog::remove_sink(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= slots_.size() || !slots_[static_cast<size_t>(index)].callback)
    return false;
  // Only the last slot is popped; an emptied slot below it stays in the list, so slot_count keeps
  // counting it.
  if (static_cast<size_t>(index) == slots_.size() - 1) slots_.pop_back();
  else slots_[static_cast<size_t>(index)] = Slot{};
  return true;
}

size_t EventLog::slot_count() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void log_event(uint32_t flags, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  EventLog::instance().vpost(flags, fmt, args);
  va_end(args);
}

}  // namespace quorvan
