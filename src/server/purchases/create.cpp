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
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/purchases/credit.h"
#include "server/purchases/lines.h"
#include "server/purchases/read.h"
#include "server/purchases/records.h"
#include "server/purchases/routes.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::purchases {
namespace {

namespace rec = api::purchases;

constexpr double kPaidTolerance = 0.01;

struct PreparedLine {
  const rec::CreatePurchaseItemRequest* line = nullptr;
  std::string unit;  // the declared unit name the line is in
  std::string warehouse_id;
  std::optional<std::string> lot;  // normalised once: keys, row, stock and movement
  double base_quantity = 0;
  LineAmounts amounts;
  std::int32_t sort_order = 0;
  double unit_cost = 0;  // per line unit
  stock::StockKey key() const { return {line->product_id, warehouse_id, lot.value_or("")}; }
};

std::int32_t sort_order_of(const rec::CreatePurchaseItemRequest& line, std::size_t index) {
  const std::int64_t v = line.sort_order.value_or(static_cast<std::int64_t>(index));
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Books one line into its position at moving-average cost: the line row, the inventory row and
// the inbound movement. Lines of one position read the row the previous one wrote.
void book_line(db::Tx& tx, const PreparedLine& p, const std::string& order_id, std::int64_t now) {
  const auto& line = *p.line;
  tx.exec("INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, vat_pct, "
          "vat_amount, line_total, lot_serial, note, sort_order, warehouse_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
          "$9, $10, $11, $12, $13)",
          {new_ulid(), order_id, line.product_id, p.unit, line.quantity, line.unit_price, line.vat_pct.value_or(0),
           p.amounts.vat_amount, p.amounts.line_total, p.lot, line.note, p.sort_order, p.warehouse_id});
  const double value_in = line.quantity * p.unit_cost;
  const double movement_cost = p.base_quantity > 0 ? stock::round_cost(value_in / p.base_quantity) : p.unit_cost;
  auto row = tx.exec("SELECT quantity, avg_cost FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND "
                     "COALESCE(lot_serial, '') = $3",
                     {line.product_id, p.warehouse_id, p.lot.value_or("")});
  stock::ReplayState next{p.base_quantity, movement_cost};
  if (!row.empty()) next = stock::moving_average_in(row[0].f64(0), row[0].f64(1), p.base_quantity, value_in);
  tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost, expires_at) VALUES "
          "($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET "
          "quantity = EXCLUDED.quantity, avg_cost = EXCLUDED.avg_cost, expires_at = COALESCE(EXCLUDED.expires_at, "
          "inventory.expires_at)",
          {new_ulid(), line.product_id, p.warehouse_id, p.lot, next.quantity, next.avg_cost, line.expires_at});
  tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
          "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, 'in', $5, $6, 'purchase', $7, $8)",
          {new_ulid(), line.product_id, p.warehouse_id, p.lot, p.base_quantity, movement_cost, order_id, now});
}

std::string create_purchase_order(const AppState& app, const std::string& user, const rec::CreatePurchaseOrderRequest& r) {
  auto& pool = *app.pool;
  validate_purchase_lines(r.items);
  validate_purchase_fees(r.extra_fee_1, r.extra_fee_2, r.extra_fee_3);

  auto supplier = pool.query("SELECT is_active FROM suppliers WHERE id = $1", {r.supplier_id});
  if (supplier.empty()) throw AppError::not_found("Không tìm thấy nhà cung cấp");
  if (!supplier[0].boolean(0)) throw AppError::bad_request("Nhà cung cấp đã ngừng giao dịch");

  const auto order_warehouse = require_line_warehouse(resolve_purchase_order_warehouse(r.warehouse_id, r.items, {}));
  std::vector<std::string> warehouses{order_warehouse};
  for (const auto& line : r.items)
    if (line.warehouse_id && !trimmed(*line.warehouse_id).empty()) warehouses.push_back(*line.warehouse_id);
  for (const auto& w : warehouses)
    if (pool.query("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {w})[0].i64(0) == 0)
      throw AppError::not_found("Kho nhập không tồn tại hoặc đã ngừng sử dụng");

  const auto now = unix_now();
  const std::int64_t order_date = r.order_date.value_or(now);
  rules::check_period_lock(pool, order_date);
  const bool cost_includes_vat = db::get_config_flag(pool, "gia_von_gom_vat", false);
  const bool specific_cost = db::get_config_text(pool, "cost_method", "average") == "specific";

  std::vector<PreparedLine> lines(r.items.size());
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const auto& line = r.items[i];
    auto& p = lines[i];
    p.line = &line;
    p.warehouse_id = purchase_line_warehouse(line, order_warehouse);
    p.lot = stock::normalize_lot(line.lot_serial);
    // A product that is missing is refused below with its line number; the unit is checked first
    // because the whole-unit rule needs the base quantity.
    stock::LineUnit unit;
    try {
      unit = stock::resolve_line_unit(pool, line.product_id, line.unit);
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::NotFound) continue;
      throw;
    }
    p.unit = unit.unit;
    p.base_quantity = stock::line_base_quantity(line.quantity, unit);
    stock::check_whole_base_quantity(pool, unit.base_unit, p.base_quantity);
  }
  double subtotal = 0, vat_total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& p = lines[i];
    const auto& line = *p.line;
    auto product = pool.query("SELECT track_lot_serial, code, name FROM products WHERE id = $1 AND is_active = TRUE",
                              {line.product_id});
    if (product.empty())
      throw AppError::not_found("Dòng " + std::to_string(i + 1) + ": mặt hàng không tồn tại hoặc đã ngừng kinh doanh");
    const bool tracked = product[0].boolean(0);
    if ((tracked || specific_cost) && !p.lot)
      throw AppError::bad_request(require_lot_on_inbound(tracked, product[0].str(1), product[0].str(2)));
    p.amounts = purchase_line_amounts(line);
    subtotal += p.amounts.net;
    vat_total += p.amounts.vat_amount;
    p.unit_cost = stock::purchase_line_unit_cost(p.amounts.net, line.quantity, line.unit_price,
                                                 line.vat_pct.value_or(0), cost_includes_vat && line.vat_pct);
    p.sort_order = sort_order_of(line, i);
  }
  const double fee1 = r.extra_fee_1.value_or(0), fee2 = r.extra_fee_2.value_or(0), fee3 = r.extra_fee_3.value_or(0);
  const double total = subtotal + vat_total + fee1 + fee2 + fee3;
  // Amounts beyond the range of a double would be stored as infinite; refused before any write.
  if (!std::isfinite(total)) throw AppError::bad_request("Số tiền của đơn mua quá lớn");
  const std::string order_id = new_ulid();
  const bool fee_in_cost = db::get_config_flag(pool, "phi_mua_vao_gia_von", true);
  const double paid = r.paid.value_or(0);

  auto tx = pool.begin();
  stock::PairSet pairs;
  for (const auto& p : lines) pairs.insert({p.line->product_id, p.warehouse_id});
  stock::lock_stock_keys(tx, pairs);
  // Closed months and locked days are judged again under the locks, on what the database holds now.
  rules::check_period_lock(tx, order_date);
  rules::check_daily_lock(tx, user, "purchase", order_id, order_date);
  if (paid > total + kPaidTolerance)
    throw AppError::bad_request("Số tiền thanh toán (" + format_vnd(paid) + ") vượt quá tổng đơn (" +
                                format_vnd(total) + ")");
  if (supplier_credit_limit(tx, r.supplier_id) > 0) lock_supplier_credit(tx, r.supplier_id);
  std::string account;
  if (paid > 0) {
    account = cash::resolve_payment_account(tx, r.payment_account_id);
    cash::lock_money_accounts(tx, {account});
  }
  const double debt_before = debt::supplier_current_debt(tx, r.supplier_id);
  const auto order_no = rules::next_document_number(tx, "MH", order_date);
  tx.exec("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, subtotal, vat_total, total, "
          "paid, remaining, status, supplier_invoice_no, supplier_invoice_date, note, created_by, updated_by, "
          "created_at, updated_at, extra_fee_1, extra_fee_2, extra_fee_3, cost_includes_vat, fee_in_cost) VALUES ($1, "
          "$2, $3, $4, $5, $6, $7, $8, 0, $8, 'pending', $9, $10, $11, $12, $12, $13, $13, $14, $15, $16, $17, $18)",
          {order_id, order_no, order_date, r.supplier_id, order_warehouse, subtotal, vat_total, total,
           r.supplier_invoice_no, r.supplier_invoice_date, r.note, user, now, fee1, fee2, fee3, cost_includes_vat,
           fee_in_cost});
  stock::KeySet touched;
  for (const auto& p : lines) {
    book_line(tx, p, order_id, now);
    touched.insert(p.key());
  }
  if (fee_in_cost && fee1 + fee2 + fee3 > 0)
    touched.merge(stock::restamp_purchase_inbound_costs(tx, order_id, true));
  stock::recompute_stock_cost_for_keys(tx, touched);
  if (paid > 0) {
    cash::check_negative_cash(tx, account, paid, r.confirm_negative_balance.value_or(false));
    cash::write_order_voucher(tx, cash::VoucherKind::payment,
                              {order_date, r.supplier_id, account, paid, "Chi tiền đơn mua " + order_no, order_id,
                               user, now});
    tx.exec("UPDATE purchase_orders SET paid = $1, remaining = total - $1, status = CASE WHEN total - $1 <= 0 THEN "
            "'paid' ELSE 'partial' END, updated_at = $2 WHERE id = $3",
            {paid, now, order_id});
  }
  auto override_text = check_supplier_credit_limit(tx, r.supplier_id, debt_before, user,
                                                   r.confirm_over_limit.value_or(false), r.over_limit_reason);
  audit::write_override_audit(tx, user, "POST", "/api/purchases", "purchase_orders", order_id, order_no,
                              override_text);
  tx.commit();
  return order_id;
}

http::Response post_purchase_order(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreatePurchaseOrderRequest>(req);
  const auto id = create_purchase_order(app, caller.sub, body);
  return http::Response::json(200, plain_order_answer(*app.pool, id));
}

}  // namespace

std::vector<Route> purchase_create_routes() {
  return {{"POST", "/api/purchases", post_purchase_order}};
}

}  // namespace korvani::purchases
