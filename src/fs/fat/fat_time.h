// FAT time stamps: DOS dates and times, stored in local time, and their conversion to UTC.
#pragma once

#include <cstdint>

namespace quorvan::fat {

// The DOS date and time as 100 ns units since 1601-01-01 in local time; 0 when either is not a valid
// calendar value (day 0, month 0 or above 12, a day past the month's end, 2-second units of 30 or
// more, minutes of 60 or more, hours of 24 or more).
uint64_t dos_time_to_local(uint16_t date, uint16_t time);

// Converts local times of the process's time zone to UTC. Keeps the zone offsets of the hours it
// converted in a small direct-mapped cache, so that a volume's entries cost one time-zone lookup per
// distinct hour (an entry's three times usually fall in different hours). Not thread-safe: one per
// enumeration.
class LocalTimeConverter {
 public:
  // 0 stays 0; a value the time zone cannot convert gives 0.
  uint64_t to_utc(uint64_t local_ticks);

 private:
  struct Slot {
    int64_t hour = INT64_MIN;
    int64_t offset = 0;  // UTC seconds minus local seconds
  };
  Slot slots_[256];
};

}  // namespace quorvan::fat
