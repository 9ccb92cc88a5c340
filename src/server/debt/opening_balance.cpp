#include "server/debt/opening_balance.h"

#include <limits>

#include "server/error.h"
#include "server/time.h"

namespace korvani::debt {

std::optional<std::int64_t> validate_opening_balance_date(std::optional<std::int64_t> value, std::int64_t now) {
  if (!value || *value <= 0) return std::nullopt;
  const std::int64_t today = business_day_start(now);
  std::int64_t limit = 0;
  if (__builtin_add_overflow(today, kSecondsPerDay, &limit)) limit = std::numeric_limits<std::int64_t>::max();
  if (*value >= limit) throw AppError::bad_request("Ngày xác nhận công nợ đầu kỳ không được ở tương lai");
  return value;
}

}  // namespace korvani::debt
