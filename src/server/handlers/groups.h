// The group lists of products, customers and suppliers, and the product groups' edits.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> group_routes();

}  // namespace korvani::handlers
