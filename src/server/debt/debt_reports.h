// The debt reports: one party's statement (customer or supplier) and every party's debt summary.
// Statements and summaries compose the same debt expressions, so their balances agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace korvani::debt {

std::vector<Route> debt_report_routes();

// The one statement of each summary: every party's opening balance before $1 and its movements
// from $1 to $2 (both inclusive), ordered by name. `where` is empty or a WHERE clause over the
// alias c (customers) or s (suppliers) whose values are bound from $3 on.
std::string customer_debt_summary_sql(std::string_view where);
std::string supplier_debt_summary_sql(std::string_view where);

}  // namespace korvani::debt
