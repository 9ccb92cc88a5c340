// The routes of sale returns and purchase returns.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::returns {

std::vector<Route> return_read_routes();
std::vector<Route> return_write_routes();

// All of the above.
std::vector<Route> return_routes();

}  // namespace korvani::returns
