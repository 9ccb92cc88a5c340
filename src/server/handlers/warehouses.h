// Warehouses: list, detail, creation, update with its stock notice, and deletion that falls
// back to taking the warehouse out of use.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> warehouse_routes();

}  // namespace korvani::handlers
