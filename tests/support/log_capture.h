// Collects the event-log records that pass a mask while the object lives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_log.h"

namespace quorvan::testing {

class LogCapture {
 public:
  struct Record {
    uint32_t flags;
    std::string text;
  };

  // The sink captures `this`, which is why copying is deleted; records can come from any thread
  // that logs, so they are appended under the mutex.
  explicit LogCapture(uint32_t mask = 0xFFFFFFFF) {
    index_ = EventLog::instance().add_sink(mask, [this](uint32_t flags, std::string_view text) {
      std::lock_guard lock(mutex_);
      records_.push_back({flags, std::string(text)});
    });
  }
  // The sink is removed by the index `add_sink` returned, so nothing calls into a destroyed
  // object.
  ~LogCapture() { EventLog::instance().remove_sink(index_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can inspect it without holding the lock.
    return records_;
  }
  // Records whose text contains `part`.
  size_t count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                             [&](const Record& r) { return r.text.find(part) != std::string::npos; }));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  int index_ = -1;
};

}  // namespace quorvan::testing
