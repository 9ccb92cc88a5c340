/*
 * Serves the payment endpoints: list, detail, create, edit and delete. Each handler authenticates
 * the request before it touches payment data. List and detail share one SELECT and one positional
 * row reader, so both return the same record fields. Creation runs its own sequence of checks,
 * locks and storing inside one transaction, while edit and delete pass the pool and the caller to
 * the cash functions. The confirmation flags are read from the JSON body separately from the typed
 * payment record.
 */
#include "server/handlers/payments.h"

#include <array>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/allocation.h"
#include "server/cash/guards.h"
#include "server/cash/voucher_edit.h"
#include "server/cash/vouchers.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/handlers/voucher_lists.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/voucher_records.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace rec = api::cash;
using cash::VoucherKind;
using json::Value;

constexpr auto kPaymentKind = VoucherKind::payment;

// The column order is a contract with read_payment_row, which reads by index 0 to 18; a column
// inserted in the middle shifts every later field. The payment's own expense code name wins;
// without one, the distinct names from its lines are joined in alphabetical order, so three lines
// coded Rent, Fuel, Rent give "Fuel, Rent".
constexpr std::string_view kPaymentRowColumns =
    "SELECT p.id, p.payment_no, p.payment_date, p.payment_type, p.entity_id, p.account_id, p.expense_code_id, "
    "p.amount, p.description, p.purchase_order_id, p.created_by, p.created_at, COALESCE(c.name, s.name) AS "
    "entity_name, a.name AS account_name, COALESCE(ec.name, (SELECT string_agg(DISTINCT lec.name, ', ' ORDER BY "
    "lec.name) FROM payment_lines pl2 JOIN expense_codes lec ON lec.id = pl2.expense_code_id WHERE pl2.voucher_id = "
    "p.id)) AS expense_code_name, po.order_no AS purchase_order_no, p.payee, p.is_opening_balance, "
    "(SELECT COUNT(*) FROM payment_lines pl WHERE pl.voucher_id = p.id) AS line_count FROM payments p";
// LEFT JOIN keeps payments that have no expense code or purchase order. The leading space matters
// because payment_row_query joins the pieces without a separator.
constexpr std::string_view kPaymentMoreJoins =
    " LEFT JOIN accounts a ON a.id = p.account_id LEFT JOIN expense_codes ec ON ec.id = p.expense_code_id"
    " LEFT JOIN purchase_orders po ON po.id = p.purchase_order_id";

// Columns carry the p. prefix because the row query joins several tables, where a bare name could
// be ambiguous.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPaymentSorts = {{
    {"payment_no", "p.payment_no"},
    {"payment_date", "p.payment_date"},
    {"payment_type", "p.payment_type"},
    {"amount", "p.amount"},
}};

// Ends after the joins, leaving filtering and ordering to the list and detail helpers.
std::string payment_row_query() {
  return std::string(kPaymentRowColumns) + voucher_party_joins(kPaymentKind) + std::string(kPaymentMoreJoins);
}

// Columns read with opt_str may be NULL, for instance the party name of a payment without a party.
rec::PaymentRecord read_payment_row(const db::Row& row) {
  rec::PaymentRecord p;
  p.id = row.str(0);
  p.payment_no = row.str(1);
  p.payment_date = row.i64(2);
  p.payment_type = row.str(3);
  p.entity_id = row.opt_str(4);
  p.account_id = row.str(5);
  p.expense_code_id = row.opt_str(6);
  p.amount = row.f64(7);
  p.description = row.opt_str(8);
  p.purchase_order_id = row.opt_str(9);
  p.created_by = row.opt_str(10);
  p.created_at = row.i64(11);
  p.entity_name = row.opt_str(12);
  p.account_name = row.opt_str(13);
  p.expense_code_name = row.opt_str(14);
  p.purchase_order_no = row.opt_str(15);
  p.payee = row.opt_str(16);
  p.is_opening_balance = row.opt_bool(17).value_or(false);
  // COUNT(*) yields 0 for a payment without line rows, so such a payment reports 0; the fallback
  // of 1 applies only to a NULL.
  p.line_count = row.opt_i64(18).value_or(1);
  return p;
}

struct ConfirmFlags {
  bool confirm_overpay = false;
  bool confirm_negative_balance = false;
};

// Only the JSON value true confirms; the text "true" does not.
ConfirmFlags confirm_flags(const Value& body) {
  auto flag = [&](std::string_view key) {
    const auto* v = body.find(key);
    // The order of the tests matters: a missing key gives a null pointer and a non-boolean must
    // not reach as_bool; both count as not confirmed.
    return v && v->is_bool() && v->as_bool();
  };
  return {flag("confirm_overpay"), flag("confirm_negative_balance")};
}

// The record is read from the text itself, so that a key sent twice is refused.
rec::CreatePaymentRequest parse_payment_request(const http::Request& req) {
  try {
    return json::from_text<rec::CreatePaymentRequest>(req.body);
  } catch (const json::ReadError& e) {
    throw AppError::bad_request("Dữ liệu phiếu chi không hợp lệ: " + e.message);
  }
}

http::Response list_payments(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::PaymentListQuery>(req);
  // Without a chosen sort, the newest date comes first and the payment number settles ties within
  // a date.
  const auto order = order_by_sql(q.sort_by, q.sort_dir, kPaymentSorts,
                                  "ORDER BY p.payment_date DESC, p.payment_no DESC");
  // The filter is filled by position, so swapping two fields of the same type would compile and
  // filter on the wrong column.
  return http::Response::json(
      200, voucher_list_answer(
               *app.pool, kPaymentKind,
               {q.account_id, q.payment_type, q.entity_id, q.expense_code_id, q.search, q.from_date, q.to_date},
               page_window(q.page, q.limit, 20, 100), order, payment_row_query(), read_payment_row));
}

http::Response get_payment(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  return http::Response::json(200, voucher_detail(*app.pool, kPaymentKind, std::string(req.param("id")),
                                                  payment_row_query(), read_payment_row));
}

http::Response create_payment(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto flags = confirm_flags(json::read_body_value(req));
  auto body = parse_payment_request(req);
  // An absent list and an empty one are treated alike: the payment is then described by its header
  // fields.
  const bool has_lines = body.lines && !body.lines->empty();
  cash::check_new_voucher_header(has_lines, body.amount, body.description);
  // The setting is inverted here: when supplier fees count as an expense, they do not affect the
  // debt.
  const bool fee_affects_debt = !db::get_config_flag_nonblank(*app.pool, "supplier_fee_is_expense", true);

  // Everything up to the commit uses this transaction, so a check that throws stops the request
  // before anything is committed.
  auto tx = app.pool->begin();
  cash::check_active_account(tx, body.account_id);
  const std::string type = body.payment_type.value_or("supplier");
  std::optional<std::string> code;
  // With lines, only the type is checked and code stays empty, so the header's expense code is not
  // used. Without lines, the checked code goes into lines_from_request along with the header
  // amount.
  if (has_lines)
    cash::check_voucher_type(kPaymentKind, type);
  else
    code = cash::check_payment_type_and_code(tx, type, body.expense_code_id);
  const auto tag = cash::debt_tag_of(body.description);
  auto lines = cash::lines_from_request(tx, kPaymentKind, type, body.lines,
                                        {code, body.purchase_order_id, body.amount, body.allocate_to_orders},
                                        fee_affects_debt, tag);
  cash::check_voucher_party(tx, type, body.entity_id);
  const double total = cash::voucher_total(lines);
  // One clock reading serves as both the default payment date and the time passed to
  // store_voucher.
  const auto now = unix_now();
  const std::int64_t date = body.payment_date.value_or(now);
  // Party locks come before the account lock, and both precede the overpay and balance checks, so
  // those checks run with the locks held. Code that takes both kinds should keep this order, or
  // two requests could wait on each other.
  cash::lock_voucher_parties(tx, kPaymentKind, {{type, body.entity_id}});
  rules::check_period_lock(tx, date);
  // The id is made before storing because the daily lock check needs it.
  const auto id = new_ulid();
  rules::check_daily_lock(tx, caller.sub, "payment", id, date);
  cash::lock_money_accounts(tx, {body.account_id});
  // Skipped for a tagged description, another payment type, a missing supplier, or lines that
  // yield no unassigned debt total.
  if (!tag && type == "supplier" && body.entity_id) {
    if (auto debt_total = cash::unassigned_debt_total(lines))
      cash::check_supplier_overpay(tx, *body.entity_id, *debt_total, 0, flags.confirm_overpay);
  }
  // Uses the total of the built lines, not body.amount.
  cash::check_negative_cash(tx, body.account_id, total, flags.confirm_negative_balance);
  auto stored = cash::store_voucher(tx, kPaymentKind,
                                    {id, date, type, body.entity_id, body.account_id, body.description, body.payee,
                                     body.is_opening_balance.value_or(false), fee_affects_debt, caller.sub, now},
                                    lines);
  tx.commit();
  return http::Response::json(200, voucher_created_answer(kPaymentKind, stored.id, stored.number));
}

// The body is read before the payment is looked up: a body that does not fit is refused even
// for an unknown id.
http::Response update_payment(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto flags = confirm_flags(json::read_body_value(req));
  auto body = parse_payment_request(req);
  // Optional fields pass through unchanged, so a missing type is not turned into "supplier" as it
  // is on creation. The edit holds a pointer to body.lines, so body must outlive the
  // update_voucher call.
  cash::VoucherEditRequest edit{body.payment_date, body.payment_type, body.entity_id, body.account_id,
                                body.expense_code_id, body.amount, body.description, body.purchase_order_id,
                                body.payee, body.is_opening_balance, body.allocate_to_orders, &body.lines,
                                flags.confirm_overpay, flags.confirm_negative_balance};
  auto stored = cash::update_voucher(*app.pool, kPaymentKind, req.param("id"), caller.sub, edit);
  return http::Response::json(200, voucher_created_answer(kPaymentKind, stored.id, stored.number));
}

http::Response delete_payment(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  // Deleting a payment only gives money back to its account: no confirmation is asked.
  cash::delete_voucher(*app.pool, kPaymentKind, req.param("id"), caller.sub, false);
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá phiếu chi"}})));
}

}  // namespace

// The handlers have internal linkage and leave this source only through this table. The :id
// segment is what they read with req.param("id").
std::vector<Route> payment_routes() {
  return {
      {"GET", "/api/payments", list_payments},
      {"POST", "/api/payments", create_payment},
      {"GET", "/api/payments/:id", get_payment},
      {"PUT", "/api/payments/:id", update_payment},
      {"DELETE", "/api/payments/:id", delete_payment},
  };
}

}  // namespace korvani::handlers
