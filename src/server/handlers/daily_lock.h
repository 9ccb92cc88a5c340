// The daily lock's status and the life of an unlock request: filed by staff, approved or
// denied by holders of the period-lock right.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> daily_lock_routes();

}  // namespace korvani::handlers
