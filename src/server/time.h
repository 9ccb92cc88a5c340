// Time as the system keeps it: Unix seconds, and business days and months at UTC+07:00.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvani {

// Business days and months are taken at this fixed offset, whatever the machine's zone.
inline constexpr std::int64_t kBusinessOffsetSeconds = 7 * 3600;
inline constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t unix_now();

struct CivilDate {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// The calendar date of a Unix time read in UTC; nothing outside years -32767..32767,
// the range that dates are accepted in.
std::optional<CivilDate> utc_date(std::int64_t unix_seconds);

// The calendar date of the business day a time belongs to (the time read at UTC+07:00).
std::optional<CivilDate> business_date(std::int64_t unix_seconds);

// 00:00 at UTC+07:00 of the business day of `unix_seconds`, floor division also before 1970.
// Saturates at the ends of the 64-bit range instead of wrapping.
std::int64_t business_day_start(std::int64_t unix_seconds);

// Seconds since 00:00 of the business day (0..86399).
std::int64_t business_seconds_of_day(std::int64_t unix_seconds);

// Days from 1970-01-01 to a proleptic Gregorian date (negative before); month 1..12.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// "dd/mm/yyyy".
std::string format_day_month_year(const CivilDate& date);

// "HH:MM:SS dd/mm/yyyy" at UTC+07:00; empty outside the accepted range of dates.
std::string format_local_datetime(std::int64_t unix_seconds);
// The calendar year and month (1..12) of an instant read at UTC+07:00; nothing outside the
// accepted range of dates.
struct YearMonth {
  int year = 1970;
  unsigned month = 1;
};
std::optional<YearMonth> local_year_month(std::int64_t unix_seconds);

// First and last second (00:00:00 on day 1 up to a second before the next month) of a month
// at UTC+07:00; December rolls over into the next year. An invalid year or month gives (0, -1).
struct MonthBounds {
  std::int64_t start = 0;
  std::int64_t end = -1;
};
MonthBounds month_bounds(std::int64_t year, std::int64_t month);

}  // namespace korvani
