// The debt reports: one party's statement (customer or supplier) and every party's debt summary.
// Statements and summaries compose the same debt expressions, so their balances agree.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::debt {

std::vector<Route> debt_report_routes();

}  // namespace korvani::debt
