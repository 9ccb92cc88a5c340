// What each salesperson sold and earned over a date range: revenue, orders counted, the
// configured mode's commission, the KPI tier commission month by month, and the payout.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvani::db {
class Pool;
}
namespace korvani::json {
class Value;
}

namespace korvani::commissions {

// The percentage setting for employees without a valid tier: trimmed, every "," read as ".",
// the whole text a finite number above 0, else 0.
double parse_revenue_pct(std::string_view text);

// One object per employee with orders or commissions in [from, to] (both inclusive, on the
// order date), orders without an employee gathered under a null employee_id. Reads only; any
// failed read throws, so nothing partial is returned.
std::vector<json::Value> compute_commissions(db::Pool& pool, std::int64_t from, std::int64_t to);

}  // namespace korvani::commissions
