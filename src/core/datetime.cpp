#include "core/datetime.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "core/messages.h"
#include "core/text.h"

namespace quorvan {
namespace {

using Wide = __int128;

// Day numbers count from 0000-01-01 of the proleptic calendar (year 0 is a leap year), so
// 1601-01-01 is day 584754.
constexpr int64_t kDay1601 = 584754;
constexpr int kMaxYear = 29000;
constexpr int kMinYear = -29000;

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr bool is_leap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr int kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Day number of year/month/day; month is 1..12, day may lie outside the month and simply counts on.
constexpr int64_t day_number(int64_t year, int month, int64_t day) {
  return year * 365 + floor_div(year, 4) - floor_div(year, 100) + floor_div(year, 400) +
         kDaysBeforeMonth[0][month - 1] + day - (is_leap(year) && month <= 2 ? 1 : 0);
}

static_assert(day_number(1601, 1, 1) == kDay1601);
static_assert(day_number(1970, 1, 1) - kDay1601 == 134774);

// First count that lies past the end of the last year that can be broken down.
constexpr uint64_t kEndTicks =
    static_cast<uint64_t>(day_number(kMaxYear + 1, 1, 1) - kDay1601) * DateTime::kTicksPerDay;

std::optional<DateTime> from_wide_ticks(Wide ticks) {
  if (ticks < 0 || ticks >= static_cast<Wide>(kEndTicks)) return std::nullopt;
  return DateTime::from_ticks(static_cast<uint64_t>(ticks));
}

void replace_once(std::string& text, std::string_view code, const std::string& with) {
  const size_t at = text.find(code);
  if (at != std::string::npos) text.replace(at, code.size(), with);
}

}  // namespace

std::optional<DateTime> DateTime::from_parts(const DateTimeParts& p) {
  if (p.year < kMinYear || p.year > kMaxYear || p.month < 1 || p.month > 12) return std::nullopt;
  // Carrying every field upward is the same as adding them all up in 100 ns units; the sum is done
  // in 128 bits so that no field, however large, can wrap it.
  const Wide days = day_number(p.year, p.month, p.day) - kDay1601;
  const Wide ticks = days * static_cast<Wide>(kTicksPerDay) + static_cast<Wide>(p.hour) * 3600 * kTicksPerSecond +
                     static_cast<Wide>(p.minute) * 60 * kTicksPerSecond +
                     static_cast<Wide>(p.second) * kTicksPerSecond + static_cast<Wide>(p.millisecond) * 10'000 +
                     static_cast<Wide>(p.microsecond) * 10 + floor_div(int64_t{p.nanosecond} + 50, 100);
  return from_wide_ticks(ticks);
}

std::optional<DateTime> DateTime::from_unix(int64_t seconds, uint32_t nanoseconds) {
  const Wide ticks = (static_cast<Wide>(seconds) + kUnixEpoch / kTicksPerSecond) * kTicksPerSecond + nanoseconds / 100;
  return from_wide_ticks(ticks);
}

std::optional<DateTimeParts> DateTime::parts() const {
  if (status_ != DateTimeStatus::valid || ticks_ >= kEndTicks) return std::nullopt;
  DateTimeParts p;
  const uint64_t seconds = ticks_ / kTicksPerSecond;
  const auto r = static_cast<int>(ticks_ % kTicksPerSecond);
  const auto days = static_cast<int64_t>(seconds / 86'400);
  const auto second_of_day = static_cast<int>(seconds % 86'400);
  p.day_of_week = static_cast<int>((days + kDay1601 - 1) % 7) + 1;

  // Resolve 400-, 100-, 4- and 1-year cycles counted from 0001-01-01 (year 0 has 366 days).
  int64_t d = days + kDay1601 - 366;
  const int64_t n400 = d / 146'097;
  d %= 146'097;
  const int64_t n100 = std::min<int64_t>(d / 36'524, 3);  // the 400th year's extra day stays in cycle 3
  d -= n100 * 36'524;
  const int64_t n4 = d / 1'461;
  d %= 1'461;
  const int64_t n1 = std::min<int64_t>(d / 365, 3);  // likewise the 4th year's extra day
  d -= n1 * 365;
  p.year = static_cast<int>(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
  p.day_of_year = static_cast<int>(d) + 1;

  const auto& before = kDaysBeforeMonth[is_leap(p.year) ? 1 : 0];
  p.month = 1;
  while (d >= before[p.month]) ++p.month;
  p.day = static_cast<int>(d - before[p.month - 1]) + 1;

  p.hour = second_of_day / 3600;
  p.minute = second_of_day / 60 % 60;
  p.second = second_of_day % 60;
  p.millisecond = r / 10'000;
  p.microsecond = r / 10 % 1000;
  p.nanosecond = r % 10 * 100;
  return p;
}

std::optional<UnixTime> DateTime::to_unix() const {
  if (status_ != DateTimeStatus::valid) return std::nullopt;
  UnixTime t;
  t.seconds = static_cast<int64_t>(ticks_ / kTicksPerSecond) - static_cast<int64_t>(kUnixEpoch / kTicksPerSecond);
  t.nanoseconds = static_cast<uint32_t>(ticks_ % kTicksPerSecond) * 100;
  return t;
}

std::string DateTime::format(std::string_view pattern) const {
  if (status_ == DateTimeStatus::empty) return {};
  const auto p = parts();
  if (!p) return std::string(message(msg::m40257));

  std::string text(pattern);
  replace_once(text, "%s", sformat("%03d", p->millisecond));
  replace_once(text, "%#s", sformat("%d", p->millisecond));
  replace_once(text, "%u", sformat("%03d", p->microsecond));
  replace_once(text, "%#u", sformat("%d", p->microsecond));
  replace_once(text, "%n", sformat("%03d", p->nanosecond));
  replace_once(text, "%#n", sformat("%d", p->nanosecond));

  std::tm tm{};
  tm.tm_year = p->year - 1900;
  tm.tm_mon = p->month - 1;
  tm.tm_mday = p->day;
  tm.tm_hour = p->hour;
  tm.tm_min = p->minute;
  tm.tm_sec = p->second;
  tm.tm_wday = p->day_of_week - 1;
  tm.tm_yday = p->day_of_year - 1;
  tm.tm_isdst = 0;

  // strftime returns 0 both for "does not fit" and for empty output; a trailing blank added to the
  // pattern tells the two apart. Output is cut to 128 units below, so a pattern that expands past
  // 64 KiB (field widths such as "%99999Y") gives no text at all.
  text.resize(std::min(text.size(), text.find('\0')));  // strftime reads up to the first zero
  text += ' ';
  std::vector<char> out(1024);
  size_t n = std::strftime(out.data(), out.size(), text.c_str(), &tm);
  if (n == 0) {
    out.resize(64 * 1024);
    n = std::strftime(out.data(), out.size(), text.c_str(), &tm);
    if (n == 0) return {};
  }
  std::string result(out.data(), n - 1);
  cut_to_utf16_units(result, 128);
  return result;
}

}  // namespace quorvan
