/*
 * Joins the route lists of the stock document groups into one, calling each group function in a
 * fixed order.
 */
#include "server/inventory/routes.h"

namespace korvani::inventory {

std::vector<Route> inventory_routes() {
  std::vector<Route> out;
  for (auto group : {units_must_round_routes, stock_disposal_routes, stock_transfer_routes, opening_stock_routes,
                     stock_adjustment_routes, lot_edit_routes}) {
    auto more = group();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

}  // namespace korvani::inventory
