// The routes of the stock documents: write-offs, transfers, opening stocks, stocktakes, lot
// edits and whole units.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::inventory {

std::vector<Route> units_must_round_routes();
std::vector<Route> stock_disposal_routes();
std::vector<Route> stock_transfer_routes();
std::vector<Route> opening_stock_routes();
std::vector<Route> stock_adjustment_routes();
std::vector<Route> lot_edit_routes();

// All of the above.
std::vector<Route> inventory_routes();

}  // namespace korvani::inventory
