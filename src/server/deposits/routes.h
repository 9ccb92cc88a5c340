// Customer and supplier deposits: creation with held prices, refund, cancellation, deletion,
// list and detail, and the preview of what a new sale may draw on.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::deposits {

std::vector<Route> deposit_routes();

}  // namespace korvani::deposits
