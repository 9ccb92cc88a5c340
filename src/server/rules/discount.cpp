#include "server/rules/discount.h"

#include <algorithm>
#include <cmath>

namespace korvani::rules {

LineDiscount resolve_line_discount(std::optional<double> discount_pct, std::optional<double> discount_amount,
                                   double gross) {
  if (discount_amount && std::isfinite(*discount_amount)) {
    double amount = std::round(*discount_amount);
    // Written out rather than std::clamp, which a NaN gross would hand inverted bounds.
    double lo = std::min(gross, 0.0), hi = std::max(gross, 0.0);
    if (amount < lo) amount = lo;
    if (amount > hi) amount = hi;
    double pct = std::fabs(gross) > 1e-9 ? amount / gross * 100.0 : discount_pct.value_or(0.0);
    return {pct, amount};
  }
  double pct = discount_pct.value_or(0.0);
  return {pct, std::round(gross * pct / 100.0)};
}

}  // namespace korvani::rules
