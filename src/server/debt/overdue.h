// How much of a customer's debt is past its payment term.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvani::db {
class Executor;
}

namespace korvani::debt {

struct OverdueSummary {
  double amount = 0;        // never more than the customer's positive current debt
  std::int64_t orders = 0;  // late orders, not reduced by the cap
  std::int64_t days = 0;    // whole days the oldest one is late
  friend bool operator==(const OverdueSummary&, const OverdueSummary&) = default;
};

// An order is late when its remaining amount is above 0.01 and its order date plus the
// customer's credit days (30 when 0 or unset) lies strictly before `now`. A database failure
// is thrown.
OverdueSummary customer_overdue_summary(db::Executor& db, std::string_view customer_id, std::int64_t now);

}  // namespace korvani::debt
