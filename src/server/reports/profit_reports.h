// Profit and loss of a period, profit by order and the sale lines with their profit.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::reports {

std::vector<Route> profit_report_routes();

}  // namespace korvani::reports
