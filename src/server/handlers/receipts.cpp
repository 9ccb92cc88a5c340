/*
 * Turns requests about receipts into calls on the cash and voucher-list helpers, passing the
 * receipt kind so that shared code works on the right tables. Each handler authenticates before it
 * reads the request any further. List and detail share one SELECT, and a reader that takes its
 * columns by position. Creation runs its checks, locks and inserts in a transaction begun here,
 * while update and delete pass the pool on and begin none themselves.
 */
#include "server/handlers/receipts.h"

#include <array>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/allocation.h"
#include "server/cash/voucher_edit.h"
#include "server/cash/vouchers.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/handlers/voucher_lists.h"
#include "server/ids.h"
#include "server/json/cash_records.h"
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

constexpr auto kReceiptKind = VoucherKind::receipt;

// The column order is a contract with read_receipt_row, which reads by index, so a column added or
// moved here must change there too. The aliases c and s exist only once voucher_party_joins has
// been appended. Those joins demand different types, so at most one of the two names is present
// and COALESCE picks it.
constexpr std::string_view kReceiptRowColumns =
    "SELECT r.id, r.receipt_no, r.receipt_date, r.receipt_type, r.entity_id, r.account_id, r.amount, r.description, "
    "r.sale_order_id, r.created_by, r.created_at, r.is_opening_balance, r.expense_code_id, "
    "COALESCE(c.name, s.name) AS entity_name, a.name AS account_name, so.order_no AS sale_order_no, r.payee, "
    "(SELECT COUNT(*) FROM receipt_lines rl WHERE rl.voucher_id = r.id) AS line_count FROM receipts r";
// Left joins keep a receipt in the result when it has no sale order, its order number then being
// null.
constexpr std::string_view kReceiptMoreJoins =
    " LEFT JOIN accounts a ON a.id = r.account_id LEFT JOIN sale_orders so ON so.id = r.sale_order_id";

// The right-hand names carry the alias r of the row query and must follow it if it changes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kReceiptSorts = {{
    {"receipt_no", "r.receipt_no"},
    {"receipt_date", "r.receipt_date"},
    {"receipt_type", "r.receipt_type"},
    {"amount", "r.amount"},
}};

// The text stops after the joins so that callers can append their own condition: the detail adds a
// match on r.id, the list adds WHERE 1=1 with its filters, order and page.
std::string receipt_row_query() {
  return std::string(kReceiptRowColumns) + voucher_party_joins(kReceiptKind) + std::string(kReceiptMoreJoins);
}

rec::ReceiptRecord read_receipt_row(const db::Row& row) {
  rec::ReceiptRecord r;
  r.id = row.str(0);
  r.receipt_no = row.str(1);
  r.receipt_date = row.i64(2);
  r.receipt_type = row.str(3);
  r.entity_id = row.opt_str(4);
  r.account_id = row.str(5);
  r.amount = row.f64(6);
  r.description = row.opt_str(7);
  r.sale_order_id = row.opt_str(8);
  r.created_by = row.opt_str(9);
  r.created_at = row.i64(10);
  // A null flag reads as an ordinary receipt, not as an opening balance.
  r.is_opening_balance = row.opt_bool(11).value_or(false);
  r.expense_code_id = row.opt_str(12);
  r.entity_name = row.opt_str(13);
  r.account_name = row.opt_str(14);
  r.sale_order_no = row.opt_str(15);
  r.payee = row.opt_str(16);
  // COUNT(*) gives 0 for a receipt without stored lines, and that 0 is kept; the 1 applies to a
  // null only.
  r.line_count = row.opt_i64(17).value_or(1);
  return r;
}

http::Response list_receipts(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::ReceiptListQuery>(req);
  const auto order = order_by_sql(q.sort_by, q.sort_dir, kReceiptSorts,
                                  "ORDER BY r.receipt_date DESC, r.receipt_no DESC");
  // The empty fourth filter value is the expense code, so this list is not narrowed by it. The
  // same row query and reader serve the detail, which keeps both answers in the same shape.
  return http::Response::json(
      200,
      voucher_list_answer(*app.pool, kReceiptKind,
                          {q.account_id, q.receipt_type, q.entity_id, std::nullopt, q.search, q.from_date, q.to_date},
                          page_window(q.page, q.limit, 20, 100), order, receipt_row_query(), read_receipt_row));
}

http::Response get_receipt(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  return http::Response::json(200, voucher_detail(*app.pool, kReceiptKind, std::string(req.param("id")),
                                                  receipt_row_query(), read_receipt_row));
}

http::Response create_receipt(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateReceiptRequest>(req);
  // An empty array counts as no lines: with "lines": [] the header's own amount, code and order
  // describe the receipt, just as when the member is absent.
  const bool has_lines = body.lines && !body.lines->empty();
  cash::check_new_voucher_header(has_lines, body.amount, body.description);
  // Read once before the transaction and handed to both the line building and the storing, so the
  // two cannot disagree if the setting changes meanwhile.
  const bool fee_affects_debt = !db::get_config_flag_nonblank(*app.pool, "supplier_fee_is_expense", true);

  auto tx = app.pool->begin();
  cash::check_active_account(tx, body.account_id);
  // Without lines the header's code is replaced by the result of check_receipt_code; with lines it
  // is passed on as sent.
  auto code = has_lines ? body.expense_code_id : cash::check_receipt_code(tx, body.expense_code_id);
  // One clock reading serves as creation time and as the date of a receipt sent without one, so
  // the two are then equal.
  const auto now = unix_now();
  const std::int64_t date = body.receipt_date.value_or(now);
  const std::string type = body.receipt_type.value_or("customer");
  // Only a deposit writes a receipt of type "deposit": the route takes the three types alone.
  cash::check_voucher_type(kReceiptKind, type);
  // Taken before the lines are built and stored, in the same transaction, so that this work runs
  // with the parties already locked.
  cash::lock_voucher_parties(tx, kReceiptKind, {{type, body.entity_id}});
  rules::check_period_lock(tx, date);
  auto lines = cash::lines_from_request(tx, kReceiptKind, type, body.lines,
                                        {code, body.sale_order_id, body.amount, body.allocate_to_orders},
                                        fee_affects_debt, cash::debt_tag_of(body.description));
  cash::check_voucher_party(tx, type, body.entity_id);
  // The id is made ahead of the insert because the daily lock check needs it; the voucher is then
  // stored under that same id.
  const auto id = new_ulid();
  rules::check_daily_lock(tx, caller.sub, "receipt", id, date);
  auto stored = cash::store_voucher(tx, kReceiptKind,
                                    {id, date, type, body.entity_id, body.account_id, body.description, body.payee,
                                     body.is_opening_balance.value_or(false), fee_affects_debt, caller.sub, now},
                                    lines);
  // Any check that throws above leaves the transaction uncommitted, so no part of the receipt is
  // kept.
  tx.commit();
  return http::Response::json(200, voucher_created_answer(kReceiptKind, stored.id, stored.number));
}

http::Response update_receipt(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateReceiptRequest>(req);
  // The edit holds a pointer to body.lines, so body must outlive the call to update_voucher.
  // Unlike creation, an absent date or type gets no default here. An absent confirmation of a
  // negative balance counts as false.
  cash::VoucherEditRequest edit{body.receipt_date, body.receipt_type, body.entity_id, body.account_id,
                                body.expense_code_id, body.amount, body.description, body.sale_order_id,
                                body.payee, body.is_opening_balance, body.allocate_to_orders, &body.lines,
                                false, body.confirm_negative_balance.value_or(false)};
  auto stored = cash::update_voucher(*app.pool, kReceiptKind, req.param("id"), caller.sub, edit);
  return http::Response::json(200, voucher_created_answer(kReceiptKind, stored.id, stored.number));
}

// The confirmation comes from the query string here, not from a body as in the update, and its
// absence means no.
http::Response delete_receipt(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<rec::ConfirmNegativeQuery>(req);
  cash::delete_voucher(*app.pool, kReceiptKind, req.param("id"), caller.sub,
                       q.confirm_negative_balance.value_or(false));
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá phiếu thu"}})));
}

}  // namespace

std::vector<Route> receipt_routes() {
  return {
      {"GET", "/api/receipts", list_receipts},
      {"POST", "/api/receipts", create_receipt},
      {"GET", "/api/receipts/:id", get_receipt},
      {"PUT", "/api/receipts/:id", update_receipt},
      {"DELETE", "/api/receipts/:id", delete_receipt},
  };
}

}  // namespace korvani::handlers
