// When two amounts of a sale order are the same amount.
#pragma once

namespace korvani::sales {

// Amounts of a sale order this close to each other count as equal.
inline constexpr double kMoneyTolerance = 0.01;

}  // namespace korvani::sales
