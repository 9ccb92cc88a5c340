// The cash book: the balance before a range, every receipt, payment and transfer of the range
// in date order with the balance after each, and the totals in and out, of one money account
// or of all together.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::reports {

std::vector<Route> cash_book_routes();

}  // namespace korvani::reports
