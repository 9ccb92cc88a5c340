// Receipt vouchers (money in): list, detail, creation with business lines and allocation to
// orders, and deletion that undoes them.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> receipt_routes();

}  // namespace korvani::handlers
