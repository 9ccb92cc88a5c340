// Internal money transfers between the business's own accounts: creation, list, detail,
// edit and deletion, each under the month and daily locks and the negative-cash guard.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> internal_transfer_routes();

}  // namespace korvani::handlers
