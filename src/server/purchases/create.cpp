// POST /api/purchases: a purchase order (MH) brings its lines into stock at moving-average
// cost, with its fees spread into that cost when the business wants it, pays what was paid at
// creation through a PC voucher and keeps the supplier within its credit limit. One
// transaction: a refusal anywhere leaves no order, no stock change and no number used.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "server/access/authenticate.h"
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
#include "server/purchases/booking.h"
#include "server/purchases/credit.h"
#include "server/purchases/lines.h"
#include "server/purchases/read.h"
#include "server/purchases/records.h"
#include "server/purchases/routes.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/cost_mode.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::purchases {
namespace {

namespace rec = api::purchases;

// Against a total of 100, a payment of 100.005 passes and one of 100.02 is refused. An accepted
// excess leaves remaining slightly below zero, which is why the status update tests for <= 0 and
// not for zero.
constexpr double kPaidTolerance = 0.01;

// Gives the order's answer, read inside its transaction before the commit.
std::string create_purchase_order(const AppState& app, const std::string& user, const rec::CreatePurchaseOrderRequest& r) {
  // Everything before pool.begin() only reads, outside the transaction, so a refusal up to there
  // has nothing to roll back.
  auto& pool = *app.pool;
  validate_purchase_lines(r.items);
  validate_purchase_fees(r.extra_fee_1, r.extra_fee_2, r.extra_fee_3);

  auto supplier = pool.query("SELECT is_active FROM suppliers WHERE id = $1", {r.supplier_id});
  if (supplier.empty()) throw AppError::not_found("Không tìm thấy nhà cung cấp");
  if (!supplier[0].boolean(0)) throw AppError::bad_request("Nhà cung cấp đã ngừng giao dịch");

  const auto order_warehouse = require_line_warehouse(resolve_purchase_order_warehouse(r.warehouse_id, r.items, {}));
  std::vector<std::string> warehouses{order_warehouse};
  // A missing or blank line warehouse adds nothing to check; the order's own warehouse is in the
  // list from the start.
  for (const auto& line : r.items)
    if (line.warehouse_id && !trimmed(*line.warehouse_id).empty()) warehouses.push_back(*line.warehouse_id);
  for (const auto& w : warehouses)
    if (pool.query("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {w})[0].i64(0) == 0)
      throw AppError::not_found("Kho nhập không tồn tại hoặc đã ngừng sử dụng");

  const auto now = unix_now();
  // The order may be dated apart from now: the period and daily locks, the number and the voucher
  // go by order_date, while created_at and the stock movements are stamped with now.
  const std::int64_t order_date = r.order_date.value_or(now);
  rules::check_period_lock(pool, order_date);
  const bool cost_includes_vat = db::get_config_flag(pool, "gia_von_gom_vat", false);
  const bool specific_cost = stock::read_cost_method(pool) == stock::CostMethod::Specific;
  const auto lines = prepare_purchase_lines(pool, r.items, order_warehouse, {cost_includes_vat, specific_cost, nullptr});
  // Lines netting 1000 with 100 of VAT and fees of 50 make a total of 1150.
  double subtotal = 0, vat_total = 0;
  for (const auto& p : lines) {
    subtotal += p.amounts.net;
    vat_total += p.amounts.vat_amount;
  }
  const double fee1 = r.extra_fee_1.value_or(0), fee2 = r.extra_fee_2.value_or(0), fee3 = r.extra_fee_3.value_or(0);
  const double total = subtotal + vat_total + fee1 + fee2 + fee3;
  // Amounts beyond the range of a double would be stored as infinite; refused before any write.
  if (!std::isfinite(total)) throw AppError::bad_request("Số tiền của đơn mua quá lớn");
  // Made ahead of the row because the daily lock check already takes the order's id.
  const std::string order_id = new_ulid();
  // Stored on the order row next to cost_includes_vat, so the order records which settings it was
  // booked under.
  const bool fee_in_cost = db::get_config_flag(pool, "phi_mua_vao_gia_von", true);
  const double paid = r.paid.value_or(0);

  auto tx = pool.begin();
  // The set folds lines of the same product and warehouse into one lock, whatever their lots. All
  // locks are taken before the first booking, since book_purchase_line computes the new average
  // from a row it has read.
  stock::PairSet pairs;
  for (const auto& p : lines) pairs.insert({p.line->product_id, p.warehouse_id});
  stock::lock_stock_keys(tx, pairs);
  // Closed months and locked days are judged again under the locks, on what the database holds now.
  rules::check_period_lock(tx, order_date);
  rules::check_daily_lock(tx, user, "purchase", order_id, order_date);
  if (paid > total + kPaidTolerance)
    throw AppError::bad_request("Số tiền thanh toán (" + format_vnd(paid) + ") vượt quá tổng đơn (" +
                                format_vnd(total) + ")");
  // Taken before the debt is read, so that two orders for one supplier cannot both be judged
  // against the same earlier debt.
  debt::lock_supplier_orders(tx, r.supplier_id);
  std::string account;
  // An order with nothing paid resolves and locks no money account.
  if (paid > 0) {
    account = cash::resolve_payment_account(tx, r.payment_account_id);
    cash::lock_money_accounts(tx, {account});
  }
  // Has to be read before the order row is inserted, or this order would already count in the debt
  // that the credit check receives as the earlier one.
  const double debt_before = debt::supplier_current_debt(tx, r.supplier_id);
  const auto order_no = rules::next_document_number(tx, "MH", order_date);
  // The row starts unpaid, with $8 as both total and remaining; the update further down applies
  // the payment.
  tx.exec("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, subtotal, vat_total, total, "
          "paid, remaining, status, supplier_invoice_no, supplier_invoice_date, note, created_by, updated_by, "
          "created_at, updated_at, extra_fee_1, extra_fee_2, extra_fee_3, cost_includes_vat, fee_in_cost) VALUES ($1, "
          "$2, $3, $4, $5, $6, $7, $8, 0, $8, 'pending', $9, $10, $11, $12, $12, $13, $13, $14, $15, $16, $17, $18)",
          {order_id, order_no, order_date, r.supplier_id, order_warehouse, subtotal, vat_total, total,
           r.supplier_invoice_no, r.supplier_invoice_date, r.note, user, now, fee1, fee2, fee3, cost_includes_vat,
           fee_in_cost});
  // Collects each product, warehouse and lot position booked here, so the recompute below covers
  // every one of them.
  stock::KeySet touched;
  for (const auto& p : lines) {
    book_purchase_line(tx, p, order_id, now);
    touched.insert(p.key());
  }
  // Runs after the loop because it finds the lines by order id, so all of them must be written.
  // The keys it returns join the touched ones.
  if (fee_in_cost && fee1 + fee2 + fee3 > 0)
    touched.merge(stock::restamp_purchase_inbound_costs(tx, order_id, true));
  // Must follow the restamp: booking averaged in unit costs without the fees, and the recompute
  // brings the positions in line with the restamped movements.
  stock::recompute_stock_cost_for_keys(tx, touched);
  if (paid > 0) {
    // A missing confirmation counts as a refusal to go below zero, and the check comes before the
    // voucher is written.
    cash::check_negative_cash(tx, account, paid, r.confirm_negative_balance.value_or(false));
    cash::write_order_voucher(tx, cash::VoucherKind::payment,
                              {order_date, r.supplier_id, account, paid, "Chi tiền đơn mua " + order_no, order_id,
                               user, now});
    // With a total of 1150, paying 500 leaves 650 and 'partial', while paying 1150 leaves 0 and
    // 'paid'.
    tx.exec("UPDATE purchase_orders SET paid = $1, remaining = total - $1, status = CASE WHEN total - $1 <= 0 THEN "
            "'paid' ELSE 'partial' END, updated_at = $2 WHERE id = $3",
            {paid, now, order_id});
  }
  // Comes after the payment is recorded, so the limit can be weighed against the debt this order
  // really leaves. The text it returns goes into the audit entry below.
  auto override_text = check_supplier_credit_limit(tx, r.supplier_id, debt_before, user,
                                                   r.confirm_over_limit.value_or(false), r.over_limit_reason);
  audit::write_override_audit(tx, user, "POST", "/api/purchases", "purchase_orders", order_id, order_no,
                              override_text);
  return db::commit_with_answer(tx, [&](db::Tx& t) { return plain_order_answer(t, order_id); });
}

http::Response post_purchase_order(const http::Request& req, const AppState& app) {
  // Authentication precedes reading the body; caller.sub is then the user on the order, the
  // voucher and the audit entry.
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreatePurchaseOrderRequest>(req);
  return http::Response::json(200, create_purchase_order(app, caller.sub, body));
}

}  // namespace

// The handler is local to this file, so the route list is the way the server reaches it.
std::vector<Route> purchase_create_routes() {
  return {{"POST", "/api/purchases", post_purchase_order}};
}

}  // namespace korvani::purchases
