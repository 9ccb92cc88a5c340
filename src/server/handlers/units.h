// The units catalogue: the names offered when products are given their units.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> unit_routes();

}  // namespace korvani::handlers
