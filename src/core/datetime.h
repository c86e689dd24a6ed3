// Date-time values of file-system records.
//
// A DateTime is a count of 100-nanosecond units since 1601-01-01 00:00:00 UTC (the FILETIME
// convention NTFS stores; FAT and Ext2 times are converted into it) plus a status. No time-zone
// conversion happens here: callers that hold local times convert before or after. The calendar is
// the proleptic Gregorian one.
//
// The representable range is 1601-01-01 up to the end of year 29000. Larger counts (garbage in a
// damaged record) stay storable but cannot be broken down and show as "Invalid DateTime".
//
// Values are plain data, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan {

enum class DateTimeStatus : uint8_t { valid = 0, invalid = 1, empty = 2 };

// The broken-down form. from_parts reads year .. nanosecond and ignores day_of_week and day_of_year.
struct DateTimeParts {
  int year = 1601;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // 0..999
  int microsecond = 0;  // 0..999
  int nanosecond = 0;   // 0..900 in steps of 100
  int day_of_week = 0;  // 1 = Sunday .. 7 = Saturday
  int day_of_year = 0;  // 1..366

  friend bool operator==(const DateTimeParts&, const DateTimeParts&) = default;
};

// A POSIX time: seconds since 1970-01-01 00:00:00 UTC (negative before) and 0..999 999 999 ns.
struct UnixTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  friend bool operator==(const UnixTime&, const UnixTime&) = default;
};

class DateTime {
 public:
  static constexpr uint64_t kTicksPerSecond = 10'000'000;
  static constexpr uint64_t kTicksPerDay = 86'400 * kTicksPerSecond;
  // 1970-01-01 00:00:00 as a count since 1601-01-01.
  static constexpr uint64_t kUnixEpoch = 11'644'473'600 * kTicksPerSecond;

  // An empty value (status empty, count 0): formats as empty text.
  DateTime() = default;

  // A valid value holding `ticks` (100 ns units since 1601-01-01).
  static DateTime from_ticks(uint64_t ticks) { return DateTime(DateTimeStatus::valid, ticks); }
  static DateTime invalid() { return DateTime(DateTimeStatus::invalid, 0); }
  static DateTime empty() { return DateTime(); }

  // From the broken-down form. Fields that overflow carry upward (nanoseconds rounded to 100 ns into
  // microseconds, ... hours into days; a day past the month's end runs into the next month).
  // Fails for a year outside -29000..29000, a month outside 1..12, and a moment outside the
  // representable range (before 1601 or after 29000).
  static std::optional<DateTime> from_parts(const DateTimeParts& parts);

  // From a POSIX time; nanoseconds beyond whole 100 ns units are dropped and nanoseconds of a
  // second or more carry into the seconds. Fails outside the representable range.
  static std::optional<DateTime> from_unix(int64_t seconds, uint32_t nanoseconds = 0);

  DateTimeStatus status() const { return status_; }
  bool is_valid() const { return status_ == DateTimeStatus::valid; }
  uint64_t ticks() const { return ticks_; }

  // The broken-down form; none unless the status is valid and the count is in range.
  std::optional<DateTimeParts> parts() const;
  // The POSIX time; none unless the status is valid.
  std::optional<UnixTime> to_unix() const;

  // strftime text of the value, with sub-second fields added to the pattern: the first "%s" is the
  // millisecond as three digits, the first "%#s" the millisecond without padding, likewise "%u" /
  // "%#u" for the microsecond and "%n" / "%#n" for the nanosecond. Further occurrences reach
  // strftime unchanged. The text is at most 128 UTF-16 units long (longer text is cut).
  // Status empty gives empty text; status invalid or a count out of range gives "Invalid DateTime".
  std::string format(std::string_view pattern) const;

  friend bool operator==(const DateTime&, const DateTime&) = default;

 private:
  DateTime(DateTimeStatus status, uint64_t ticks) : status_(status), ticks_(ticks) {}

  DateTimeStatus status_ = DateTimeStatus::empty;
  uint64_t ticks_ = 0;
};

// The pattern of file and property times, with its leading blank.
inline constexpr std::string_view kFileTimePattern = " %d/%m/%Y %H:%M:%S";

}  // namespace quorvan
