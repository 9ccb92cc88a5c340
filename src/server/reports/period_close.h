// Month closing: the list of closed months, closing (the lock row, the monthly cost rewrite and
// the month-end snapshot whose costs anchor every later replay) and reopening.
#pragma once

#include <cstdint>
#include <vector>

#include "server/router.h"

namespace korvani::reports {

// [start, end) of a business month at UTC+07:00 in Unix seconds; month 12 ends at January of
// the next year. BadRequest "Năm/tháng không hợp lệ" when the month is not 1..12 or its dates
// cannot be formed.
struct ClosingSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
ClosingSpan closing_span(std::int32_t year, std::int32_t month);

std::vector<Route> period_lock_routes();

}  // namespace korvani::reports
