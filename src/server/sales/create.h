// The body of sale order creation, shared by POST /api/sales and quotation conversion.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "server/sales/records.h"

namespace korvani {
struct AppState;
}
namespace korvani::json {
class Value;
}
namespace korvani::db {
class Tx;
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

// A save's answer, read from the rows of the save's own transaction before it commits: once
// the order is committed its answer needs no other connection. Given the order's id.
using OrderAnswer = std::function<std::string(db::Tx&, const std::string&)>;

struct CreatedSale {
  std::string id;
  std::string order_no;
  std::string answer;  // what `answer` built; empty without one
};
// A conversion names its quotation, which the order marks converted in its own transaction
// (Conflict when another order took it first), and never uses the customer's open deposits.
CreatedSale create_sale_order(const AppState& app, const std::string& user, const SaleConfirmFlags& flags,
                              const api::sales::CreateSaleOrderRequest& request,
                              const std::optional<std::string>& source_quotation_id = std::nullopt,
                              bool use_open_deposits = true, const OrderAnswer& answer = {});

}  // namespace korvani::sales
