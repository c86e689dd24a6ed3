/*
 * Tests DateTime, a tick count from 1601-01-01 that converts to and from calendar parts, Unix time
 * and formatted text. from_parts takes a DateTimeParts and returns an optional DateTime. parts()
 * breaks the ticks back down and adds the weekday (1 = Sunday) and the day of the year. The tests
 * check known dates in both directions, every day in a 1400-year walk, leap years, how overflowing
 * fields carry, the range limits, the status accessors, the format fields and Unix seconds with
 * nanoseconds.
 */
#include "core/datetime.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace quorvan {
namespace {

// One whole day in ticks. The DayByDayWalk test relies on day N starting at exactly N * kDay.
constexpr uint64_t kDay = DateTime::kTicksPerDay;

// Fills only the calendar and clock fields. day_of_week and day_of_year keep their defaults, so
// inputs to from_parts never need them.
DateTimeParts date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0, int us = 0,
                   int ns = 0) {
  DateTimeParts p;
  p.year = year;
  p.month = month;
  p.day = day;
  p.hour = hour;
  p.minute = minute;
  p.second = second;
  p.millisecond = ms;
  p.microsecond = us;
  p.nanosecond = ns;
  return p;
}

// Records a failure when from_parts rejects the date but still returns 0, so the caller's
// comparison runs and reports too.
uint64_t ticks_of(const DateTimeParts& p) {
  const auto t = DateTime::from_parts(p);
  EXPECT_TRUE(t.has_value()) << p.year << '-' << p.month << '-' << p.day;
  return t ? t->ticks() : 0;
}

struct KnownDate {
  int year, month, day;
  uint64_t days_since_1601;
  int day_of_week;  // 1 = Sunday
  int day_of_year;
};

// Days, weekdays and days of the year taken from an independent calendar implementation.
const std::vector<KnownDate> kKnownDates = {
    {1601, 1, 1, 0, 2, 1},          {1601, 12, 31, 364, 2, 365},    {1700, 3, 1, 36218, 2, 60},
    {1900, 3, 1, 109266, 5, 60},    {1970, 1, 1, 134774, 5, 1},     {2000, 2, 29, 145790, 3, 60},
    {2000, 12, 31, 146096, 1, 366}, {2024, 2, 29, 154556, 5, 60},   {2024, 12, 31, 154862, 3, 366},
    {2038, 1, 19, 159629, 3, 19},   {2400, 12, 31, 292193, 1, 366}, {9999, 12, 31, 3067670, 6, 365},
};

TEST(DateTimeTest, KnownDatesBothWays) {
  for (const auto& k : kKnownDates) {
    // The sub-second part is 123 ms 456 us 700 ns = 123456700 ns. At one tick per 100 ns that is
    // 1234567 ticks, added to 13 hours of ticks and the day offset.
    const uint64_t ticks = k.days_since_1601 * kDay + 13 * 3600 * DateTime::kTicksPerSecond + 1234567;
    const auto dt = DateTime::from_parts(date(k.year, k.month, k.day, 13, 0, 0, 123, 456, 700));
    ASSERT_TRUE(dt.has_value()) << k.year;
    EXPECT_EQ(dt->ticks(), ticks) << k.year << '-' << k.month << '-' << k.day;

    // parts() also reports the weekday and day of year, so the expected value must carry both for
    // the equality to hold.
    auto expected = date(k.year, k.month, k.day, 13, 0, 0, 123, 456, 700);
    expected.day_of_week = k.day_of_week;
    expected.day_of_year = k.day_of_year;
    EXPECT_EQ(DateTime::from_ticks(ticks).parts(), expected) << k.year << '-' << k.month << '-' << k.day;
  }
}

// Every day from 1601 to 3000 against a plain day-by-day calendar walk: each date is one day after
// the one before, and breaking it down gives the same date back.
TEST(DateTimeTest, DayByDayWalk) {
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint64_t index = 0;
  // The weekday runs 1..7 with 1 = Sunday. weekday % 7 + 1 steps 7 back to 1, so a Saturday is
  // followed by a Sunday.
  int weekday = 2;  // 1601-01-01 was a Monday
  for (int year = 1601; year <= 3000; ++year) {
    // The Gregorian rule: 2000 and 2400 are leap years, while 1700, 1800, 1900 and 2100 are not.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    int day_of_year = 0;
    for (int month = 1; month <= 12; ++month) {
      const int days = month_days[month - 1] + (month == 2 && leap ? 1 : 0);
      for (int day = 1; day <= days; ++day, ++index, weekday = weekday % 7 + 1) {
        ++day_of_year;
        const auto dt = DateTime::from_parts(date(year, month, day));
        ASSERT_TRUE(dt.has_value());
        // index counts days from 1601-01-01, so midnight of each date must be a whole number of
        // days of ticks.
        ASSERT_EQ(dt->ticks(), index * kDay) << year << '-' << month << '-' << day;
        const auto p = dt->parts();
        ASSERT_TRUE(p.has_value());
        ASSERT_EQ(std::tie(p->year, p->month, p->day, p->day_of_week, p->day_of_year),
                  std::tie(year, month, day, weekday, day_of_year));
      }
    }
  }
}

TEST(DateTimeTest, LeapYears) {
  // 1600 was a leap year: its last day ends exactly where the count begins.
  EXPECT_EQ(ticks_of(date(1600, 12, 31, 24)), 0u);
  // 1900 was not: 29 February runs on into March.
  EXPECT_EQ(ticks_of(date(1900, 2, 29)), ticks_of(date(1900, 3, 1)));
  // In a leap year, 28 February to 1 March spans two days. In 2100 it spans one.
  EXPECT_EQ(ticks_of(date(2000, 3, 1)) - ticks_of(date(2000, 2, 28)), 2 * kDay);
  EXPECT_EQ(ticks_of(date(2024, 3, 1)) - ticks_of(date(2024, 2, 28)), 2 * kDay);
  EXPECT_EQ(ticks_of(date(2100, 3, 1)) - ticks_of(date(2100, 2, 28)), 1 * kDay);
}

TEST(DateTimeTest, FieldsCarryUpward) {
  const uint64_t new_year = ticks_of(date(2024, 1, 1));
  EXPECT_EQ(ticks_of(date(2023, 12, 31, 23, 59, 59, 999, 999, 950)), new_year);  // 950 ns rounds up to 1 us
  // 949 ns rounds down to 900 ns, the last tick before midnight, so the result is one tick before
  // the new year.
  EXPECT_EQ(ticks_of(date(2023, 12, 31, 23, 59, 59, 999, 999, 949)), new_year - 1);
  // 49 ns rounds to zero ticks, leaving exactly midnight of 31 December.
  EXPECT_EQ(ticks_of(date(2023, 12, 31, 0, 0, 0, 0, 0, 49)), new_year - kDay);
  // Minutes, seconds and days beyond their ranges carry upward. 1440 minutes is one day, 31 *
  // 86400 seconds from 1 December is 1 January, and day 32 of December is also 1 January.
  EXPECT_EQ(ticks_of(date(2023, 12, 31, 0, 1440)), new_year);
  EXPECT_EQ(ticks_of(date(2023, 12, 1, 0, 0, 31 * 86400)), new_year);
  EXPECT_EQ(ticks_of(date(2023, 12, 32)), new_year);
}

TEST(DateTimeTest, RangeLimits) {
  const auto last = DateTime::from_parts(date(29000, 12, 31, 23, 59, 59, 999, 999, 900));
  ASSERT_TRUE(last.has_value());
  auto expected = date(29000, 12, 31, 23, 59, 59, 999, 999, 900);
  expected.day_of_week = 4;  // the calendar repeats every 400 years: as 2200-12-31
  expected.day_of_year = 365;
  EXPECT_EQ(last->parts(), expected);
  // One tick past the last representable instant gives no parts, and so does the largest tick
  // value.
  EXPECT_EQ(DateTime::from_ticks(last->ticks() + 1).parts(), std::nullopt);
  EXPECT_EQ(DateTime::from_ticks(UINT64_MAX).parts(), std::nullopt);

  // Each of these is rejected. Years beyond 29000 are rejected, and so is any date before 1601.
  // Month 0 and month 13 fail rather than carry, unlike days. Hour 24 on the last day carries past
  // the end. The last tick of 1600 comes before tick 0. Minus 51 ns rounds to minus one tick.
  for (const auto& p :
       {date(29001, 1, 1), date(-29001, 1, 1), date(2000, 0, 1), date(2000, 13, 1), date(29000, 12, 31, 24),
        date(1600, 12, 31, 23, 59, 59, 999, 999, 900), date(-29000, 1, 1), date(1601, 1, 1, 0, 0, 0, 0, 0, -51)})
    EXPECT_EQ(DateTime::from_parts(p), std::nullopt) << p.year << '-' << p.month << '-' << p.day;
}

TEST(DateTimeTest, StatusAndAccessors) {
  // A default DateTime has the empty status. Like an invalid one, it has no parts, while tick 0 is
  // valid.
  EXPECT_EQ(DateTime().status(), DateTimeStatus::empty);
  EXPECT_EQ(DateTime::invalid().parts(), std::nullopt);
  EXPECT_EQ(DateTime().parts(), std::nullopt);
  EXPECT_EQ(DateTime::from_ticks(12345).ticks(), 12345u);
  EXPECT_TRUE(DateTime::from_ticks(0).is_valid());
}

TEST(DateTimeTest, Format) {
  // kFileTimePattern yields a leading space before the date.
  EXPECT_EQ(DateTime::from_ticks(DateTime::kUnixEpoch).format(kFileTimePattern), " 01/01/1970 00:00:00");
  EXPECT_EQ(DateTime::from_ticks(0).format("%Y-%m-%d %H:%M:%S %a"), "1601-01-01 00:00:00 Mon");
  // 70000 ticks is 7 ms, shown as three zero-padded millisecond digits by %s.
  EXPECT_EQ(DateTime::from_ticks(70'000).format("%H:%M:%S.%s"), "00:00:00.007");

  // 1970-01-01 (a Thursday) 00:00:00.012034500
  const DateTime t = DateTime::from_ticks(DateTime::kUnixEpoch + 120'345);
  // %s, %u and %n give milliseconds, microseconds and nanoseconds in three digits each. The # flag
  // drops their leading zeros, so 012 becomes 12.
  EXPECT_EQ(t.format("%s|%#s|%u|%#u|%n|%#n"), "012|12|034|34|500|500");
  EXPECT_EQ(t.format("%n%n"), "500\n");   // only the first is a sub-second field; strftime's %n is a newline
  EXPECT_EQ(t.format("%u %u"), "034 4");  // likewise %u, the ISO weekday
  EXPECT_EQ(t.format("%j %A %B"), "001 Thursday January");
  EXPECT_EQ(t.format(""), "");
  // The formatted text is capped at 128 characters, even when the pattern is longer.
  EXPECT_EQ(t.format(std::string(300, 'x')), std::string(128, 'x'));

  EXPECT_EQ(DateTime::invalid().format(kFileTimePattern), "Invalid DateTime");
  EXPECT_EQ(DateTime::from_ticks(UINT64_MAX).format(kFileTimePattern), "Invalid DateTime");
  // An empty DateTime formats to an empty string, while invalid or out-of-range ones give the
  // fixed "Invalid DateTime" text.
  EXPECT_EQ(DateTime().format(kFileTimePattern), "");
}

TEST(DateTimeTest, UnixTime) {
  EXPECT_EQ(DateTime::from_unix(0)->ticks(), DateTime::kUnixEpoch);
  EXPECT_EQ(DateTime::from_unix(2'147'483'647)->parts(), ([] {
              auto p = date(2038, 1, 19, 3, 14, 7);
              p.day_of_week = 3;
              p.day_of_year = 19;
              return p;
            })());
  // -11644473600 seconds is tick 0, the earliest time accepted. One second earlier is rejected.
  EXPECT_EQ(DateTime::from_unix(-11'644'473'600)->ticks(), 0u);
  EXPECT_EQ(DateTime::from_unix(-11'644'473'601), std::nullopt);
  EXPECT_EQ(DateTime::from_unix(INT64_MAX), std::nullopt);
  EXPECT_EQ(DateTime::from_unix(INT64_MIN), std::nullopt);
  // 1.5e9 ns carries one whole second into the seconds field.
  EXPECT_EQ(DateTime::from_unix(5, 1'500'000'000)->to_unix(), (UnixTime{6, 500'000'000}));
  // Nanoseconds are cut to whole ticks, so 123456789 becomes 123456700. Negative seconds keep a
  // positive nanosecond part.
  EXPECT_EQ(DateTime::from_unix(-1, 123'456'789)->to_unix(), (UnixTime{-1, 123'456'700}));
  EXPECT_EQ(DateTime::from_unix(1'700'000'000, 999'999'999)->to_unix(), (UnixTime{1'700'000'000, 999'999'900}));
  EXPECT_EQ(DateTime::invalid().to_unix(), std::nullopt);
}

}  // namespace
}  // namespace quorvan
