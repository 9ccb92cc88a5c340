/*
 * Builds the table that binds each method and path pattern to its deposit handler. Parameter names
 * are part of the contract: delete_deposit reads "id", so its pattern must keep :id.
 */
#include "server/deposits/routes.h"

#include "server/deposits/operations.h"

namespace korvani::deposits {

std::vector<Route> deposit_routes() {
  return {
      {"GET", "/api/deposits", list_deposits},
      {"POST", "/api/deposits", create_deposit},
      {"GET", "/api/deposits/:id", get_deposit},
      {"DELETE", "/api/deposits/:id", delete_deposit},
      {"POST", "/api/deposits/:id/refund", refund_deposit},
      {"POST", "/api/deposits/:id/cancel", cancel_deposit},
      {"GET", "/api/sales/deposit-preview/:customer_id", preview_sale_deposits},
  };
}

}  // namespace korvani::deposits
