// Day numbers of the proleptic Gregorian calendar: days since 1970-01-01 to year, month and day and
// back. Pure functions; safe from any thread. The count goes in 400-year eras of 146097 days with
// the year starting on 1 March, so that the leap day ends it; 64-bit throughout, so every 32-bit
// day number (and far more) is exact.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct CivilDate {
  std::int64_t year;  // astronomical: year 0 is 1 BC
  unsigned month;     // 1..12
  unsigned day;       // 1..31
};

// The date `days` after 1970-01-01 (before it when negative). Exact for |days| below 2^61.
CivilDate civil_from_days(std::int64_t days);

// Days since 1970-01-01 of year-month-day; nullopt when the month or the day does not exist in that
// year. The year is the caller's to bound (exact for |year| below 2^50).
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month,
                                            std::int64_t day);

}  // namespace platform
