// POST /api/sales: a sale order (BH) issues its lines from stock at the current average cost,
// prices them with discount and VAT, stores its fees, takes a payment at once through a PT
// receipt and keeps the customer within the credit limit. One transaction: a refusal anywhere
// leaves no order, no stock change and no number used.
#include <algorithm>
#include <cmath>
#include <map>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/audit/audit_store.h"
#include "server/cash/guards.h"
#include "server/cash/vouchers.h"
#include "server/db/commit_outcome.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/master/references.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/sales/commissions.h"
#include "server/sales/create.h"
#include "server/debt/customer_credit.h"
#include "server/sales/credit.h"
#include "server/sales/deposit_use.h"
#include "server/sales/fees.h"
#include "server/sales/issue.h"
#include "server/sales/lines.h"
#include "server/sales/money.h"
#include "server/sales/read.h"
#include "server/sales/routes.h"
#include "server/stock/cost_mode.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

namespace rec = api::sales;

}  // namespace

// Opens and commits its own transaction. Cheap checks run on the pool first; then the locks are
// taken, the date rules are judged again, the lines are checked and priced, and only then is a
// number drawn and the order written. Stock, deposits, payment and the credit check follow in that
// order, because each builds on the amounts or rows before it. With `source_quotation_id` the
// quotation is marked converted in the same transaction, and `answer`, when given, builds the
// response text before the commit.
CreatedSale create_sale_order(const AppState& app, const std::string& user, const SaleConfirmFlags& flags,
                              const rec::CreateSaleOrderRequest& r, const std::optional<std::string>& source_quotation_id,
                              bool use_open_deposits, const OrderAnswer& answer) {
  auto& pool = *app.pool;
  // Checks on the request and the master rows, before any transaction.
  check_sale_line_numbers(r.items);
  check_sale_fee_amounts({r.extra_fee_1, r.extra_fee_2, r.extra_fee_3}, r.fees);
  auto customer = pool.query("SELECT no_credit, name FROM customers WHERE id = $1 AND is_active = TRUE", {r.customer_id});
  if (customer.empty()) throw AppError::not_found("Khách hàng không tồn tại hoặc đã ngừng giao dịch");
  // A null no_credit counts as false, so such a customer may owe.
  const bool no_credit = customer[0].opt_bool(0).value_or(false);
  const std::string customer_name = customer[0].opt_str(1).value_or("");
  const auto order_warehouse = require_line_warehouse(resolve_sale_warehouse(r.warehouse_id, r.items, {}));
  auto active = [&](const std::string& w) {
    return pool.query("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {w})[0].i64(0) > 0;
  };
  if (!active(order_warehouse))
    throw AppError::not_found("Kho '" + sale_warehouse_name(pool, order_warehouse) +
                              "' không tồn tại hoặc đã ngừng sử dụng");
  // A line with a blank warehouse of its own is passed over here; the order's warehouse was
  // checked just above.
  for (const auto& line : r.items) {
    const auto own = trimmed(line.warehouse_id.value_or(""));
    if (!own.empty() && !active(own))
      throw AppError::not_found("Kho '" + sale_warehouse_name(pool, own) +
                                "' của dòng hàng không tồn tại hoặc đã ngừng sử dụng");
  }
  // One reading of the clock serves the default order date, the row stamps and the receipt, so
  // they agree with each other.
  const auto now = unix_now();
  const std::int64_t order_date = r.order_date.value_or(now);
  // An early refusal only: on the pool the month's lock does not last into the order's
  // transaction, so the check is repeated there.
  rules::check_period_lock(pool, order_date);
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  const bool specific_cost = stock::read_cost_method(pool) == stock::CostMethod::Specific;
  const bool expiry_confirm = db::get_config_flag(pool, "sale_expired_lot_confirm", true);
  const bool override_allowed = db::get_config_flag_nonblank(pool, "credit_limit_owner_override", true);
  const auto policy = read_fee_pnl_policy(pool);

  // Units and the whole-unit rule, line by line.
  auto lines = prepare_sale_lines(pool, r.items, order_warehouse);
  // Made before the insert because the daily-lock check already needs an id.
  const std::string order_id = new_ulid();

  auto tx = pool.begin();
  stock::PairSet pairs;
  // The pairs are gathered from all lines first, so that one call takes the stock locks for the
  // whole order.
  for (const auto& p : lines) pairs.insert({p.line->product_id, p.warehouse_id});
  stock::lock_stock_keys(tx, pairs);
  // Taken before the customer's deposits and debt are read below, since pricing and the credit
  // check depend on them.
  debt::lock_customer_orders(tx, r.customer_id);
  const double paid = r.paid.value_or(0);
  // The account named for the payment is locked now, in the fixed lock order; it is checked
  // when the payment step reaches it.
  if (paid > 0 && r.payment_account_id) cash::lock_money_accounts(tx, {*r.payment_account_id});
  // Closed months and locked days are judged under the locks, on what the database holds now.
  rules::check_period_lock(tx, order_date);
  // No order is stored under this id yet, so the lock judges it as a new voucher.
  rules::check_daily_lock(tx, user, "sale", order_id, order_date);
  // A blank salesperson is none; an unknown one is refused here rather than by the foreign key.
  const auto employee = r.employee_id && !trimmed(*r.employee_id).empty() ? r.employee_id : std::nullopt;
  master::require_reference(tx, master::Reference::user, employee);

  auto slots = deposits::load_deposit_price_slots(tx, r.customer_id, order_date, std::nullopt);
  const LineCheckRules line_rules{allow_negative, specific_cost, expiry_confirm, now};
  // The line check hands its findings on expired lots straight to the refusal, where the caller's
  // confirmation is taken into account.
  refuse_expired_lots(check_sale_lines(tx, lines, line_rules), flags.confirm_expired_lot);

  // Pricing, piece by piece.
  const auto [subtotal, discount_total, vat_total] = price_sale_lines(tx, slots, lines);
  // A missing or negative fee counts as 0, both in the total and in the stored column.
  auto slot = [](std::optional<double> v) { return std::max(v.value_or(0), 0.0); };
  const double fee1 = slot(r.extra_fee_1), fee2 = slot(r.extra_fee_2), fee3 = slot(r.extra_fee_3);
  double other_fees = 0;
  if (r.fees)
    for (const auto& fee : *r.fees) other_fees += std::max(fee.amount, 0.0);
  // Revenue leaves out VAT and fees. A subtotal of 1,000,000 with a discount of 100,000, VAT of
  // 90,000 and one fee of 50,000 gives a revenue of 900,000 and a total of 1,040,000.
  const double revenue = subtotal - discount_total;
  const double total = revenue + vat_total + fee1 + fee2 + fee3 + other_fees;
  // Sums of very large amounts can overflow to infinity or become NaN; they are refused before a
  // number is drawn or a row written.
  if (!std::isfinite(total)) throw AppError::bad_request("Số tiền của đơn bán quá lớn");

  // Read before the order row exists, so this order is not part of it; the credit check later
  // takes it as the starting point.
  const double debt_before = debt::customer_current_debt(tx, r.customer_id);
  // Drawn only after the line and price checks, because the counter row stays locked from here to
  // the end of the transaction and other sales of that month wait for it.
  const auto order_no = rules::next_document_number(tx, "BH", order_date);
  // The order starts unpaid: paid is 0, remaining equals the total through the shared $11, and the
  // status is pending. The payment step below changes these.
  tx.exec("INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, subtotal, "
          "discount_total, revenue, vat_total, total, paid, remaining, status, note, created_by, updated_by, "
          "created_at, updated_at, extra_fee_1, extra_fee_2, extra_fee_3) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
          "$10, $11, 0, $11, 'pending', $12, $13, $13, $14, $14, $15, $16, $17)",
          {order_id, order_no, order_date, r.customer_id, employee, order_warehouse, subtotal, discount_total,
           revenue, vat_total, total, r.note, user, now, fee1, fee2, fee3});

  // Fees: a blank label is stored as "Phí khác", so the rows, other_fees and the total agree.
  replace_sale_fees(tx, order_id, r.fees, policy, now);
  // The policy read before the transaction is written onto the order itself, one flag for each of
  // the three fixed fee slots.
  tx.exec("UPDATE sale_orders SET extra_fee_1_in_pnl = $1, extra_fee_2_in_pnl = $2, extra_fee_3_in_pnl = $3 WHERE id "
          "= $4",
          {extra_fee_in_pnl(policy, 0), extra_fee_in_pnl(policy, 1), extra_fee_in_pnl(policy, 2), order_id});

  // Stock issue, piece by piece; the positions' costs are then replayed from their ledgers.
  const auto touched = write_sale_pieces(tx, order_id, r.customer_id, order_date, lines, now);
  // Limited to the keys that the issue reports as touched, and run after it so that the replay
  // includes the new movements.
  stock::recompute_stock_cost_for_keys(tx, touched);

  // The deposits' money pays the lines of their products first; the rest is paid now or owed.
  const double deposit_applied =
      use_open_deposits ? apply_open_deposits(tx, r.customer_id, order_id, total, piece_totals(lines), now) : 0.0;

  // Payment at creation.
  const double rest = total - deposit_applied;
  // An order that uses a deposit may not leave a debt. With a total of 1,000,000 and 400,000 from
  // deposits the rest is 600,000: paying 500,000 is refused and paying 600,000 passes. When the
  // deposits cover the whole total, or none was applied, this rule does not apply.
  if (deposit_applied > kMoneyTolerance && rest > kMoneyTolerance && rest > paid + kMoneyTolerance)
    throw AppError::bad_request("Đơn dùng cọc — phải thanh toán đủ phần dư " + rounded_whole(rest) +
                                "đ ngay, không được ghi nợ. (Cọc đã trừ " + rounded_whole(deposit_applied) +
                                "đ, đơn còn lại " + rounded_whole(rest) + "đ.)");
  if (paid > 0) {
    // Measured against what the deposits left, not against the total: after 400,000 of deposits on
    // 1,000,000, a payment of 700,000 is refused. In the message the rest is floored at 0.
    if (paid > rest + kMoneyTolerance)
      throw AppError::bad_request("Số tiền thanh toán (" + rounded_whole(paid) +
                                  ") vượt quá công nợ còn lại của đơn (" + rounded_whole(std::max(rest, 0.0)) +
                                  "). (Tổng đơn " + rounded_whole(total) + "đ, cọc đã trừ " +
                                  rounded_whole(deposit_applied) + "đ.)");
    const auto account = cash::resolve_payment_account(tx, r.payment_account_id);
    // When the request names no account, the resolved one has not been locked earlier, so it is
    // locked here before the receipt is written.
    cash::lock_money_accounts(tx, {account});
    cash::write_order_voucher(tx, cash::VoucherKind::receipt,
                              {order_date, r.customer_id, account, paid, "Thu tiền đơn bán " + order_no, order_id,
                               user, now});
    // The right-hand sides all see the row as it was before this update, so the payment is
    // subtracted once although paid changes in the same statement. With a total of 1,000,000,
    // nothing paid before and 400,000 now, remaining becomes 600,000 and the status partial. A
    // remainder of 0.01 or less counts as paid.
    tx.exec("UPDATE sale_orders SET paid = paid + $1, remaining = total - paid - $1, status = CASE WHEN (total - paid "
            "- $1) <= 0.01 THEN 'paid' WHEN (paid + $1) > 0 THEN 'partial' ELSE 'pending' END, updated_at = $2 WHERE "
            "id = $3",
            {paid, now, order_id});
  }
  // Comes after deposits and payment, so a cash-only customer passes when the two together cover
  // the total within the tolerance.
  if (no_credit && total - deposit_applied - paid > kMoneyTolerance)
    throw AppError::bad_request("Khách '" + customer_name + "' chỉ bán tiền mặt (không cho nợ) — phải thu đủ.");
  // Runs once the order, its deposits and its payment are in the transaction. The text it returns
  // goes to the audit call below, which writes in the same transaction, so an audit entry does not
  // outlive a refused order.
  auto override_text = check_credit_limit(tx, r.customer_id, user, debt_before, override_allowed,
                                          flags.confirm_over_limit, flags.over_limit_reason);
  audit::write_override_audit(tx, user, "POST", "/api/sales", "sale_orders", order_id, order_no, override_text);
  // Reads the order and its lines back through the transaction, so it has to follow their
  // insertion.
  rebuild_sale_commissions(tx, order_id, now);
  // The condition on the status makes conversion happen once: if two requests convert the same
  // quotation, the second waits for the first, then matches no row, and the Conflict rolls back
  // its whole order.
  if (source_quotation_id &&
      tx.exec("UPDATE quotations SET status = 'converted', converted_sale_id = $1 WHERE id = $2 AND status <> "
              "'converted' AND converted_sale_id IS NULL",
              {order_id, *source_quotation_id})
              .affected_rows() == 0)
    throw AppError::conflict("Báo giá đã được chuyển thành đơn rồi");
  debt::apply_customer_credit(tx, r.customer_id, now);
  // The callback receives the open transaction, so it can read the new order before the commit.
  // Without a callback the text is empty.
  auto answer_text =
      db::commit_with_answer(tx, [&](db::Tx& t) { return answer ? answer(t, order_id) : std::string(); });
  return {order_id, order_no, std::move(answer_text)};
}

// Only a JSON true sets a flag; the text "true" or the number 1 leaves it false. A body that is
// not an object gives the defaults, and a reason that is blank after trimming counts as not given.
SaleConfirmFlags read_confirm_flags(const json::Value& body) {
  SaleConfirmFlags out;
  if (!body.is_object()) return out;
  auto is_true = [&](std::string_view key) {
    const auto* v = body.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  out.confirm_expired_lot = is_true("confirm_expired_lot");
  out.confirm_over_limit = is_true("confirm_over_limit");
  if (const auto* v = body.find("over_limit_reason"); v && v->is_string()) {
    auto reason = trimmed(v->as_string());
    if (!reason.empty()) out.over_limit_reason = std::move(reason);
  }
  return out;
}

namespace {

// The flags and the order come from the same parsed body. The finance permission is looked up
// before the order is created and handed to the answer. This route names no source quotation and
// lets open deposits pay.
http::Response post_sale_order(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto body = json::read_body_value(req);
  const auto flags = read_confirm_flags(body);
  const auto request = json::from_value<rec::CreateSaleOrderRequest>(body, "Dữ liệu đơn bán không hợp lệ: ");
  const bool finance = access::can_view_finance(*app.pool, caller.sub);
  const auto created = create_sale_order(app, caller.sub, flags, request, std::nullopt, true,
                                         [&](db::Tx& tx, const std::string& id) { return saved_order_answer(tx, id, finance); });
  return http::Response::json(200, created.answer);
}

}  // namespace

std::vector<Route> sale_create_routes() { return {{"POST", "/api/sales", post_sale_order}}; }

}  // namespace korvani::sales
