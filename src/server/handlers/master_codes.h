// The rename-code routes of the coded master records.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> master_code_routes();

}  // namespace korvani::handlers
