// Products with their units, deletion with its fall-back to deactivation, and the suggested
// sale price.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> product_routes();

}  // namespace korvani::handlers
