// Payment vouchers (money out): list, detail, creation with business lines and allocation to
// orders, and deletion that undoes them.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> payment_routes();

}  // namespace korvani::handlers
