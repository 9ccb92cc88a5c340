// Request, query and answer records of purchase orders. Field order is the order of the
// positional (array) form of the request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::purchases {

// One order line as the client sends it, shared by the create body and by `items` of an edit, so a
// field added here changes both. It has no field for net or VAT amounts; those come out of
// prepare_purchase_lines.
struct CreatePurchaseItemRequest {
  std::string product_id;
  std::string unit;
  double quantity = 0;
  double unit_price = 0;
  std::optional<double> discount_pct;
  std::optional<double> discount_amount;
  std::optional<double> vat_pct;
  std::optional<std::string> lot_serial;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> note;
  std::optional<std::int64_t> sort_order;
  // Missing, or blank after trimming, the line falls back to the order's warehouse. With header
  // W1, a line without one goes into W1 and a line naming W2 into W2, so one order can fill
  // several warehouses.
  std::optional<std::string> warehouse_id;
  // Each entry pairs a JSON key with its member. Since the array form goes by position, a new
  // field belongs at the end, in the struct and here alike; put in the middle it would shift the
  // values after it.
  static constexpr auto fields = json::fields(
      "CreatePurchaseItemRequest", json::req("product_id", &CreatePurchaseItemRequest::product_id),
      json::req("unit", &CreatePurchaseItemRequest::unit).key_text(), json::req("quantity", &CreatePurchaseItemRequest::quantity).quantity(),
      json::req("unit_price", &CreatePurchaseItemRequest::unit_price).money(),
      json::opt("discount_pct", &CreatePurchaseItemRequest::discount_pct).percent(),
      json::opt_def("discount_amount", &CreatePurchaseItemRequest::discount_amount).money(),
      json::opt("vat_pct", &CreatePurchaseItemRequest::vat_pct).percent(),
      json::opt("lot_serial", &CreatePurchaseItemRequest::lot_serial).key_text(),
      json::opt("expires_at", &CreatePurchaseItemRequest::expires_at),
      json::opt("note", &CreatePurchaseItemRequest::note),
      json::opt("sort_order", &CreatePurchaseItemRequest::sort_order),
      json::opt("warehouse_id", &CreatePurchaseItemRequest::warehouse_id));
};

// The body that creates an order. Supplier and lines are required here, unlike in an edit, because
// there is no stored order to take them from. Its positions differ from the edit body's: the
// eighth value is `paid` here and `extra_fee_1` there, so an array built for one can't be sent as
// the other.
struct CreatePurchaseOrderRequest {
  std::optional<std::int64_t> order_date;
  std::string supplier_id;
  std::optional<std::string> warehouse_id;
  std::vector<CreatePurchaseItemRequest> items;
  std::optional<std::string> supplier_invoice_no;
  std::optional<std::int64_t> supplier_invoice_date;
  std::optional<std::string> note;
  std::optional<double> paid;
  std::optional<std::string> payment_account_id;
  std::optional<double> extra_fee_1;
  std::optional<double> extra_fee_2;
  std::optional<double> extra_fee_3;
  std::optional<bool> confirm_negative_balance;
  std::optional<bool> confirm_over_limit;
  std::optional<std::string> over_limit_reason;
  static constexpr auto fields = json::fields(
      "CreatePurchaseOrderRequest", json::opt("order_date", &CreatePurchaseOrderRequest::order_date),
      json::req("supplier_id", &CreatePurchaseOrderRequest::supplier_id),
      json::opt("warehouse_id", &CreatePurchaseOrderRequest::warehouse_id),
      json::req("items", &CreatePurchaseOrderRequest::items),
      json::opt("supplier_invoice_no", &CreatePurchaseOrderRequest::supplier_invoice_no),
      json::opt("supplier_invoice_date", &CreatePurchaseOrderRequest::supplier_invoice_date),
      json::opt("note", &CreatePurchaseOrderRequest::note), json::opt("paid", &CreatePurchaseOrderRequest::paid).money(),
      json::opt("payment_account_id", &CreatePurchaseOrderRequest::payment_account_id),
      json::opt("extra_fee_1", &CreatePurchaseOrderRequest::extra_fee_1).money(),
      json::opt("extra_fee_2", &CreatePurchaseOrderRequest::extra_fee_2).money(),
      json::opt("extra_fee_3", &CreatePurchaseOrderRequest::extra_fee_3).money(),
      json::opt_def("confirm_negative_balance", &CreatePurchaseOrderRequest::confirm_negative_balance),
      json::opt_def("confirm_over_limit", &CreatePurchaseOrderRequest::confirm_over_limit),
      json::opt_def("over_limit_reason", &CreatePurchaseOrderRequest::over_limit_reason));
};

// The body of an order edit: every field optional, a null the same as a missing key. Without
// `items` only the header changes.
struct UpdatePurchaseOrderRequest {
  // Null keeps the stored date. For a different date both the old and the new day must pass the
  // lock checks, and without `items` it also causes the order's stock positions to be rebuilt.
  std::optional<std::int64_t> order_date;
  // Sending the stored id again changes nothing. Another id is refused once the order has returns
  // or more than 0.01 paid, and must belong to an active supplier.
  std::optional<std::string> supplier_id;
  // Used only together with `items`; a header edit leaves the order's warehouse as it is.
  std::optional<std::string> warehouse_id;
  // The complete new list, not a set of changes: the stored rows are deleted and these are booked,
  // so a line left out is gone from the order. An empty list is still a value and does not count
  // as a header edit.
  std::optional<std::vector<CreatePurchaseItemRequest>> items;
  // COALESCE in the UPDATE keeps the stored value for a null here, in the invoice date and in the
  // note, so null can't clear any of the three.
  std::optional<std::string> supplier_invoice_no;
  std::optional<std::int64_t> supplier_invoice_date;
  std::optional<std::string> note;
  // A missing fee keeps the stored one, while 0 is a value and replaces it: with 50 stored, null
  // leaves 50 and 0 makes it 0.
  std::optional<double> extra_fee_1;
  std::optional<double> extra_fee_2;
  std::optional<double> extra_fee_3;
  // The sum paid in total after the edit, not the amount to add: with 300 paid, sending 500 books
  // a voucher of 200. Sending 300 again books nothing.
  std::optional<double> paid;
  // Only read when `paid` calls for an extra voucher; it is then passed to
  // resolve_payment_account.
  std::optional<std::string> payment_account_id;
  // Missing counts as false, as for confirm_over_limit. It is handed to the cash check on the
  // account that pays the extra sum.
  std::optional<bool> confirm_negative_balance;
  std::optional<bool> confirm_over_limit;
  // Goes with confirm_over_limit to the supplier credit check, whose returned text is passed on to
  // the audit record.
  std::optional<std::string> over_limit_reason;
  static constexpr auto fields = json::fields(
      "UpdatePurchaseOrderRequest", json::opt_def("order_date", &UpdatePurchaseOrderRequest::order_date),
      json::opt_def("supplier_id", &UpdatePurchaseOrderRequest::supplier_id),
      json::opt_def("warehouse_id", &UpdatePurchaseOrderRequest::warehouse_id),
      json::opt_def("items", &UpdatePurchaseOrderRequest::items),
      json::opt_def("supplier_invoice_no", &UpdatePurchaseOrderRequest::supplier_invoice_no),
      json::opt_def("supplier_invoice_date", &UpdatePurchaseOrderRequest::supplier_invoice_date),
      json::opt_def("note", &UpdatePurchaseOrderRequest::note),
      json::opt_def("extra_fee_1", &UpdatePurchaseOrderRequest::extra_fee_1).money(),
      json::opt_def("extra_fee_2", &UpdatePurchaseOrderRequest::extra_fee_2).money(),
      json::opt_def("extra_fee_3", &UpdatePurchaseOrderRequest::extra_fee_3).money(),
      json::opt_def("paid", &UpdatePurchaseOrderRequest::paid).money(),
      json::opt_def("payment_account_id", &UpdatePurchaseOrderRequest::payment_account_id),
      json::opt_def("confirm_negative_balance", &UpdatePurchaseOrderRequest::confirm_negative_balance),
      json::opt_def("confirm_over_limit", &UpdatePurchaseOrderRequest::confirm_over_limit),
      json::opt_def("over_limit_reason", &UpdatePurchaseOrderRequest::over_limit_reason));
};

// Filters, paging and sorting of the order list. All are optional and the table sets no ranges, so
// the code that runs the query has to supply the defaults.
struct PurchaseOrderListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> supplier_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> status;
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "PurchaseOrderListQuery", json::opt("page", &PurchaseOrderListQuery::page),
      json::opt("limit", &PurchaseOrderListQuery::limit), json::opt("search", &PurchaseOrderListQuery::search),
      json::opt("supplier_id", &PurchaseOrderListQuery::supplier_id),
      json::opt("warehouse_id", &PurchaseOrderListQuery::warehouse_id),
      json::opt("status", &PurchaseOrderListQuery::status),
      json::opt("from_date", &PurchaseOrderListQuery::from_date), json::opt("to_date", &PurchaseOrderListQuery::to_date),
      json::opt("sort_by", &PurchaseOrderListQuery::sort_by), json::opt("sort_dir", &PurchaseOrderListQuery::sort_dir));
};

struct PurchaseSuggestPriceQuery {
  std::string product_id;
  std::optional<std::string> supplier_id;
  std::optional<std::string> unit;
  std::optional<std::string> exclude_order_id;
  static constexpr auto fields = json::fields(
      "PurchaseSuggestPriceQuery", json::req("product_id", &PurchaseSuggestPriceQuery::product_id),
      json::opt("supplier_id", &PurchaseSuggestPriceQuery::supplier_id),
      json::opt("unit", &PurchaseSuggestPriceQuery::unit),
      json::opt("exclude_order_id", &PurchaseSuggestPriceQuery::exclude_order_id));
};

// One line in an order's answer. The discounts, VAT and sort order that a request may leave out
// are plain values here, so they hold a number even where the client sent none.
struct PurchaseOrderItemRecord {
  std::string id;
  std::string purchase_order_id;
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
  std::optional<std::string> lot_serial;
  std::optional<std::string> note;
  std::int64_t sort_order = 0;
  std::optional<std::string> warehouse_id;
  static constexpr auto fields = json::fields(
      "PurchaseOrderItemRecord", json::out("id", &PurchaseOrderItemRecord::id),
      json::out("purchase_order_id", &PurchaseOrderItemRecord::purchase_order_id),
      json::out("product_id", &PurchaseOrderItemRecord::product_id),
      json::out("product_name", &PurchaseOrderItemRecord::product_name),
      json::out("product_code", &PurchaseOrderItemRecord::product_code),
      json::out("unit", &PurchaseOrderItemRecord::unit), json::out("quantity", &PurchaseOrderItemRecord::quantity),
      json::out("unit_price", &PurchaseOrderItemRecord::unit_price),
      json::out("discount_pct", &PurchaseOrderItemRecord::discount_pct),
      json::out("discount_amount", &PurchaseOrderItemRecord::discount_amount),
      json::out("vat_pct", &PurchaseOrderItemRecord::vat_pct),
      json::out("vat_amount", &PurchaseOrderItemRecord::vat_amount),
      json::out("line_total", &PurchaseOrderItemRecord::line_total),
      json::out("lot_serial", &PurchaseOrderItemRecord::lot_serial), json::out("note", &PurchaseOrderItemRecord::note),
      json::out("sort_order", &PurchaseOrderItemRecord::sort_order),
      json::out("warehouse_id", &PurchaseOrderItemRecord::warehouse_id));
};

struct PurchaseOrderRecord {
  std::string id;
  std::string order_no;
  std::int64_t order_date = 0;
  std::string supplier_id;
  std::optional<std::string> supplier_name;
  std::optional<std::string> supplier_code;
  std::string warehouse_id;
  std::optional<std::string> warehouse_name;
  double subtotal = 0;
  double vat_total = 0;
  // An edit computes it as subtotal + vat_total + the three fees, less the returns in a header
  // edit: 1000 + 80 + 20 - 100 = 1000.
  double total = 0;
  double paid = 0;
  // The line and header steps of an edit store total - paid, cut off at 0: 1000 with 300 paid
  // leaves 700.
  double remaining = 0;
  std::string status;
  std::optional<std::string> supplier_invoice_no;
  std::optional<std::int64_t> supplier_invoice_date;
  std::optional<std::string> note;
  std::optional<std::string> created_by;
  std::optional<std::string> updated_by;
  std::int64_t created_at = 0;
  // Doubles as the version of the order: an edit that carries an expected version is refused as a
  // conflict when it differs from the stored updated_at, so a client needs this value from its
  // last read.
  std::int64_t updated_at = 0;
  double extra_fee_1 = 0;
  double extra_fee_2 = 0;
  double extra_fee_3 = 0;
  // Optional so that an order given without its lines can be told from an order whose list is
  // empty.
  std::optional<std::vector<PurchaseOrderItemRecord>> items;
  static constexpr auto fields = json::fields(
      "PurchaseOrderRecord", json::out("id", &PurchaseOrderRecord::id),
      json::out("order_no", &PurchaseOrderRecord::order_no), json::out("order_date", &PurchaseOrderRecord::order_date),
      json::out("supplier_id", &PurchaseOrderRecord::supplier_id),
      json::out("supplier_name", &PurchaseOrderRecord::supplier_name),
      json::out("supplier_code", &PurchaseOrderRecord::supplier_code),
      json::out("warehouse_id", &PurchaseOrderRecord::warehouse_id),
      json::out("warehouse_name", &PurchaseOrderRecord::warehouse_name),
      json::out("subtotal", &PurchaseOrderRecord::subtotal), json::out("vat_total", &PurchaseOrderRecord::vat_total),
      json::out("total", &PurchaseOrderRecord::total), json::out("paid", &PurchaseOrderRecord::paid),
      json::out("remaining", &PurchaseOrderRecord::remaining), json::out("status", &PurchaseOrderRecord::status),
      json::out("supplier_invoice_no", &PurchaseOrderRecord::supplier_invoice_no),
      json::out("supplier_invoice_date", &PurchaseOrderRecord::supplier_invoice_date),
      json::out("note", &PurchaseOrderRecord::note), json::out("created_by", &PurchaseOrderRecord::created_by),
      json::out("updated_by", &PurchaseOrderRecord::updated_by),
      json::out("created_at", &PurchaseOrderRecord::created_at),
      json::out("updated_at", &PurchaseOrderRecord::updated_at),
      json::out("extra_fee_1", &PurchaseOrderRecord::extra_fee_1),
      json::out("extra_fee_2", &PurchaseOrderRecord::extra_fee_2),
      json::out("extra_fee_3", &PurchaseOrderRecord::extra_fee_3), json::out("items", &PurchaseOrderRecord::items));
};

}  // namespace korvani::api::purchases
