// Request, query and answer records of receipts and payments and of their business lines.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/json/json.h"

namespace korvani::api::cash {

// One business line of a receipt or a payment. Every key may be left off; `kind` is read as
// `line_kind`, and a line holding both is a key given twice.
struct VoucherLineInput {
  // Filled from either of two keys, so code that uses the line looks at this member only and need
  // not know which name the client sent.
  std::optional<std::string> line_kind;
  std::optional<std::string> expense_code_id;
  // A plain double, so a line without an amount and a line with amount 0 look the same after
  // reading. Code that must tell them apart would need an optional here.
  double amount = 0;
  std::optional<std::string> sale_order_id;
  std::optional<std::string> purchase_order_id;
  // An unset optional and an empty list are different states: the first means no list is held, the
  // second a list without entries. Test has_value() before walking it.
  std::optional<std::vector<std::string>> allocate_to_orders;
  std::optional<std::string> note;
  // Ties each key to its member. In the positional form the third item is the amount, after
  // line_kind and expense_code_id. A new member needs an entry here too, and it must be declared
  // above this table because the initializer names it.
  static constexpr auto fields = json::fields(
      "VoucherLineInput", json::opt_def("line_kind", &VoucherLineInput::line_kind).alias("kind"),
      json::opt_def("expense_code_id", &VoucherLineInput::expense_code_id),
      json::def("amount", &VoucherLineInput::amount),
      json::opt_def("sale_order_id", &VoucherLineInput::sale_order_id),
      json::opt_def("purchase_order_id", &VoucherLineInput::purchase_order_id),
      json::opt_def("allocate_to_orders", &VoucherLineInput::allocate_to_orders),
      json::opt_def("note", &VoucherLineInput::note));
};

// Holds the receipt as a whole together with its optional business lines. Some keys, such as
// amount, expense_code_id and allocate_to_orders, exist both here and in a line; the record does
// not compare or combine them, so that is left to the code that uses it.
struct CreateReceiptRequest {
  // Unset is kept apart from 0, so the code using the request can tell a missing date from a given
  // one.
  std::optional<std::int64_t> receipt_date;
  std::optional<std::string> receipt_type;
  std::optional<std::string> entity_id;
  // The one key declared with json::req, hence a plain string without an unset state. An empty
  // text is still a possible value, and nothing in this record rules it out.
  std::string account_id;
  double amount = 0;
  std::optional<std::string> description;
  std::optional<std::string> sale_order_id;
  std::optional<std::string> payee;
  // Three states: unset, false and true. Use value_or or test has_value() first; a bare test of
  // the optional only tells whether a value is held, so a given false would count as true.
  std::optional<bool> is_opening_balance;
  std::optional<std::string> expense_code_id;
  std::optional<std::vector<std::string>> allocate_to_orders;
  std::optional<bool> confirm_negative_balance;
  // Each element is read through the field table of VoucherLineInput, which is why that type
  // stands before this one. The number of lines and their sum are not checked here.
  std::optional<std::vector<VoucherLineInput>> lines;
  // Position matters when this is compared with the payment table: amount is the fifth entry here
  // but the sixth in CreatePaymentRequest, where expense_code_id comes before it. An array laid
  // out for one record does not fit the other.
  static constexpr auto fields = json::fields(
      "CreateReceiptRequest", json::opt("receipt_date", &CreateReceiptRequest::receipt_date),
      json::opt("receipt_type", &CreateReceiptRequest::receipt_type),
      json::opt("entity_id", &CreateReceiptRequest::entity_id),
      json::req("account_id", &CreateReceiptRequest::account_id), json::def("amount", &CreateReceiptRequest::amount),
      json::opt("description", &CreateReceiptRequest::description),
      json::opt("sale_order_id", &CreateReceiptRequest::sale_order_id),
      json::opt_def("payee", &CreateReceiptRequest::payee),
      json::opt("is_opening_balance", &CreateReceiptRequest::is_opening_balance),
      json::opt("expense_code_id", &CreateReceiptRequest::expense_code_id),
      json::opt("allocate_to_orders", &CreateReceiptRequest::allocate_to_orders),
      json::opt_def("confirm_negative_balance", &CreateReceiptRequest::confirm_negative_balance),
      json::opt_def("lines", &CreateReceiptRequest::lines));
};

// The counterpart of CreateReceiptRequest, with purchase_order_id in place of sale_order_id and
// without confirm_negative_balance. A change to the keys they share has to be made in both, as the
// two structs have no common base.
struct CreatePaymentRequest {
  std::optional<std::int64_t> payment_date;
  std::optional<std::string> payment_type;
  std::optional<std::string> entity_id;
  std::string account_id;
  std::optional<std::string> expense_code_id;
  // Starts at 0 and has no unset state, as in the receipt request.
  double amount = 0;
  std::optional<std::string> description;
  std::optional<std::string> purchase_order_id;
  std::optional<std::string> payee;
  std::optional<bool> is_opening_balance;
  std::optional<std::vector<std::string>> allocate_to_orders;
  // Uses the same line type as receipts, so a payment line can also carry a sale_order_id and a
  // receipt line a purchase_order_id; the type alone does not keep them apart.
  std::optional<std::vector<VoucherLineInput>> lines;
  static constexpr auto fields = json::fields(
      "CreatePaymentRequest", json::opt("payment_date", &CreatePaymentRequest::payment_date),
      json::opt("payment_type", &CreatePaymentRequest::payment_type),
      json::opt("entity_id", &CreatePaymentRequest::entity_id),
      json::req("account_id", &CreatePaymentRequest::account_id),
      json::opt("expense_code_id", &CreatePaymentRequest::expense_code_id),
      json::def("amount", &CreatePaymentRequest::amount),
      json::opt("description", &CreatePaymentRequest::description),
      json::opt("purchase_order_id", &CreatePaymentRequest::purchase_order_id),
      json::opt_def("payee", &CreatePaymentRequest::payee),
      json::opt("is_opening_balance", &CreatePaymentRequest::is_opening_balance),
      json::opt("allocate_to_orders", &CreatePaymentRequest::allocate_to_orders),
      json::opt_def("lines", &CreatePaymentRequest::lines));
};

// Every member is optional, so a query without parameters yields a record with nothing set, and
// the code that runs the list has to supply its own defaults.
struct ReceiptListQuery {
  // Signed and without bounds in this record: 0 and negative numbers can be held, so page and
  // limit need a range check before an offset is computed from them.
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> account_id;
  std::optional<std::string> receipt_type;
  std::optional<std::string> entity_id;
  // The two ends are independent: one may be set without the other, and from_date may be later
  // than to_date.
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  // Held as free text; which names and directions count is decided by the code that uses the
  // query.
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "ReceiptListQuery", json::opt("page", &ReceiptListQuery::page), json::opt("limit", &ReceiptListQuery::limit),
      json::opt("search", &ReceiptListQuery::search), json::opt("account_id", &ReceiptListQuery::account_id),
      json::opt("receipt_type", &ReceiptListQuery::receipt_type), json::opt("entity_id", &ReceiptListQuery::entity_id),
      json::opt("from_date", &ReceiptListQuery::from_date), json::opt("to_date", &ReceiptListQuery::to_date),
      json::opt("sort_by", &ReceiptListQuery::sort_by), json::opt("sort_dir", &ReceiptListQuery::sort_dir));
};

// Has the filters of ReceiptListQuery, with payment_type in place of receipt_type, plus
// expense_code_id.
struct PaymentListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> search;
  std::optional<std::string> account_id;
  std::optional<std::string> payment_type;
  std::optional<std::string> entity_id;
  // Stands between entity_id and from_date in the table as well, so the entries after it sit one
  // place later than in the receipt query.
  std::optional<std::string> expense_code_id;
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  static constexpr auto fields = json::fields(
      "PaymentListQuery", json::opt("page", &PaymentListQuery::page), json::opt("limit", &PaymentListQuery::limit),
      json::opt("search", &PaymentListQuery::search), json::opt("account_id", &PaymentListQuery::account_id),
      json::opt("payment_type", &PaymentListQuery::payment_type), json::opt("entity_id", &PaymentListQuery::entity_id),
      json::opt("expense_code_id", &PaymentListQuery::expense_code_id),
      json::opt("from_date", &PaymentListQuery::from_date), json::opt("to_date", &PaymentListQuery::to_date),
      json::opt("sort_by", &PaymentListQuery::sort_by), json::opt("sort_dir", &PaymentListQuery::sort_dir));
};

// One receipt as answers carry it. All entries use json::out, unlike the request tables, and the
// initial values below are what an answer shows for plain members that the filling code leaves
// alone.
struct ReceiptRecord {
  std::string id;
  std::string receipt_no;
  std::int64_t receipt_date = 0;
  std::string receipt_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::string account_id;
  std::optional<std::string> account_name;
  double amount = 0;
  std::optional<std::string> description;
  std::optional<std::string> sale_order_id;
  std::optional<std::string> sale_order_no;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
  std::optional<std::string> payee;
  // A plain bool, while the request has an optional: whoever fills the record must settle an unset
  // flag to true or false.
  bool is_opening_balance = false;
  std::optional<std::string> expense_code_id;
  // Starts at 1, not 0, so a record filled without a count reports a single line.
  std::int64_t line_count = 1;
  static constexpr auto fields = json::fields(
      "ReceiptRecord", json::out("id", &ReceiptRecord::id), json::out("receipt_no", &ReceiptRecord::receipt_no),
      json::out("receipt_date", &ReceiptRecord::receipt_date), json::out("receipt_type", &ReceiptRecord::receipt_type),
      json::out("entity_id", &ReceiptRecord::entity_id), json::out("entity_name", &ReceiptRecord::entity_name),
      json::out("account_id", &ReceiptRecord::account_id), json::out("account_name", &ReceiptRecord::account_name),
      json::out("amount", &ReceiptRecord::amount), json::out("description", &ReceiptRecord::description),
      json::out("sale_order_id", &ReceiptRecord::sale_order_id),
      json::out("sale_order_no", &ReceiptRecord::sale_order_no), json::out("created_by", &ReceiptRecord::created_by),
      json::out("created_at", &ReceiptRecord::created_at), json::out("payee", &ReceiptRecord::payee),
      json::out("is_opening_balance", &ReceiptRecord::is_opening_balance),
      json::out("expense_code_id", &ReceiptRecord::expense_code_id),
      json::out("line_count", &ReceiptRecord::line_count));
};

// One payment as answers carry it. Beside the swapped receipt and payment names it differs from
// ReceiptRecord in having expense_code_name, and in placing both expense code members before
// amount rather than near the end.
struct PaymentRecord {
  std::string id;
  std::string payment_no;
  std::int64_t payment_date = 0;
  std::string payment_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::string account_id;
  std::optional<std::string> account_name;
  std::optional<std::string> expense_code_id;
  std::optional<std::string> expense_code_name;
  double amount = 0;
  std::optional<std::string> description;
  std::optional<std::string> purchase_order_id;
  std::optional<std::string> purchase_order_no;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
  std::optional<std::string> payee;
  bool is_opening_balance = false;
  std::int64_t line_count = 1;
  // Members and entries run in the same order, which makes a missing entry easy to spot; a member
  // without one compiles but has no key in this table.
  static constexpr auto fields = json::fields(
      "PaymentRecord", json::out("id", &PaymentRecord::id), json::out("payment_no", &PaymentRecord::payment_no),
      json::out("payment_date", &PaymentRecord::payment_date), json::out("payment_type", &PaymentRecord::payment_type),
      json::out("entity_id", &PaymentRecord::entity_id), json::out("entity_name", &PaymentRecord::entity_name),
      json::out("account_id", &PaymentRecord::account_id), json::out("account_name", &PaymentRecord::account_name),
      json::out("expense_code_id", &PaymentRecord::expense_code_id),
      json::out("expense_code_name", &PaymentRecord::expense_code_name), json::out("amount", &PaymentRecord::amount),
      json::out("description", &PaymentRecord::description),
      json::out("purchase_order_id", &PaymentRecord::purchase_order_id),
      json::out("purchase_order_no", &PaymentRecord::purchase_order_no),
      json::out("created_by", &PaymentRecord::created_by), json::out("created_at", &PaymentRecord::created_at),
      json::out("payee", &PaymentRecord::payee), json::out("is_opening_balance", &PaymentRecord::is_opening_balance),
      json::out("line_count", &PaymentRecord::line_count));
};

}  // namespace korvani::api::cash
