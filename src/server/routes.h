// Every route of the API, gathered from the resource files.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani {

std::vector<Route> all_routes();

}  // namespace korvani
