// The alerts every signed-in user sees: products below their minimum stock, lots near or past
// their expiry, and customers who stopped buying.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::reports {

std::vector<Route> alert_routes();

}  // namespace korvani::reports
