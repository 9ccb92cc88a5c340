// Sales by staff and by product group: the ranking by net revenue, revenue per account, the
// product groups, monthly targets against results, and the orders as a CSV file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace korvani::reports {

// The business month (at UTC+07:00) that a time falls in.
struct YearMonth {
  std::int32_t year = 1970;
  std::int32_t month = 1;
};
YearMonth business_month_of(std::int64_t unix_seconds);

// First and last second of a business month. A month that names no date widens the range: its
// start is then 0 and its end the largest time (so month 0 covers all before January, month 13
// all time).
struct MonthRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
MonthRange business_month_range(std::int32_t year, std::int32_t month);

// A CSV text field: quoted (inner quotes doubled) when it holds a comma, a quote, a line feed
// or a carriage return; a value that a spreadsheet would run as a formula gets a leading
// apostrophe first.
std::string csv_text(std::string_view value);
// A whole amount, halves to even, the sign kept on a negative that rounds to zero ("-0").
std::string csv_amount(double value);

std::vector<Route> staff_report_routes();

}  // namespace korvani::reports
