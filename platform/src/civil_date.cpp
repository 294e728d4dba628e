/*
 * Converts between a signed day count, day 0 being 1970-01-01, and a Gregorian year, month and
 * day. Both directions start the year in March, so February's leap day comes last, and split time
 * into 400-year eras of equal length.
 */
#include "platform/civil_date.h"

namespace platform {
namespace {

// Days in 400 Gregorian years, the cycle after which the calendar repeats.
constexpr std::int64_t days_per_era = 146'097;
constexpr std::int64_t days_from_0000_03_01 = 719'468;

}  // namespace

CivilDate civil_from_days(std::int64_t days) {
  days += days_from_0000_03_01;
  // Rounds toward negative infinity, so a day before an era's start still gives day_of_era in
  // 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - (days_per_era - 1)) / days_per_era;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * days_per_era);
  // Example: day 0 becomes 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306,
  // month_index 10, so January 1 of 369 + 1600 + 1 = 1970.
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March .. 11 = February
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::int64_t month,
                                            std::int64_t day) {
  // Rejects impossible dates, February 29 outside leap years included, instead of rolling them
  // over.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const std::int64_t last = month == 2 && leap ? 29 : month_days[month - 1];
  if (day > last) return std::nullopt;
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t month_index = (month + 9) % 12;  // 0 = March .. 11 = February
  const std::int64_t day_of_year = (153 * month_index + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * days_per_era + day_of_era - days_from_0000_03_01;
}

}  // namespace platform
