// The audit log as the owner and administrators read it.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> audit_log_routes();

}  // namespace korvani::handlers
