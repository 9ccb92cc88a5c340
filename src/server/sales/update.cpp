// PUT /api/sales/:id: a stored sale order edited in place. Without `items` only the header
// changes (customer, salesperson, date, note, labelled fees) and money may be added; with them
// the lines are rewritten whole: the stored issue is given back, the new lines are checked and
// issued at the costs of the moment, and every touched position is replayed from its ledger.
// One transaction: a refusal anywhere leaves the order, its stock and its money as they were.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/audit/audit_store.h"
#include "server/cash/guards.h"
#include "server/cash/vouchers.h"
#include "server/db/commit_outcome.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/customer_credit.h"
#include "server/debt/partners.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/json.h"
#include "server/master/references.h"
#include "server/master/units.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/sales/commissions.h"
#include "server/sales/create.h"
#include "server/sales/credit.h"
#include "server/sales/fees.h"
#include "server/sales/issue.h"
#include "server/sales/money.h"
#include "server/sales/read.h"
#include "server/sales/routes.h"
#include "server/sales/update.h"
#include "server/stock/blockers.h"
#include "server/stock/cost_mode.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

namespace rec = api::sales;

std::optional<std::string> non_blank_text(const std::optional<std::string>& s) {
  if (!s || trimmed(*s).empty()) return std::nullopt;
  return s;
}

// paid > 0: 'partial' while something remains, else 'paid'; nothing paid: 'pending'.
std::string status_for(double paid, double remaining) {
  if (paid > 0) return remaining > 0 ? "partial" : "paid";
  return "pending";
}

// The order row as the edit judges it, read under its row lock.
struct StoredOrder {
  double total = 0, paid = 0;
  std::string warehouse_id, customer_id, order_no;
  std::int64_t order_date = 0, updated_at = 0;
  std::optional<std::int64_t> confirmed_at;
  std::optional<std::string> employee_id;
  double fee_slots = 0, deposit_applied = 0;
};

StoredOrder read_stored(db::Executor& ex, std::string_view id, bool lock) {
  auto rows = ex.run(std::string("SELECT total, paid, warehouse_id, customer_id, order_date, warehouse_confirmed_at, "
                                 "COALESCE(extra_fee_1, 0)::float8 + COALESCE(extra_fee_2, 0)::float8 + "
                                 "COALESCE(extra_fee_3, 0)::float8, COALESCE(deposit_applied, 0)::float8, updated_at, "
                                 "order_no, employee_id FROM sale_orders WHERE id = $1") +
                         (lock ? " FOR UPDATE" : ""),
                     {id});
  if (rows.empty()) throw AppError::not_found(std::string(kSaleGone));
  const auto row = rows[0];
  StoredOrder s;
  s.total = row.f64(0);
  s.paid = row.f64(1);
  s.warehouse_id = row.str(2);
  s.customer_id = row.str(3);
  s.order_date = row.i64(4);
  s.confirmed_at = row.opt_i64(5);
  s.fee_slots = row.f64(6);
  s.deposit_applied = row.f64(7);
  s.updated_at = row.i64(8);
  s.order_no = row.str(9);
  s.employee_id = row.opt_str(10);
  return s;
}

void refuse_confirmed(const StoredOrder& s) {
  if (s.confirmed_at)
    throw AppError::bad_request("Đơn đã được thủ kho xác nhận xuất kho — không thể sửa. Hàng đã đi khỏi kho.");
}

db::Result stored_line_keys(db::Executor& ex, std::string_view id) {
  return ex.run("SELECT product_id, warehouse_id FROM sale_order_items WHERE sale_order_id = $1", {id});
}

// Money attached to the old customer: receipts, allocations, deposits used or paid money.
void check_customer_change(db::Tx& tx, std::string_view id, const StoredOrder& s, const std::string& new_customer) {
  const auto attached = tx.exec("SELECT (SELECT COUNT(*) FROM receipts WHERE sale_order_id = $1) + (SELECT COUNT(*) "
                                "FROM receipt_allocations WHERE sale_order_id = $1) + (SELECT COUNT(*) FROM "
                                "sale_deposit_apps WHERE sale_order_id = $1)",
                                {id})[0]
                            .i64(0);
  if (attached >= 1 || s.deposit_applied > kMoneyTolerance || s.paid > kMoneyTolerance) {
    auto receipts = stock::find_receipts_for_sale_order(tx, id);
    if (!receipts.refs.empty())
      throw AppError::blocked("Không đổi được khách hàng của đơn đã có phiếu thu " +
                                  stock::join_doc_numbers(receipts.refs,
                                                          static_cast<std::int64_t>(receipts.refs.size())) +
                                  " (tiền đã gắn khách cũ). Hãy xoá phiếu thu/huỷ cọc trước, hoặc xoá đơn và tạo lại.",
                              receipts.refs);
    throw AppError::bad_request("Không đổi được khách hàng của đơn đã có phiếu thu hoặc đã trừ cọc (tiền đã gắn "
                                "khách cũ). Hãy xoá phiếu thu/huỷ cọc trước, hoặc xoá đơn và tạo lại.");
  }
  if (tx.exec("SELECT COUNT(*) FROM customers WHERE id = $1 AND is_active = TRUE", {new_customer})[0].i64(0) == 0)
    throw AppError::not_found("Khách hàng mới không tồn tại hoặc đã ngừng giao dịch");
}

void check_line_blockers(db::Tx& tx, std::string_view id) {
  refuse_sale_returns(tx, id, " — không sửa được dòng hàng. Xoá các phiếu trả hàng trước rồi mới sửa đơn.");
  auto consigned = tx.exec("SELECT sale_no FROM consignment_sales WHERE generated_sale_order_id = $1 LIMIT 1", {id});
  if (!consigned.empty())
    throw AppError::conflict("Đơn này sinh từ phiếu báo bán ký gửi " + consigned[0].str(0) +
                             " (hàng đã xuất kho lúc gửi) — không sửa được dòng hàng, chỉ sửa được ghi chú/ngày/khách. "
                             "Muốn đổi hàng hãy xoá đơn rồi lập đơn mới.");
}

struct EditContext {
  const AppState& app;
  const std::string& user;
  const std::string& id;
  const rec::UpdateSaleOrderRequest& r;
  const SaleConfirmFlags& flags;
  const StoredOrder& stored;
  const std::string& header_warehouse;
  const std::string& customer;
  std::optional<std::string> employee;  // the salesperson after the edit
  std::int64_t order_date = 0;
  std::int64_t now = 0;
};

// Gives back the stored issue, writes the new lines and their stock, and rewrites the order's
// amounts. Gives the positions touched, the stored ones and the new ones.
stock::KeySet rewrite_lines(db::Tx& tx, const EditContext& c) {
  const auto& s = c.stored;
  auto stored = tx.exec("SELECT product_id, unit, quantity, lot_serial, warehouse_id FROM sale_order_items WHERE "
                        "sale_order_id = $1",
                        {c.id});
  const auto held_pairs = stock::collect_stock_pairs_set(stored, s.warehouse_id);
  const auto held_keys = stock::collect_stock_keys_rows(stored, s.warehouse_id);
  auto touched = give_back_sale_lines(tx, stored, s.warehouse_id);
  tx.exec("DELETE FROM sale_order_items WHERE sale_order_id = $1", {c.id});

  LineCheckRules line_rules;
  line_rules.allow_negative = db::get_config_flag(tx, "allow_negative_stock", false);
  line_rules.specific_cost = stock::read_cost_method(tx) == stock::CostMethod::Specific;
  line_rules.expiry_confirm = db::get_config_flag(tx, "sale_expired_lot_confirm", true);
  line_rules.now = c.now;
  line_rules.held_pairs = &held_pairs;
  line_rules.held_keys = &held_keys;
  auto lines = prepare_sale_lines(tx, *c.r.items, c.header_warehouse);
  // A line's warehouse, its own or the order's, must be in use unless the order already held
  // that pair: a stopped warehouse keeps its lines but takes no new product, and an unknown one
  // is refused here rather than by a foreign key.
  for (const auto& line : lines) {
    if (held_pairs.contains({line.line->product_id, line.warehouse_id})) continue;
    if (tx.exec("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {line.warehouse_id})[0].i64(0) ==
        0)
      throw AppError::not_found("Kho '" + sale_warehouse_name(tx, line.warehouse_id) +
                                "' của dòng hàng không tồn tại hoặc đã ngừng sử dụng");
  }
  // The order's own draws on deposit items are free again for its new lines.
  auto slots = deposits::load_deposit_price_slots(tx, c.customer, c.order_date, c.id);
  refuse_expired_lots(check_sale_lines(tx, lines, line_rules), c.flags.confirm_expired_lot);
  const auto sums = price_sale_lines(tx, slots, lines);

  const double revenue = sums.subtotal - sums.discount_total;
  const double fees = replace_sale_fees(tx, c.id, c.r.fees, read_fee_pnl_policy(tx), c.now);
  const double total = revenue + sums.vat_total + fees + s.fee_slots;
  if (!std::isfinite(total)) throw AppError::bad_request("Số tiền của đơn bán quá lớn");
  // Credit applied automatically leaves an order that became too small for it.
  double paid = s.paid;
  if (paid > total + kMoneyTolerance && debt::rehome_auto_credit_allocations(tx, c.id, c.now) > kMoneyTolerance)
    paid = tx.exec("SELECT paid::float8 FROM sale_orders WHERE id = $1", {c.id})[0].f64(0);
  if (paid > total + kMoneyTolerance)
    throw AppError::bad_request("Tổng đơn mới (" + rounded_whole(total) + ") nhỏ hơn số đã thu (" +
                                rounded_whole(paid) + "). Huỷ/sửa phiếu thu trước khi giảm đơn.");
  const double remaining = std::max(total - paid, 0.0);
  tx.exec("UPDATE sale_orders SET customer_id = $1, employee_id = $2, warehouse_id = $3, order_date = $4, subtotal = "
          "$5, discount_total = $6, revenue = $7, vat_total = $8, total = $9, remaining = $10, status = $11, note = "
          "COALESCE($12, note), updated_by = $13, updated_at = $14 WHERE id = $15",
          {c.customer, c.employee, c.header_warehouse, c.order_date, sums.subtotal, sums.discount_total, revenue,
           sums.vat_total, total, remaining, status_for(paid, remaining), c.r.note, c.user, c.now, c.id});
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'sale' AND ref_id = $1", {c.id});
  touched.merge(write_sale_pieces(tx, c.id, c.customer, c.order_date, lines, c.now));
  return touched;
}

// Header only: the lines and their stock stay; new labelled fees change the total.
void edit_header(db::Tx& tx, const EditContext& c) {
  tx.exec("UPDATE sale_orders SET customer_id = $1, employee_id = $2, order_date = $3, note = COALESCE($4, note), "
          "updated_by = $5, updated_at = $6 WHERE id = $7",
          {c.customer, c.employee, c.order_date, c.r.note, c.user, c.now, c.id});
  if (!c.r.fees) return;
  const double fees = replace_sale_fees(tx, c.id, c.r.fees, read_fee_pnl_policy(tx), c.now);
  auto found = tx.exec("SELECT revenue, vat_total, paid, COALESCE(extra_fee_1, 0)::float8 + COALESCE(extra_fee_2, "
                     "0)::float8 + COALESCE(extra_fee_3, 0)::float8 FROM sale_orders WHERE id = $1",
                     {c.id});
  const auto row = found[0];
  const double paid = row.f64(2);
  const double total = row.f64(0) + row.f64(1) + fees + row.f64(3);
  if (total + kMoneyTolerance < paid)
    throw AppError::bad_request("Tổng đơn mới (" + rounded_whole(total) + ") nhỏ hơn số đã thu (" +
                                rounded_whole(paid) + "). Huỷ/sửa phiếu thu trước khi giảm đơn.");
  const double remaining = std::max(total - paid, 0.0);
  tx.exec("UPDATE sale_orders SET total = $1, remaining = $2, status = $3 WHERE id = $4",
          {total, remaining, status_for(paid, remaining), c.id});
}

// `paid` is what the order should have received in all: more money is one extra receipt; less
// is refused, since receipts are undone where they were written.
void change_paid(db::Tx& tx, const EditContext& c, double requested) {
  auto found = tx.exec("SELECT total, paid, order_no FROM sale_orders WHERE id = $1", {c.id});
  const auto row = found[0];
  const double total = row.f64(0), paid = row.f64(1);
  const double d = requested - paid;
  if (d < -kMoneyTolerance && requested + kMoneyTolerance < std::min(paid, total))
    throw AppError::bad_request("Không giảm được số đã thanh toán (" + rounded_whole(paid) +
                                "đ) khi sửa đơn. Muốn giảm thì sửa hoặc xoá phiếu thu của đơn.");
  if (d <= kMoneyTolerance) return;
  if (requested > total + kMoneyTolerance)
    throw AppError::bad_request("Số đã thanh toán (" + rounded_whole(requested) + ") vượt quá tổng đơn (" +
                                rounded_whole(total) + ").");
  const auto account = cash::resolve_payment_account(tx, c.r.payment_account_id);
  cash::lock_money_accounts(tx, {account});
  rules::check_period_lock(tx, c.now);
  cash::write_order_voucher(tx, cash::VoucherKind::receipt,
                            {c.now, c.customer, account, d, "Thu bổ sung khi sửa đơn bán " + row.str(2), c.id, c.user,
                             c.now});
  tx.exec("UPDATE sale_orders SET paid = paid + $1, remaining = total - (paid + $1), status = CASE WHEN total - (paid + "
          "$1) <= 0.01 THEN 'paid' WHEN paid + $1 > 0 THEN 'partial' ELSE 'pending' END, updated_at = $2 WHERE id = $3",
          {d, c.now, c.id});
}

}  // namespace

std::string update_sale_order(const AppState& app, const std::string& user, const std::string& id,
                              const rec::UpdateSaleOrderRequest& r, std::optional<std::int64_t> expected_updated_at,
                              const SaleConfirmFlags& flags, const OrderAnswer& answer) {
  auto& pool = *app.pool;
  const bool rewrite = r.items.has_value();
  if (rewrite) check_sale_line_numbers(*r.items);
  if (r.fees) check_sale_fee_amounts({}, r.fees);
  // A first read picks the stock keys; every refusal is judged again on the locked row.
  const auto seen = read_stored(pool, id, false);
  refuse_confirmed(seen);
  const bool date_moves = r.order_date && *r.order_date != seen.order_date;
  const auto header_warehouse = [&] {
    if (!rewrite) return seen.warehouse_id;
    return resolve_sale_warehouse(r.warehouse_id, *r.items, seen.warehouse_id).value_or(seen.warehouse_id);
  }();
  const auto now = unix_now();

  auto tx = pool.begin();
  // The stored lines' pairs and the new ones. A date change moves the order in its ledgers,
  // so its positions are locked and replayed even when the lines stay.
  stock::PairSet locked;
  if (rewrite || date_moves) {
    locked = stock::collect_stock_pairs_set(stored_line_keys(tx, id), seen.warehouse_id);
    if (rewrite)
      for (const auto& line : *r.items) locked.insert({line.product_id, sale_line_warehouse(line, header_warehouse)});
    stock::lock_stock_keys(tx, locked);
  }
  // The customers' order locks come before the order's row lock, as in every save that takes
  // both: a new sale holds its customer's lock while it locks that customer's open orders, so the
  // other order here would wait on it in a cycle.
  const auto new_customer = non_blank_text(r.customer_id);
  debt::lock_debt_parties(tx, {seen.customer_id, new_customer.value_or(seen.customer_id)}, {});
  const auto s = read_stored(tx, id, true);
  refuse_confirmed(s);
  const std::int64_t order_date = r.order_date.value_or(s.order_date);
  rules::check_period_lock(tx, s.order_date);
  rules::check_daily_lock(tx, user, "sale", id, s.order_date);
  if (order_date != s.order_date) {
    rules::check_period_lock(tx, order_date);
    rules::check_daily_lock(tx, user, "sale", id, order_date);
  }
  if (new_customer && *new_customer != s.customer_id) check_customer_change(tx, id, s, *new_customer);
  if (rewrite) check_line_blockers(tx, id);
  if (expected_updated_at && *expected_updated_at != s.updated_at)
    throw AppError::conflict("Đơn " + s.order_no + " đã được người khác sửa lúc " +
                             format_local_datetime(s.updated_at) + " — tải lại đơn rồi sửa lại.");
  const std::int64_t stamp = std::max(now, s.updated_at + 1);
  if (rewrite || date_moves)
    stock::require_rows_inside_keys(stored_line_keys(tx, id), s.warehouse_id, locked,
                                    "Đơn " + s.order_no + " vừa được người khác sửa — tải lại đơn rồi sửa lại.");

  const std::string customer = new_customer.value_or(s.customer_id);
  // Already held unless another edit moved the order to a new customer since the first read.
  debt::lock_customer_orders(tx, customer);
  // A blank salesperson clears it; an unknown one is refused rather than left to the foreign key.
  auto employee = s.employee_id;
  if (r.employee_id) {
    employee = non_blank_text(r.employee_id);
    master::require_reference(tx, master::Reference::user, employee);
  }
  const double debt_before = debt::customer_current_debt(tx, customer);
  const bool override_allowed = db::get_config_flag_nonblank(tx, "credit_limit_owner_override", true);

  EditContext c{app, user, id, r, flags, s, header_warehouse, customer, employee, order_date, now};
  if (rewrite) {
    auto touched = rewrite_lines(tx, c);
    stock::recompute_stock_cost_for_keys(tx, touched);
    rebuild_sale_commissions(tx, id, now);
  } else {
    edit_header(tx, c);
    if (date_moves)
      stock::recompute_stock_cost_for_keys(
          tx, stock::collect_stock_keys_rows(tx.exec("SELECT product_id, warehouse_id, lot_serial FROM "
                                                     "sale_order_items WHERE sale_order_id = $1",
                                                     {id}),
                                             s.warehouse_id));
    // Commissions follow the salesperson and the rules valid on the order date.
    if (date_moves || employee != s.employee_id) rebuild_sale_commissions(tx, id, now);
  }
  // The prices the order agreed, earlier ones included, stay those of its customer on its date.
  if (customer != s.customer_id || order_date != s.order_date)
    tx.exec("UPDATE price_history SET customer_id = $1, txn_date = $2 WHERE sale_order_id = $3",
            {customer, order_date, id});
  if (r.paid) change_paid(tx, c, *r.paid);

  auto owing_found = tx.exec("SELECT COALESCE(so.remaining, 0)::float8, COALESCE(c.no_credit, FALSE), COALESCE(c.name, '') "
                       "FROM sale_orders so LEFT JOIN customers c ON c.id = so.customer_id WHERE so.id = $1",
                       {id});
  const auto owing = owing_found[0];
  if (owing.f64(0) > kMoneyTolerance && owing.boolean(1))
    throw AppError::bad_request("Khách '" + owing.str(2) + "' chỉ bán tiền mặt (không cho nợ) — phải thu đủ.");
  auto override_text = check_credit_limit(tx, customer, user, debt_before, override_allowed, flags.confirm_over_limit,
                                          flags.over_limit_reason);
  audit::write_override_audit(tx, user, "PUT", "/api/sales/" + id, "sale_orders", id, s.order_no, override_text);
  // The customer's credit pays what is open, before the stamp: the order's stamp is written
  // last, so it only ever rises.
  debt::apply_customer_credit(tx, customer, now);
  tx.exec("UPDATE sale_orders SET updated_at = $1 WHERE id = $2", {stamp, id});
  return db::commit_with_answer(tx, [&](db::Tx& t) { return answer(t, id); });
}

namespace {

http::Response put_sale_order(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const std::string id(req.param("id"));
  const auto body = json::read_body_value(req);
  const auto expected = read_expected_stamp(body);
  const auto flags = read_confirm_flags(body);
  const auto request = json::from_value<rec::UpdateSaleOrderRequest>(body, "Dữ liệu đơn bán không hợp lệ: ");
  const bool finance = access::can_view_finance(*app.pool, caller.sub);
  return http::Response::json(
      200, update_sale_order(app, caller.sub, id, request, expected, flags,
                             [&](db::Tx& tx, const std::string& order) { return saved_order_answer(tx, order, finance); }));
}

}  // namespace

std::vector<Route> sale_update_routes() { return {{"PUT", "/api/sales/:id", put_sale_order}}; }

}  // namespace korvani::sales
