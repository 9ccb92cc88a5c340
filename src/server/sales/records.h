// Request, query and answer records of sale orders. Field order is the order of the positional
// (array) form of the request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::sales {

// One line of an order as the caller sends it, shared by a create and by the `items` of an edit,
// so a change here alters both bodies.
struct CreateSaleItemRequest {
  std::string product_id;
  std::string unit;
  double quantity = 0;
  double unit_price = 0;
  // Left out and 0 stay distinct here, while the stored row (SaleOrderItemRow) has plain numbers
  // for the same three values.
  std::optional<double> discount_pct;
  std::optional<double> discount_amount;
  std::optional<double> vat_pct;
  std::optional<std::string> lot_serial;
  std::optional<std::string> note;
  std::optional<std::int32_t> sort_order;
  // A line without its own warehouse takes the order's: with K1 on the order, a line naming K2
  // stays on K2 and a line naming none goes to K1.
  std::optional<std::string> warehouse_id;
  static constexpr auto fields = json::fields(
      "CreateSaleItemRequest", json::req("product_id", &CreateSaleItemRequest::product_id).key_text(),
      json::req("unit", &CreateSaleItemRequest::unit).key_text(),
      json::req("quantity", &CreateSaleItemRequest::quantity).quantity(),
      json::req("unit_price", &CreateSaleItemRequest::unit_price).money(),
      json::opt("discount_pct", &CreateSaleItemRequest::discount_pct).percent(),
      json::opt("discount_amount", &CreateSaleItemRequest::discount_amount).money(),
      json::opt("vat_pct", &CreateSaleItemRequest::vat_pct).percent(),
      json::opt("lot_serial", &CreateSaleItemRequest::lot_serial).key_text(),
      json::opt("note", &CreateSaleItemRequest::note), json::opt("sort_order", &CreateSaleItemRequest::sort_order),
      json::opt("warehouse_id", &CreateSaleItemRequest::warehouse_id).key_text());
};

// A labelled fee. Its amount adds to the order total but not to revenue, which is only subtotal
// less discounts.
struct CreateSaleFeeRequest {
  std::string label;
  double amount = 0;
  static constexpr auto fields =
      json::fields("CreateSaleFeeRequest", json::req("label", &CreateSaleFeeRequest::label),
                   json::req("amount", &CreateSaleFeeRequest::amount).money());
};

// Only the customer and the lines are required; everything else may be left out.
struct CreateSaleOrderRequest {
  std::optional<std::int64_t> order_date;
  std::string customer_id;
  std::optional<std::string> employee_id;
  std::optional<std::string> warehouse_id;
  std::vector<CreateSaleItemRequest> items;
  std::optional<std::string> note;
  std::optional<double> paid;
  std::optional<std::string> payment_account_id;
  std::optional<std::string> deposit_id;
  std::optional<double> deposit_amount;
  // Three fixed fee slots, separate from the labelled `fees`. An edit has no fields for them: it
  // keeps the stored values and adds their sum to the new total.
  std::optional<double> extra_fee_1;
  std::optional<double> extra_fee_2;
  std::optional<double> extra_fee_3;
  std::optional<std::vector<CreateSaleFeeRequest>> fees;
  static constexpr auto fields = json::fields(
      "CreateSaleOrderRequest", json::opt("order_date", &CreateSaleOrderRequest::order_date),
      json::req("customer_id", &CreateSaleOrderRequest::customer_id).key_text(),
      json::opt("employee_id", &CreateSaleOrderRequest::employee_id).key_text(),
      json::opt("warehouse_id", &CreateSaleOrderRequest::warehouse_id).key_text(),
      json::req("items", &CreateSaleOrderRequest::items), json::opt("note", &CreateSaleOrderRequest::note),
      json::opt("paid", &CreateSaleOrderRequest::paid).money(),
      json::opt("payment_account_id", &CreateSaleOrderRequest::payment_account_id).key_text(),
      json::opt("deposit_id", &CreateSaleOrderRequest::deposit_id),
      json::opt("deposit_amount", &CreateSaleOrderRequest::deposit_amount).money(),
      json::opt("extra_fee_1", &CreateSaleOrderRequest::extra_fee_1).money(),
      json::opt("extra_fee_2", &CreateSaleOrderRequest::extra_fee_2).money(),
      json::opt("extra_fee_3", &CreateSaleOrderRequest::extra_fee_3).money(),
      json::opt_def("fees", &CreateSaleOrderRequest::fees));
};

// An edit: every field optional; `items` present rewrites the lines.
struct UpdateSaleOrderRequest {
  // Left out, the stored date stays. A different date moves the order in its ledgers: the period
  // and daily locks are checked for both dates, the order's stock positions are replayed, and its
  // commissions and price history follow.
  std::optional<std::int64_t> order_date;
  // Blank text counts as left out. A real change is refused once receipts, allocations, deposits
  // or paid money are attached to the order.
  std::optional<std::string> customer_id;
  // Three cases: left out keeps the stored salesperson, blank clears it, and any other value must
  // be an existing user.
  std::optional<std::string> employee_id;
  // Read only when `items` is present; a header-only edit keeps the stored warehouse whatever is
  // sent here.
  std::optional<std::string> warehouse_id;
  // Presence alone selects the rewrite, so an empty list is not the same as leaving the field out.
  std::optional<std::vector<CreateSaleItemRequest>> items;
  // Written through COALESCE, so leaving it out keeps the stored note; an empty string is a value
  // and replaces it.
  std::optional<std::string> note;
  // Without `items`, leaving this out keeps the fees and the total untouched. When present, the
  // total is worked out again, and the edit is refused if it falls below the money already
  // received.
  std::optional<std::vector<CreateSaleFeeRequest>> fees;
  // The sum received in all, not an addition, compared with the total after lines and fees are
  // rewritten. With total 1000 and 300 already paid, sending 500 writes one receipt of 200 and
  // leaves 500 remaining, status 'partial'. Sending more than the total is refused.
  std::optional<double> paid;
  // Used only when `paid` leads to an extra receipt; otherwise it has no effect.
  std::optional<std::string> payment_account_id;
  // The expected stamp and the confirm flags travel in the same body but are not listed here:
  // put_sale_order reads them separately.
  static constexpr auto fields = json::fields(
      "UpdateSaleOrderRequest", json::opt_def("order_date", &UpdateSaleOrderRequest::order_date),
      json::opt_def("customer_id", &UpdateSaleOrderRequest::customer_id).key_text(),
      json::opt_def("employee_id", &UpdateSaleOrderRequest::employee_id).key_text(),
      json::opt_def("warehouse_id", &UpdateSaleOrderRequest::warehouse_id).key_text(),
      json::opt_def("items", &UpdateSaleOrderRequest::items), json::opt_def("note", &UpdateSaleOrderRequest::note),
      json::opt_def("fees", &UpdateSaleOrderRequest::fees),
      json::opt_def("paid", &UpdateSaleOrderRequest::paid).money(),
      json::opt_def("payment_account_id", &UpdateSaleOrderRequest::payment_account_id).key_text());
};

// No field carries a qualifier such as .money() or .key_text(), so limits on the page size or on
// sort_by are a matter for the code that reads the query.
struct SaleOrderListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> customer_id;
  std::optional<std::string> employee_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> status;
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "SaleOrderListQuery", json::opt("page", &SaleOrderListQuery::page),
      json::opt("limit", &SaleOrderListQuery::limit), json::opt("search", &SaleOrderListQuery::search),
      json::opt("customer_id", &SaleOrderListQuery::customer_id),
      json::opt("employee_id", &SaleOrderListQuery::employee_id),
      json::opt("warehouse_id", &SaleOrderListQuery::warehouse_id), json::opt("status", &SaleOrderListQuery::status),
      json::opt("from_date", &SaleOrderListQuery::from_date), json::opt("to_date", &SaleOrderListQuery::to_date),
      json::opt("sort_by", &SaleOrderListQuery::sort_by), json::opt("sort_dir", &SaleOrderListQuery::sort_dir));
};

// A stored line as answers show it, with json::out fields only; requests use
// CreateSaleItemRequest.
struct SaleOrderItemRow {
  std::string id;
  std::string sale_order_id;
  std::string product_id;
  std::optional<std::string> product_name;
  std::optional<std::string> product_code;
  std::string unit;
  double quantity = 0;
  double unit_price = 0;
  double discount_pct = 0;
  double discount_amount = 0;
  double vat_pct = 0;
  double vat_amount = 0;
  double line_total = 0;
  // A plain number that cannot be null itself, so hiding costs from a caller without finance
  // rights has to happen on the JSON value, not in this record.
  double cost_price = 0;
  std::optional<std::string> lot_serial;
  std::optional<std::string> note;
  std::int32_t sort_order = 0;
  // Optional, unlike the order's warehouse_id; an edit therefore passes the order's warehouse
  // along whenever it collects the stock keys of stored lines.
  std::optional<std::string> warehouse_id;
  std::optional<std::string> warehouse_name;
  static constexpr auto fields = json::fields(
      "SaleOrderItemRow", json::out("id", &SaleOrderItemRow::id),
      json::out("sale_order_id", &SaleOrderItemRow::sale_order_id),
      json::out("product_id", &SaleOrderItemRow::product_id),
      json::out("product_name", &SaleOrderItemRow::product_name),
      json::out("product_code", &SaleOrderItemRow::product_code), json::out("unit", &SaleOrderItemRow::unit),
      json::out("quantity", &SaleOrderItemRow::quantity), json::out("unit_price", &SaleOrderItemRow::unit_price),
      json::out("discount_pct", &SaleOrderItemRow::discount_pct),
      json::out("discount_amount", &SaleOrderItemRow::discount_amount),
      json::out("vat_pct", &SaleOrderItemRow::vat_pct), json::out("vat_amount", &SaleOrderItemRow::vat_amount),
      json::out("line_total", &SaleOrderItemRow::line_total), json::out("cost_price", &SaleOrderItemRow::cost_price),
      json::out("lot_serial", &SaleOrderItemRow::lot_serial), json::out("note", &SaleOrderItemRow::note),
      json::out("sort_order", &SaleOrderItemRow::sort_order),
      json::out("warehouse_id", &SaleOrderItemRow::warehouse_id),
      json::out("warehouse_name", &SaleOrderItemRow::warehouse_name));
};

struct SaleFeeRecord {
  std::string id;
  std::string sale_order_id;
  std::string label;
  double amount = 0;
  static constexpr auto fields =
      json::fields("SaleFeeRecord", json::out("id", &SaleFeeRecord::id),
                   json::out("sale_order_id", &SaleFeeRecord::sale_order_id),
                   json::out("label", &SaleFeeRecord::label), json::out("amount", &SaleFeeRecord::amount));
};

// Filled from one row of kSaleOrderSelect by column position, so a new column needs the SELECT and
// read_sale_order_row changed together. multi_warehouse is no member: sale_order_to_json adds it.
struct SaleOrderRecord {
  std::string id;
  std::string order_no;
  std::int64_t order_date = 0;
  std::string customer_id;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_code;
  std::optional<std::string> employee_id;
  std::optional<std::string> employee_name;
  std::string warehouse_id;
  std::optional<std::string> warehouse_name;
  // An edit derives these in a chain. Subtotal 1000 less discount 100 gives revenue 900; VAT 90,
  // labelled fees 50 and fee slots 10 make the total 1050; with 300 paid, 750 remains. The
  // remaining amount is never written below 0 by a line rewrite.
  double subtotal = 0;
  double discount_total = 0;
  double revenue = 0;
  double vat_total = 0;
  double total = 0;
  double paid = 0;
  double remaining = 0;
  // An edit derives it from the money: nothing paid is 'pending', even on a total of 0; otherwise
  // 'partial' while something remains, else 'paid'.
  std::string status;
  std::optional<std::string> note;
  std::optional<std::string> created_by;
  std::optional<std::string> updated_by;
  std::int64_t created_at = 0;
  // Also the edit stamp: a caller may send the value it saw, and a mismatch is refused as a
  // conflict. Each edit writes the later of now and the stored value plus 1, so a second edit
  // within second 1000 stores 1001.
  std::int64_t updated_at = 0;
  std::optional<std::string> deposit_id;
  double deposit_applied = 0;
  double extra_fee_1 = 0;
  double extra_fee_2 = 0;
  double extra_fee_3 = 0;
  // Once set, every edit of the order is refused, header-only ones included.
  std::optional<std::int64_t> warehouse_confirmed_at;
  std::optional<std::string> warehouse_confirmed_by;
  std::optional<std::string> warehouse_confirmed_by_name;
  double other_fees = 0;
  // Null means not loaded, which differs from an empty list; the answer of a create or an edit
  // fills the lines and leaves `fees` null.
  std::optional<std::vector<SaleOrderItemRow>> items;
  std::optional<std::vector<SaleFeeRecord>> fees;
  static constexpr auto fields = json::fields(
      "SaleOrderRecord", json::out("id", &SaleOrderRecord::id), json::out("order_no", &SaleOrderRecord::order_no),
      json::out("order_date", &SaleOrderRecord::order_date), json::out("customer_id", &SaleOrderRecord::customer_id),
      json::out("customer_name", &SaleOrderRecord::customer_name),
      json::out("customer_code", &SaleOrderRecord::customer_code),
      json::out("employee_id", &SaleOrderRecord::employee_id),
      json::out("employee_name", &SaleOrderRecord::employee_name),
      json::out("warehouse_id", &SaleOrderRecord::warehouse_id),
      json::out("warehouse_name", &SaleOrderRecord::warehouse_name),
      json::out("subtotal", &SaleOrderRecord::subtotal),
      json::out("discount_total", &SaleOrderRecord::discount_total), json::out("revenue", &SaleOrderRecord::revenue),
      json::out("vat_total", &SaleOrderRecord::vat_total), json::out("total", &SaleOrderRecord::total),
      json::out("paid", &SaleOrderRecord::paid), json::out("remaining", &SaleOrderRecord::remaining),
      json::out("status", &SaleOrderRecord::status), json::out("note", &SaleOrderRecord::note),
      json::out("created_by", &SaleOrderRecord::created_by), json::out("updated_by", &SaleOrderRecord::updated_by),
      json::out("created_at", &SaleOrderRecord::created_at), json::out("updated_at", &SaleOrderRecord::updated_at),
      json::out("deposit_id", &SaleOrderRecord::deposit_id),
      json::out("deposit_applied", &SaleOrderRecord::deposit_applied),
      json::out("extra_fee_1", &SaleOrderRecord::extra_fee_1), json::out("extra_fee_2", &SaleOrderRecord::extra_fee_2),
      json::out("extra_fee_3", &SaleOrderRecord::extra_fee_3),
      json::out("warehouse_confirmed_at", &SaleOrderRecord::warehouse_confirmed_at),
      json::out("warehouse_confirmed_by", &SaleOrderRecord::warehouse_confirmed_by),
      json::out("warehouse_confirmed_by_name", &SaleOrderRecord::warehouse_confirmed_by_name),
      json::out("other_fees", &SaleOrderRecord::other_fees), json::out("items", &SaleOrderRecord::items),
      json::out("fees", &SaleOrderRecord::fees));
};

}  // namespace korvani::api::sales
