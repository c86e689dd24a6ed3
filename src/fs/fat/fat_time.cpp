/*
 * Turns DOS date and time words into local 100 ns ticks since 1601 by plain calendar arithmetic,
 * then converts local ticks to UTC through the C library's time-zone rules. to_utc asks mktime for
 * the zone offset once per distinct local hour and keeps it in a slot chosen by the hour modulo
 * 256, so later times in the same hour reuse it.
 */
#include "fs/fat/fat_time.h"

#include <ctime>

namespace quorvan::fat {

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kUnixEpochSeconds = 11'644'473'600;  // 1970-01-01 counted from 1601-01-01

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Counts years from March so that the leap day falls at the end of the shifted year; then whole
  // 400-year eras of 146097 days plus the day within the era.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

uint64_t dos_time_to_local(uint16_t date, uint16_t time) {
  // The date packs day (5 bits), month (4) and year since 1980 (7); the time packs 2-second units
  // (5), minutes (6) and hours (5).
  const int day = date & 0x1F;
  const int month = (date >> 5) & 0x0F;
  const int year = 1980 + (date >> 9);
  const int seconds2 = time & 0x1F;
  const int minutes = (time >> 5) & 0x3F;
  const int hours = time >> 11;
  if (day == 0 || month == 0 || month > 12 || day > days_in_month(year, month)) return 0;
  if (seconds2 >= 30 || minutes >= 60 || hours >= 24) return 0;
  // Example: 1980-01-01 00:00:00 is 3652 days after 1970-01-01, so 315532800 seconds.
  const int64_t seconds = (days_from_civil(year, month, day) * 86400) + hours * 3600 + minutes * 60 + seconds2 * 2;
  return static_cast<uint64_t>((seconds + kUnixEpochSeconds) * kTicksPerSecond);
}

uint64_t LocalTimeConverter::to_utc(uint64_t local_ticks) {
  if (local_ticks == 0) return 0;
  const int64_t local_seconds = static_cast<int64_t>(local_ticks / kTicksPerSecond) - kUnixEpochSeconds;
  const int64_t remainder = static_cast<int64_t>(local_ticks % kTicksPerSecond);
  // Floors towards minus infinity, so one second before 1970 lands in hour -1 and not hour 0.
  const int64_t hour = local_seconds >= 0 ? local_seconds / 3600 : -((-local_seconds + 3599) / 3600);
  // The cast wraps negative hours to large values so that the modulo still picks a slot from 0 to
  // 255.
  Slot& slot = slots_[static_cast<uint64_t>(hour) % 256];
  if (hour != slot.hour) {
    // Break the local time down by plain calendar arithmetic and let mktime place it in the zone.
    const int64_t hour_start = hour * 3600;
    time_t t = static_cast<time_t>(hour_start);
    // gmtime_r splits the seconds as if they were UTC, giving the local wall-clock fields; mktime
    // then reads those fields as local time and returns the true UTC seconds. In a zone two hours
    // ahead, local 12:00 yields 10:00 UTC and an offset of -7200.
    struct tm broken {};
    if (gmtime_r(&t, &broken) == nullptr) return 0;
    // -1 lets mktime decide from the zone rules whether daylight saving applies in that hour.
    broken.tm_isdst = -1;
    const time_t utc = mktime(&broken);
    if (utc == static_cast<time_t>(-1)) return 0;  // FAT times start in 1980: -1 is a failure
    slot.hour = hour;
    slot.offset = static_cast<int64_t>(utc) - hour_start;
  }
  const int64_t utc_seconds = local_seconds + slot.offset + kUnixEpochSeconds;
  if (utc_seconds < 0) return 0;
  return static_cast<uint64_t>(utc_seconds * kTicksPerSecond + remainder);
}

}  // namespace quorvan::fat
