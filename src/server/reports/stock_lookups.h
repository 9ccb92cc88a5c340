// The two stock look-ups used while document lines are entered: the lots of a product in a
// warehouse, and what a warehouse holds.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::reports {

std::vector<Route> stock_lookup_routes();

}  // namespace korvani::reports
