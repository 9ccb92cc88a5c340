// The administrators' tools: the export download, the manual backup and the backup
// configuration with its extra folder.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> admin_tool_routes();

}  // namespace korvani::handlers
