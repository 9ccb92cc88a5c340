// POST /api/active-toggle: master records, money accounts and employee accounts switched on and off.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> active_toggle_routes();

}  // namespace korvani::handlers
