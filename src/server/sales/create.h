// The body of sale order creation, shared by POST /api/sales and, later, quotation conversion.
#pragma once

#include <optional>
#include <string>

#include "server/sales/records.h"

namespace korvani {
struct AppState;
}
namespace korvani::json {
class Value;
}

namespace korvani::sales {

// The confirmations a client sends back with the same body.
struct SaleConfirmFlags {
  bool confirm_expired_lot = false;
  bool confirm_over_limit = false;
  std::optional<std::string> over_limit_reason;  // trimmed, none when blank
};
// Only the JSON value true confirms; a body that is not an object confirms nothing.
SaleConfirmFlags read_confirm_flags(const json::Value& body);

struct CreatedSale {
  std::string id;
  std::string order_no;
};
CreatedSale create_sale_order(const AppState& app, const std::string& user, const SaleConfirmFlags& flags,
                              const api::sales::CreateSaleOrderRequest& request);

}  // namespace korvani::sales
