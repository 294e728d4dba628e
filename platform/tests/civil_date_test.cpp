/*
 * Checks civil_from_days and days_from_civil, which convert between a day count from 1970-01-01
 * and a proleptic Gregorian date. The fixed cases cover leap days, the 2100 and 2000 century
 * rules, year 0 and the year before it, and the ends of the 32-bit range. A second test walks
 * 400,000 consecutive days, and a third checks that impossible dates give nullopt.
 */
#include "platform/civil_date.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// A day count and the calendar date it must map to.
struct Case {
  std::int64_t days;
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// Day numbers as `date -d @<days*86400> +%F` gives them, and the ends of the 32-bit range.
constexpr Case cases[] = {
    {0, 1970, 1, 1},
    {-1, 1969, 12, 31},
    {59, 1970, 3, 1},
    {11016, 2000, 2, 29},
    {11017, 2000, 3, 1},
    {47540, 2100, 2, 28},
    {47541, 2100, 3, 1},
    {-719468, 0, 3, 1},
    {-719469, 0, 2, 29},
    {-719528, 0, 1, 1},
    {-719529, -1, 12, 31},
    {2932896, 9999, 12, 31},
    {2147483647, 5881580, 7, 11},
    {-2147483648, -5877641, 6, 23},
};

// Each case is checked in both directions.
TEST(CivilDate, DaysToDateAndBack) {
  for (const Case& c : cases) {
    const CivilDate date = civil_from_days(c.days);
    EXPECT_EQ(date.year, c.year) << c.days;
    EXPECT_EQ(date.month, c.month) << c.days;
    EXPECT_EQ(date.day, c.day) << c.days;
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.days;
  }
}

// Each date must be the next day of the same month, or the 1st of the next month or of next
// January. Together with the round trip, this catches skipped or repeated days.
TEST(CivilDate, EveryDayOfFourCenturiesRoundTripsInOrder) {
  CivilDate previous = civil_from_days(-200'000);
  for (std::int64_t days = -200'000 + 1; days < 200'000; ++days) {
    const CivilDate date = civil_from_days(days);
    const bool next_day = date.day == previous.day + 1 && date.month == previous.month;
    const bool next_month = date.day == 1 && (date.month == previous.month + 1 ||
                                              (date.month == 1 && date.year == previous.year + 1));
    ASSERT_TRUE(next_day || next_month) << days;
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
    previous = date;
  }
}

TEST(CivilDate, NoCalendarDateHasNoDayNumber) {
  // 2023 is not a leap year, and neither is 1900, a century not divisible by 400. April has 30
  // days, and month 0 or 13 and day 0 or 32 fall outside every month.
  const std::int64_t bad[][3] = {{2023, 2, 29}, {1900, 2, 29}, {2000, 4, 31}, {2000, 0, 1},
                                 {2000, 13, 1}, {2000, 1, 0},  {2000, 1, 32}};
  for (const auto& d : bad) EXPECT_EQ(days_from_civil(d[0], d[1], d[2]), std::nullopt) << d[0];
  // 2024-01-01 is day 19723; adding 31 days of January and 28 of February gives 19782.
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
}

}  // namespace
}  // namespace platform
