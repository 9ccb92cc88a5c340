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
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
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
#include "server/sales/lines.h"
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

constexpr double kMoneyTolerance = 0.01;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}
std::string whole(double v) { return fixed(std::round(v), 0); }

// One stored line row: the line, or the part of it a held deposit price covers.
struct Piece : SaleLinePiece {
  PricedAmounts amounts;
};

struct PreparedLine {
  const rec::CreateSaleItemRequest* line = nullptr;
  std::string warehouse_id;
  std::optional<std::string> lot;  // normalised once: keys, checks, rows and movements
  stock::LineUnit unit;
  double base_quantity = 0;
  double cost_price = 0;
  std::int32_t sort_order = 0;
  std::vector<Piece> pieces;
};

// The expiry entry of a lot that has passed its last valid day at UTC+07:00, else none. The
// lot's expiry in the line's warehouse wins over one stored in another warehouse.
std::optional<std::string> lot_expiry_date(db::Executor& ex, const std::string& product_id,
                                           const std::string& warehouse_id, const std::string& lot,
                                           std::int64_t now) {
  auto rows = ex.run("SELECT expires_at FROM inventory WHERE product_id = $1 AND COALESCE(lot_serial, '') = $3 AND "
                     "expires_at IS NOT NULL ORDER BY (warehouse_id = $2) DESC LIMIT 1",
                     {product_id, warehouse_id, lot});
  if (rows.empty()) return std::nullopt;
  const std::int64_t expires = rows[0].i64(0);
  const std::int64_t last_valid = business_day_start(expires) + 86399;
  if (last_valid >= now) return std::nullopt;
  auto date = business_date(expires);
  return "lô " + lot + " (hết hạn " + (date ? format_day_month_year(*date) : std::string()) + ") – " +
         sale_product_label(ex, product_id);
}

}  // namespace

CreatedSale create_sale_order(const AppState& app, const std::string& user, const SaleConfirmFlags& flags,
                              const rec::CreateSaleOrderRequest& r) {
  auto& pool = *app.pool;
  // Checks on the request and the master rows, before any transaction.
  check_sale_line_numbers(r.items);
  check_sale_fee_amounts({r.extra_fee_1, r.extra_fee_2, r.extra_fee_3}, r.fees);
  auto customer = pool.query("SELECT no_credit, name FROM customers WHERE id = $1 AND is_active = TRUE", {r.customer_id});
  if (customer.empty()) throw AppError::not_found("Khách hàng không tồn tại hoặc đã ngừng giao dịch");
  const bool no_credit = customer[0].opt_bool(0).value_or(false);
  const std::string customer_name = customer[0].opt_str(1).value_or("");
  const auto order_warehouse = require_line_warehouse(resolve_sale_warehouse(r.warehouse_id, r.items, {}));
  auto active = [&](const std::string& w) {
    return pool.query("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {w})[0].i64(0) > 0;
  };
  if (!active(order_warehouse))
    throw AppError::not_found("Kho '" + sale_warehouse_name(pool, order_warehouse) +
                              "' không tồn tại hoặc đã ngừng sử dụng");
  for (const auto& line : r.items) {
    const auto own = trimmed(line.warehouse_id.value_or(""));
    if (!own.empty() && !active(own))
      throw AppError::not_found("Kho '" + sale_warehouse_name(pool, own) +
                                "' của dòng hàng không tồn tại hoặc đã ngừng sử dụng");
  }
  const auto now = unix_now();
  const std::int64_t order_date = r.order_date.value_or(now);
  rules::check_period_lock(pool, order_date);
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  const bool specific_cost = db::get_config_text(pool, "cost_method", "average") == "specific";
  const bool expiry_confirm = db::get_config_flag(pool, "sale_expired_lot_confirm", true);
  const bool override_allowed = db::get_config_flag(pool, "credit_limit_owner_override", true);
  const auto policy = load_fee_pnl_policy(db::get_config_flag(pool, "sale_fee_in_pnl", true),
                                          db::get_config_text(pool, "bh_fee_collect_labels", ""),
                                          db::get_config_text(pool, "bh_extra_fee_labels", "Phí ship|Phí khác"));

  // Units and the whole-unit rule, line by line. A product that is missing is refused in the
  // transaction with its label; its unit is then left unresolved here.
  std::vector<PreparedLine> lines(r.items.size());
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const auto& line = r.items[i];
    auto& p = lines[i];
    p.line = &line;
    p.warehouse_id = sale_line_warehouse(line, order_warehouse);
    p.lot = stock::normalize_lot(line.lot_serial);
    p.sort_order = line.sort_order.value_or(static_cast<std::int32_t>(i));
    try {
      p.unit = stock::resolve_line_unit(pool, line.product_id, line.unit);
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::NotFound) continue;
      throw;
    }
    p.base_quantity = stock::line_base_quantity(line.quantity, p.unit);
    stock::check_whole_base_quantity(pool, p.unit.base_unit, p.base_quantity, 4);
  }
  const std::string order_id = new_ulid();

  auto tx = pool.begin();
  stock::PairSet pairs;
  for (const auto& p : lines) pairs.insert({p.line->product_id, p.warehouse_id});
  stock::lock_stock_keys(tx, pairs);
  lock_customer_orders(tx, r.customer_id);
  const double paid = r.paid.value_or(0);
  // The account named for the payment is locked now, in the fixed lock order; it is checked
  // when the payment step reaches it.
  if (paid > 0 && r.payment_account_id) cash::lock_money_accounts(tx, {*r.payment_account_id});
  // Closed months and locked days are judged under the locks, on what the database holds now.
  rules::check_period_lock(tx, order_date);
  rules::check_daily_lock(tx, user, "sale", order_id, order_date);
  // A blank salesperson is none; an unknown one is refused here rather than by the foreign key.
  const auto employee = r.employee_id && !trimmed(*r.employee_id).empty() ? r.employee_id : std::nullopt;
  master::require_reference(tx, master::Reference::user, employee);

  auto slots = deposits::load_deposit_price_slots(tx, r.customer_id, order_date, std::nullopt);
  // Required stock per position: lines on one position are checked against their sum.
  std::map<stock::StockKey, double> required;
  auto position_of = [&](const PreparedLine& p) {
    const bool by_lot = specific_cost || p.lot.has_value();
    return stock::StockKey{p.line->product_id, p.warehouse_id, by_lot ? p.lot.value_or("") : std::string()};
  };
  for (const auto& p : lines) required[position_of(p)] += p.base_quantity;

  std::vector<std::string> expired;
  for (auto& p : lines) {
    const auto& line = *p.line;
    auto product = tx.exec("SELECT track_lot_serial, unit FROM products WHERE id = $1 AND is_active = TRUE",
                           {line.product_id});
    if (product.empty())
      throw AppError::not_found("Hàng hoá '" + sale_product_label(tx, line.product_id) +
                                "' không tồn tại hoặc đã ngừng kinh doanh");
    const bool tracked = product[0].opt_bool(0).value_or(false);
    const std::string base_unit = product[0].opt_str(1).value_or("");
    if ((tracked || specific_cost) && !p.lot)
      throw AppError::bad_request("Hàng '" + sale_product_label(tx, line.product_id) + "' " +
                                  (tracked ? "theo dõi theo lô/serial" : "đang dùng giá vốn đích danh") +
                                  " — phải chọn lô/serial cho dòng này.");
    const double on_hand =
        p.lot ? tx.exec("SELECT COALESCE(SUM(quantity), 0)::float8 FROM inventory WHERE product_id = $1 AND "
                        "warehouse_id = $2 AND COALESCE(lot_serial, '') = $3",
                        {line.product_id, p.warehouse_id, *p.lot})[0]
                    .f64(0)
              : tx.exec("SELECT COALESCE(SUM(quantity), 0)::float8 FROM inventory WHERE product_id = $1 AND "
                        "warehouse_id = $2",
                        {line.product_id, p.warehouse_id})[0]
                    .f64(0);
    std::optional<std::string_view> cost_lot;
    if (p.lot && (tracked || specific_cost)) cost_lot = *p.lot;
    p.cost_price = stock::current_unit_cost(tx, line.product_id, p.warehouse_id, cost_lot);
    const auto key = position_of(p);
    const double need = required[key];
    if (need > on_hand && !allow_negative)
      throw AppError::bad_request("Tồn kho không đủ: '" + sale_product_label(tx, line.product_id) + "'" +
                                  (key.lot_serial.empty() ? std::string() : " (lô " + key.lot_serial + ")") +
                                  " tại kho '" + sale_warehouse_name(tx, p.warehouse_id) + "'. Hiện có " +
                                  fixed(on_hand, 2) + ", cần " + fixed(need, 2) + " " + base_unit +
                                  ". (Bật \"Cho phép xuất âm\" trong Cài đặt nếu muốn cho phép.)");
    if (expiry_confirm && p.lot)
      if (auto entry = lot_expiry_date(tx, line.product_id, p.warehouse_id, *p.lot, now))
        if (std::find(expired.begin(), expired.end(), *entry) == expired.end()) expired.push_back(*entry);
  }
  if (!expired.empty() && !flags.confirm_expired_lot) {
    std::string joined;
    for (const auto& e : expired) joined += (joined.empty() ? "" : "; ") + e;
    throw AppError::needs_confirm("lot_expired", "Đang bán lô ĐÃ HẾT HẠN sử dụng: " + joined +
                                                     ". Chỉ bán khi chắc chắn (VD bán thanh lý) — bấm xác nhận "
                                                     "để tiếp tục.");
  }

  // Pricing, piece by piece.
  double subtotal = 0, discount_total = 0, vat_total = 0;
  for (auto& p : lines) {
    const auto& line = *p.line;
    p.pieces.clear();
    for (auto& piece : split_line_by_deposit(tx, slots, line.product_id, p.unit.factor, line.quantity, line.unit_price))
      p.pieces.push_back({std::move(piece), {}});
    for (auto& piece : p.pieces) {
      const bool amount_given =
          p.pieces.size() == 1 && std::fabs(piece.unit_price - line.unit_price) < 1e-9;
      piece.amounts = price_sale_piece(piece.quantity, piece.unit_price, line.discount_pct,
                                       amount_given ? line.discount_amount : std::nullopt, line.vat_pct);
      subtotal += piece.amounts.gross;
      discount_total += piece.amounts.discount_amount;
      vat_total += piece.amounts.vat_amount;
    }
  }
  auto slot = [](std::optional<double> v) { return std::max(v.value_or(0), 0.0); };
  const double fee1 = slot(r.extra_fee_1), fee2 = slot(r.extra_fee_2), fee3 = slot(r.extra_fee_3);
  double other_fees = 0;
  if (r.fees)
    for (const auto& fee : *r.fees) other_fees += std::max(fee.amount, 0.0);
  const double revenue = subtotal - discount_total;
  const double total = revenue + vat_total + fee1 + fee2 + fee3 + other_fees;
  if (!std::isfinite(total)) throw AppError::bad_request("Số tiền của đơn bán quá lớn");

  const double debt_before = debt::customer_current_debt(tx, r.customer_id);
  const auto order_no = rules::next_document_number(tx, "BH", order_date);
  tx.exec("INSERT INTO sale_orders (id, order_no, order_date, customer_id, employee_id, warehouse_id, subtotal, "
          "discount_total, revenue, vat_total, total, paid, remaining, status, note, created_by, updated_by, "
          "created_at, updated_at, extra_fee_1, extra_fee_2, extra_fee_3) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
          "$10, $11, 0, $11, 'pending', $12, $13, $13, $14, $14, $15, $16, $17)",
          {order_id, order_no, order_date, r.customer_id, employee, order_warehouse, subtotal, discount_total,
           revenue, vat_total, total, r.note, user, now, fee1, fee2, fee3});

  // Fees: a blank label is stored as "Phí khác", so the rows, other_fees and the total agree.
  if (r.fees)
    for (const auto& fee : *r.fees) {
      if (!(fee.amount > 0)) continue;
      const auto label = sale_fee_label(fee.label);
      tx.exec("INSERT INTO sale_order_fees (id, sale_order_id, label, amount, created_at, in_pnl) VALUES ($1, $2, $3, "
              "$4, $5, $6)",
              {new_ulid(), order_id, label, fee.amount, now, fee_in_pnl(policy, label)});
    }
  tx.exec("UPDATE sale_orders SET extra_fee_1_in_pnl = $1, extra_fee_2_in_pnl = $2, extra_fee_3_in_pnl = $3 WHERE id "
          "= $4",
          {extra_fee_in_pnl(policy, 0), extra_fee_in_pnl(policy, 1), extra_fee_in_pnl(policy, 2), order_id});

  // Stock issue, piece by piece; the positions' costs are then replayed from their ledgers.
  stock::KeySet touched;
  for (const auto& p : lines) {
    const auto& line = *p.line;
    for (const auto& piece : p.pieces) {
      tx.exec("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, discount_pct, "
              "discount_amount, vat_pct, vat_amount, line_total, cost_price, lot_serial, note, sort_order, "
              "warehouse_id, deposit_item_id, deposit_base_qty) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
              "$12, $13, $14, $15, $16, $17, $18)",
              {new_ulid(), order_id, line.product_id, p.unit.unit, piece.quantity, piece.unit_price,
               piece.amounts.discount_pct, piece.amounts.discount_amount, line.vat_pct.value_or(0),
               piece.amounts.vat_amount, piece.amounts.line_total, p.cost_price, p.lot, line.note, p.sort_order,
               p.warehouse_id, piece.deposit_item_id, piece.deposit_base_qty});
      const double base = stock::line_base_quantity(piece.quantity, p.unit);
      tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, "
              "$3, $4, $5, $6) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET "
              "quantity = inventory.quantity + $5",
              {new_ulid(), line.product_id, p.warehouse_id, p.lot, -base, p.cost_price});
      tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
              "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, 'out', $5, $6, 'sale', $7, $8)",
              {new_ulid(), line.product_id, p.warehouse_id, p.lot, base, p.cost_price, order_id, now});
      if (!piece.deposit_item_id)
        tx.exec("INSERT INTO price_history (id, product_id, customer_id, txn_type, unit, unit_price, txn_date, "
                "sale_order_id, created_at) VALUES ($1, $2, $3, 'sale', $4, $5, $6, $7, $8)",
                {new_ulid(), line.product_id, r.customer_id, p.unit.unit, piece.unit_price, order_date, order_id,
                 now});
    }
    touched.insert({line.product_id, p.warehouse_id, p.lot.value_or("")});
  }
  stock::recompute_stock_cost_for_keys(tx, touched);

  // The deposits' money pays the lines of their products first; the rest is paid now or owed.
  std::vector<std::pair<std::string, double>> usage;
  for (const auto& p : lines)
    for (const auto& piece : p.pieces) usage.emplace_back(p.line->product_id, piece.amounts.line_total);
  const double deposit_applied = apply_open_deposits(tx, r.customer_id, order_id, total, usage, now);

  // Payment at creation.
  const double rest = total - deposit_applied;
  if (deposit_applied > kMoneyTolerance && rest > kMoneyTolerance && rest > paid + kMoneyTolerance)
    throw AppError::bad_request("Đơn dùng cọc — phải thanh toán đủ phần dư " + whole(rest) +
                                "đ ngay, không được ghi nợ. (Cọc đã trừ " + whole(deposit_applied) +
                                "đ, đơn còn lại " + whole(rest) + "đ.)");
  if (paid > 0) {
    if (paid > rest + kMoneyTolerance)
      throw AppError::bad_request("Số tiền thanh toán (" + whole(paid) + ") vượt quá công nợ còn lại của đơn (" +
                                  whole(std::max(rest, 0.0)) + "). (Tổng đơn " + whole(total) + "đ, cọc đã trừ " +
                                  whole(deposit_applied) + "đ.)");
    const auto account = cash::resolve_payment_account(tx, r.payment_account_id);
    cash::lock_money_accounts(tx, {account});
    cash::write_order_voucher(tx, cash::VoucherKind::receipt,
                              {order_date, r.customer_id, account, paid, "Thu tiền đơn bán " + order_no, order_id,
                               user, now});
    tx.exec("UPDATE sale_orders SET paid = paid + $1, remaining = total - paid - $1, status = CASE WHEN (total - paid "
            "- $1) <= 0.01 THEN 'paid' WHEN (paid + $1) > 0 THEN 'partial' ELSE 'pending' END, updated_at = $2 WHERE "
            "id = $3",
            {paid, now, order_id});
  }
  if (no_credit && total - deposit_applied - paid > kMoneyTolerance)
    throw AppError::bad_request("Khách '" + customer_name + "' chỉ bán tiền mặt (không cho nợ) — phải thu đủ.");
  auto override_text = check_credit_limit(tx, r.customer_id, user, debt_before, override_allowed,
                                          flags.confirm_over_limit, flags.over_limit_reason);
  audit::write_override_audit(tx, user, "POST", "/api/sales", "sale_orders", order_id, order_no, override_text);
  rebuild_sale_commissions(tx, order_id, now);
  debt::apply_customer_credit(tx, r.customer_id, now);
  tx.commit();
  return {order_id, order_no};
}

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

http::Response post_sale_order(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto body = json::read_body_value(req);
  const auto flags = read_confirm_flags(body);
  const auto request = json::from_value<rec::CreateSaleOrderRequest>(body, "Dữ liệu đơn bán không hợp lệ: ");
  const auto created = create_sale_order(app, caller.sub, flags, request);
  auto& pool = *app.pool;
  auto out = created_order_json(pool, created.id, access::can_view_finance(pool, caller.sub));
  return http::Response::json(200, json::write(json::Value::object({{"data", std::move(out)}})));
}

}  // namespace

std::vector<Route> sale_create_routes() { return {{"POST", "/api/sales", post_sale_order}}; }

}  // namespace korvani::sales
