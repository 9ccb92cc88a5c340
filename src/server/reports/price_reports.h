// Purchase order lines with their prices, and the history of sale and purchase prices.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::reports {

std::vector<Route> price_report_routes();

}  // namespace korvani::reports
