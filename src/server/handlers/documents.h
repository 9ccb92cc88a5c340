// Routes that act on any kind of document: giving one another number.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> document_routes();

}  // namespace korvani::handlers
