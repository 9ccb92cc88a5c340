// The routes of purchase orders.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::purchases {

std::vector<Route> purchase_create_routes();
std::vector<Route> purchase_read_routes();
std::vector<Route> purchase_update_routes();
std::vector<Route> purchase_delete_routes();
std::vector<Route> purchase_vat_routes();

// All of the above.
std::vector<Route> purchase_routes();

}  // namespace korvani::purchases
