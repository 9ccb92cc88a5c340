/*
 * Converts between Unix seconds and calendar dates, in UTC or in business time, which is UTC
 * shifted by kBusinessOffsetSeconds. Going to a date, the offset is added before splitting into
 * days; going back to an instant, it is subtracted after the day is fixed. Divisions that may meet
 * negative values round down, so instants before 1970 fall on the right day. Out-of-range input
 * gives an empty result or a clamped one, depending on the function.
 */
#include "server/time.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace korvani {
namespace {

constexpr int kMinYear = -32767;
constexpr int kMaxYear = 32767;

// C++ division truncates toward zero, which would put one second before 1970 on day 0; rounding
// down puts it on day -1, 1969-12-31. The divisor must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and 146097
  // days make one 400-year era. For 1970-01-01 this gives era 4, year-of-era 369 and day-of-year
  // 306, hence month index 10, January, which belongs to the next civil year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

std::int64_t saturate(__int128 v) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<CivilDate> utc_date(std::int64_t unix_seconds) {
  // Years of ±32767 lie within ±12.7 million days; the coarse bound keeps the year inside int.
  std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  if (days < -13'000'000 || days > 13'000'000) return std::nullopt;
  auto date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return std::nullopt;
  return date;
}

std::optional<CivilDate> business_date(std::int64_t unix_seconds) {
  // Tested before the addition, because signed overflow is undefined.
  if (unix_seconds > std::numeric_limits<std::int64_t>::max() - kBusinessOffsetSeconds) return std::nullopt;
  return utc_date(unix_seconds + kBusinessOffsetSeconds);
}

std::int64_t business_day_start(std::int64_t unix_seconds) {
  // The 128-bit sum cannot overflow, so even the extreme int64 values have a day start; only the
  // final result is clamped.
  __int128 local = static_cast<__int128>(unix_seconds) + kBusinessOffsetSeconds;
  __int128 day = local / kSecondsPerDay;
  if (local % kSecondsPerDay != 0 && local < 0) --day;
  return saturate(day * kSecondsPerDay - kBusinessOffsetSeconds);
}

std::int64_t business_seconds_of_day(std::int64_t unix_seconds) {
  __int128 local = static_cast<__int128>(unix_seconds) + kBusinessOffsetSeconds;
  auto r = static_cast<std::int64_t>(local % kSecondsPerDay);
  // The remainder takes the sign of the dividend, so a local time of -1 is moved to the last
  // second of the day before.
  return r < 0 ? r + kSecondsPerDay : r;
}

std::string format_day_month_year(const CivilDate& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", date.day, date.month, date.year);
  return buf;
}

std::string format_local_datetime(std::int64_t unix_seconds) {
  const auto date = business_date(unix_seconds);
  // An instant outside the supported years gives an empty string.
  if (!date) return {};
  const auto secs = business_seconds_of_day(unix_seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld ", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf + format_day_month_year(*date);
}

}  // namespace korvani

namespace korvani {

// The inverse of civil_from_days: 1970-01-01 becomes March-based year 1969 with day-of-year 306,
// and the total comes to 0. Month and day are not validated, so callers pass a real date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t m = month, d = day;
  const std::int64_t y = year - (m <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace korvani

namespace korvani {

std::optional<YearMonth> local_year_month(std::int64_t unix_seconds) {
  auto date = business_date(unix_seconds);
  if (!date) return std::nullopt;
  return YearMonth{date->year, date->month};
}

MonthBounds month_bounds(std::int64_t year, std::int64_t month) {
  // Rejected input returns a value-initialised MonthBounds rather than an error.
  if (month < 1 || month > 12 || year < kMinYear || year > kMaxYear) return {};
  const std::int64_t next_year = month == 12 ? year + 1 : year;
  const auto next_month = static_cast<unsigned>(month == 12 ? 1 : month + 1);
  const std::int64_t start = days_from_civil(year, static_cast<unsigned>(month), 1) * kSecondsPerDay - kBusinessOffsetSeconds;
  const std::int64_t next = days_from_civil(next_year, next_month, 1) * kSecondsPerDay - kBusinessOffsetSeconds;
  // The end is inclusive, one second before the next month begins in business time; December takes
  // that start from January of the following year.
  return {start, next - 1};
}

}  // namespace korvani
