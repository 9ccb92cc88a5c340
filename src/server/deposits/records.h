// Request, query and answer records of deposits. Field order is the order of the positional
// (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::deposits {

// Filters and paging of a list request. Each member is optional, so a parameter left out can be
// told apart from one holding 0 or an empty string; no default is set here, which leaves that
// choice to the code that reads the query.
struct DepositListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> direction;
  std::optional<std::string> entity_id;
  std::optional<std::string> status;
  // Has to stay below the members: the initializer of a static member can name only what the class
  // has declared above it. A new member needs an entry here as well, since declaring it does not
  // add it to the list.
  static constexpr auto fields = json::fields(
      "DepositListQuery", json::opt("page", &DepositListQuery::page), json::opt("limit", &DepositListQuery::limit),
      json::opt("direction", &DepositListQuery::direction), json::opt("entity_id", &DepositListQuery::entity_id),
      json::opt("status", &DepositListQuery::status));
};

// Holds only the date, because the customer comes in the path of the preview route, as
// :customer_id.
struct DepositPreviewQuery {
  std::optional<std::int64_t> order_date;
  static constexpr auto fields =
      json::fields("DepositPreviewQuery", json::opt("order_date", &DepositPreviewQuery::order_date));
};

// One product held by a deposit; the handler reads the element's `unit` by itself.
struct CreateDepositItemRequest {
  std::string product_id;
  // The 0 initializers keep both numbers from being indeterminate in an item that is
  // default-initialized and not yet filled.
  double quantity = 0;
  double unit_price = 0;
  static constexpr auto fields =
      json::fields("CreateDepositItemRequest", json::req("product_id", &CreateDepositItemRequest::product_id),
                   json::req("quantity", &CreateDepositItemRequest::quantity).quantity(),
                   json::req("unit_price", &CreateDepositItemRequest::unit_price).money());
};

// The handler also reads confirm_negative_balance, price_hold_until and price_hold_days.
struct CreateDepositRequest {
  // The date and the direction may be missing here, but DepositRecord holds both as plain values
  // and cannot show them as absent, so they must be settled before an answer is built.
  std::optional<std::int64_t> deposit_date;
  std::optional<std::string> direction;
  std::string entity_id;
  std::optional<std::string> account_id;
  std::optional<double> paid_amount;
  std::vector<CreateDepositItemRequest> items;
  std::optional<std::string> note;
  static constexpr auto fields =
      json::fields("CreateDepositRequest", json::opt("deposit_date", &CreateDepositRequest::deposit_date),
                   json::opt("direction", &CreateDepositRequest::direction),
                   json::req("entity_id", &CreateDepositRequest::entity_id),
                   json::opt("account_id", &CreateDepositRequest::account_id),
                   json::opt("paid_amount", &CreateDepositRequest::paid_amount).money(),
                   json::req("items", &CreateDepositRequest::items), json::opt("note", &CreateDepositRequest::note));
};

struct DepositItemRecord {
  std::string id;
  std::string deposit_id;
  std::string product_id;
  std::optional<std::string> product_name;
  double quantity = 0;
  double unit_price = 0;
  // Carried as a value of its own: nothing in this struct derives it from quantity and unit_price,
  // so code that fills the record sets all three.
  double amount = 0;
  static constexpr auto fields = json::fields(
      "DepositItemRecord", json::out("id", &DepositItemRecord::id),
      json::out("deposit_id", &DepositItemRecord::deposit_id), json::out("product_id", &DepositItemRecord::product_id),
      json::out("product_name", &DepositItemRecord::product_name), json::out("quantity", &DepositItemRecord::quantity),
      json::out("unit_price", &DepositItemRecord::unit_price), json::out("amount", &DepositItemRecord::amount));
};

struct DepositRecord {
  std::string id;
  std::string deposit_no;
  // Deletion checks the period and daily locks against this date, not against created_at.
  std::int64_t deposit_date = 0;
  std::string direction;
  std::string entity_id;
  std::optional<std::string> entity_name;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  double total_value = 0;
  double paid_amount = 0;
  double used_amount = 0;
  // Not computed here from the sums above; whoever fills the record must supply it.
  double remaining = 0;
  // Deletion compares this text literally: "completed" is refused before orders are looked up, and
  // "refunded" is refused even when no refund voucher is found.
  std::string status;
  std::optional<std::string> note;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
  // An empty optional says the items were not supplied, whereas an empty vector would read as a
  // deposit without products.
  std::optional<std::vector<DepositItemRecord>> items;  // absent in list rows
  // Listed last, at position 17 counting from 0, right after items at 16; a field inserted earlier
  // would shift both.
  std::optional<std::int64_t> price_hold_until;
  static constexpr auto fields = json::fields(
      "DepositRecord", json::out("id", &DepositRecord::id), json::out("deposit_no", &DepositRecord::deposit_no),
      json::out("deposit_date", &DepositRecord::deposit_date), json::out("direction", &DepositRecord::direction),
      json::out("entity_id", &DepositRecord::entity_id), json::out("entity_name", &DepositRecord::entity_name),
      json::out("account_id", &DepositRecord::account_id), json::out("account_name", &DepositRecord::account_name),
      json::out("total_value", &DepositRecord::total_value), json::out("paid_amount", &DepositRecord::paid_amount),
      json::out("used_amount", &DepositRecord::used_amount), json::out("remaining", &DepositRecord::remaining),
      json::out("status", &DepositRecord::status), json::out("note", &DepositRecord::note),
      json::out("created_by", &DepositRecord::created_by), json::out("created_at", &DepositRecord::created_at),
      json::out("items", &DepositRecord::items), json::out("price_hold_until", &DepositRecord::price_hold_until));
};

}  // namespace korvani::api::deposits
