// The routes of sale orders.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::sales {

std::vector<Route> sale_create_routes();
std::vector<Route> sale_read_routes();
std::vector<Route> sale_update_routes();
std::vector<Route> sale_delete_routes();
std::vector<Route> sale_confirm_routes();
std::vector<Route> quotation_routes();
std::vector<Route> quotation_convert_routes();

// All of the above.
std::vector<Route> sale_routes();

}  // namespace korvani::sales
