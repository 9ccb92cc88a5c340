// The figures of the start page: today's and this month's revenue, today's orders, what
// customers owe and, for callers who see finance, what is owed to suppliers, the money on hand
// and the stock value; the month's best customers and products and the last seven days.
#pragma once

#include <cstdint>
#include <vector>

#include "server/router.h"

namespace korvani::reports {

// 00:00:00 and 23:59:59 at UTC+07:00 of the business day that `day_start` opens.
struct DayBounds {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
DayBounds day_bounds(std::int64_t day_start);

std::vector<Route> dashboard_routes();

}  // namespace korvani::reports
