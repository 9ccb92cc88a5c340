// How a line's discount, sent as a percentage, an amount or both, becomes what the line stores.
#pragma once

#include <optional>

namespace korvani::rules {

struct LineDiscount {
  double pct = 0;
  double amount = 0;
};

// A finite amount wins: rounded to whole đồng, kept between 0 and the (already rounded)
// gross, the percentage derived from it. Otherwise the percentage as given (0 when none)
// and the amount it gives, rounded. Halves round away from zero.
LineDiscount resolve_line_discount(std::optional<double> discount_pct, std::optional<double> discount_amount,
                                   double gross);

}  // namespace korvani::rules
