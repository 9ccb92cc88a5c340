// The rights matrix and the roles.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> permission_routes();

}  // namespace korvani::handlers
