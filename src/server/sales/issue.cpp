/*
 * Carries the lines of a sale from request to stock. A vector of PreparedLine is the shared state:
 * prepare_sale_lines resolves units and quantities, check_sale_lines judges the products and stock
 * and fills in the cost, price_sale_lines cuts the lines into pieces with amounts, and
 * write_sale_pieces stores them and takes the goods out. They have to run in that order, as each
 * one reads what the earlier ones filled in. give_back_sale_lines undoes the stock part from
 * stored rows, and both stock writers return the positions they touched.
 */
#include "server/sales/issue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/master/units.h"
#include "server/stock/blockers.h"
#include "server/stock/cost_mode.h"
#include "server/stock/ledger.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

// The expiry entry of a lot that has passed its last valid day at UTC+07:00, else none. The
// lot's expiry in the line's warehouse wins over one stored in another warehouse.
std::optional<std::string> lot_expiry_date(db::Executor& ex, const std::string& product_id,
                                           const std::string& warehouse_id, const std::string& lot,
                                           std::int64_t now) {
  // A true comparison sorts first under DESC, so the row of the line's own warehouse is taken when
  // it has an expiry, and another warehouse's otherwise.
  auto rows = ex.run("SELECT expires_at FROM inventory WHERE product_id = $1 AND COALESCE(lot_serial, '') = $3 AND "
                     "expires_at IS NOT NULL ORDER BY (warehouse_id = $2) DESC LIMIT 1",
                     {product_id, warehouse_id, lot});
  if (rows.empty()) return std::nullopt;
  const std::int64_t expires = rows[0].i64(0);
  // 86399 seconds after the day's start is its last second. A lot expiring at noon on the 10th can
  // be sold until 23:59:59 that day and counts as expired one second later.
  const std::int64_t last_valid = business_day_start(expires) + 86399;
  if (last_valid >= now) return std::nullopt;
  auto date = business_date(expires);
  return "lô " + lot + " (hết hạn " + (date ? format_day_month_year(*date) : std::string()) + ") – " +
         sale_product_label(ex, product_id);
}

}  // namespace

// Each entry keeps a pointer to its request item, so `items` has to outlive the result and must
// not be resized meanwhile.
std::vector<PreparedLine> prepare_sale_lines(db::Executor& ex, const std::vector<CreateSaleItemRequest>& items,
                                             const std::string& order_warehouse) {
  std::vector<PreparedLine> lines(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& line = items[i];
    auto& p = lines[i];
    p.line = &line;
    p.warehouse_id = sale_line_warehouse(line, order_warehouse);
    p.lot = stock::normalize_lot(line.lot_serial);
    p.sort_order = line.sort_order.value_or(static_cast<std::int32_t>(i));
    try {
      p.unit = stock::resolve_line_unit(ex, line.product_id, line.unit);
    } catch (const AppError& e) {
      // An unknown product is not refused yet: the line stays unresolved, and check_sale_lines
      // resolves or refuses it on the transaction. Other errors end the save here.
      if (e.kind() == AppError::Kind::NotFound) continue;
      throw;
    }
    p.unit_resolved = true;
    p.base_quantity = stock::line_base_quantity(line.quantity, p.unit);
    stock::check_whole_base_quantity(ex, p.unit.base_unit, p.base_quantity, 4);
  }
  return lines;
}

// Fills in the cost and any missing unit as it checks, so it is needed even when nothing is
// expected to fail. Expired lots are returned rather than thrown, leaving the confirmation to
// refuse_expired_lots.
std::vector<std::string> check_sale_lines(db::Tx& tx, std::vector<PreparedLine>& lines, const LineCheckRules& rules) {
  // held_pairs being set is what marks an edit. held_keys has to be set along with it, as the
  // expiry check below reads it on every edit of a line with a lot.
  const bool edit = rules.held_pairs != nullptr;
  auto held_pair = [&](const PreparedLine& p) {
    return edit && rules.held_pairs->contains({p.line->product_id, p.warehouse_id});
  };
  // Required stock per position: lines on one position are checked against their sum.
  std::map<stock::StockKey, double> required;
  auto position_of = [&](const PreparedLine& p) {
    // A line that names a lot is measured against that lot, others against the whole warehouse.
    // Under specific cost the lot is always part of the position.
    const bool by_lot = rules.specific_cost || p.lot.has_value();
    return stock::StockKey{p.line->product_id, p.warehouse_id, by_lot ? p.lot.value_or("") : std::string()};
  };
  // Summed before the checks so that the first line already sees the total. Two lines of 6 on a
  // position holding 10 each need 12 and are refused, though either alone would pass.
  for (const auto& p : lines) required[position_of(p)] += p.base_quantity;

  std::vector<std::string> expired;
  for (auto& p : lines) {
    const auto& line = *p.line;
    auto product = tx.exec("SELECT track_lot_serial, unit, is_active FROM products WHERE id = $1", {line.product_id});
    // A null is_active counts as active, a missing product as inactive.
    const bool active = !product.empty() && product[0].opt_bool(2).value_or(true);
    if (edit) {
      if (product.empty()) throw AppError::not_found("Hàng hoá của dòng không còn tồn tại");
      // An edit may keep a discontinued product in a warehouse where the order already held it,
      // but may not bring one in.
      if (!active && !held_pair(p))
        throw AppError::not_found("Hàng hoá '" + sale_product_label(tx, line.product_id) + "' đã ngừng kinh doanh");
    } else if (!active) {
      throw AppError::not_found("Hàng hoá '" + sale_product_label(tx, line.product_id) +
                                "' không tồn tại hoặc đã ngừng kinh doanh");
    }
    if (!p.unit_resolved) {  // the product came back since intake: resolve it now
      p.unit = stock::resolve_line_unit(tx, line.product_id, line.unit);
      p.unit_resolved = true;
      p.base_quantity = stock::line_base_quantity(line.quantity, p.unit);
    }
    const bool tracked = product[0].opt_bool(0).value_or(false);
    const std::string base_unit = product[0].opt_str(1).value_or("");
    // Specific cost takes the cost from the lot, so it demands one even for products that are not
    // tracked by lot.
    if ((tracked || rules.specific_cost) && !p.lot)
      throw AppError::bad_request("Hàng '" + sale_product_label(tx, line.product_id) + "' " +
                                  (tracked ? "theo dõi theo lô/serial" : "đang dùng giá vốn đích danh") +
                                  " — phải chọn lô/serial cho dòng này.");
    // Sums every matching inventory row, negative ones included; no rows give 0.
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
    // A lot named on an untracked product outside specific cost does not choose the cost: the
    // lookup is then made without it.
    if (p.lot && (tracked || rules.specific_cost)) cost_lot = *p.lot;
    p.cost_price = stock::current_unit_cost(tx, line.product_id, p.warehouse_id, cost_lot);
    const auto key = position_of(p);
    const double need = required[key];
    // A need equal to the stock on hand passes. With allow_negative the sale goes through and the
    // position may drop below zero.
    if (need > on_hand && !rules.allow_negative)
      throw AppError::bad_request("Tồn kho không đủ: '" + sale_product_label(tx, line.product_id) + "'" +
                                  (key.lot_serial.empty() ? std::string() : " (lô " + key.lot_serial + ")") +
                                  " tại kho '" + sale_warehouse_name(tx, p.warehouse_id) + "'. Hiện có " +
                                  fixed_decimals(on_hand, 2) + ", cần " + fixed_decimals(need, 2) + " " + base_unit +
                                  "." + (edit ? "" : " (Bật \"Cho phép xuất âm\" trong Cài đặt nếu muốn cho phép.)"));
    // A lot the order already sold from this warehouse is not asked about again when the order is
    // edited.
    const bool sold_before =
        p.lot && edit && rules.held_keys->contains({line.product_id, p.warehouse_id, *p.lot});
    if (rules.expiry_confirm && p.lot && !sold_before)
      if (auto entry = lot_expiry_date(tx, line.product_id, p.warehouse_id, *p.lot, rules.now))
        if (std::find(expired.begin(), expired.end(), *entry) == expired.end()) expired.push_back(*entry);
  }
  return expired;
}

// Throws a request for confirmation, not a final refusal: the same save sent again with the flag
// set gets past this point.
void refuse_expired_lots(const std::vector<std::string>& expired, bool confirmed) {
  if (expired.empty() || confirmed) return;
  std::string joined;
  for (const auto& e : expired) joined += (joined.empty() ? "" : "; ") + e;
  throw AppError::needs_confirm("lot_expired", "Đang bán lô ĐÃ HẾT HẠN sử dụng: " + joined +
                                                   ". Chỉ bán khi chắc chắn (VD bán thanh lý) — bấm xác nhận "
                                                   "để tiếp tục.");
}

// Draws down the slots line by line, so earlier lines get the held prices first. The pieces are
// rebuilt on each call but the slots are not refilled, so pricing again needs freshly loaded
// slots.
SaleLineTotals price_sale_lines(db::Executor& ex, std::vector<deposits::DepositPriceSlot>& slots,
                                std::vector<PreparedLine>& lines) {
  SaleLineTotals t;
  for (auto& p : lines) {
    const auto& line = *p.line;
    p.pieces.clear();
    for (auto& piece : split_line_by_deposit(ex, slots, line.product_id, p.unit.factor, line.quantity, line.unit_price))
      p.pieces.push_back({std::move(piece), {}});
    for (auto& piece : p.pieces) {
      // A fixed discount amount belongs to the whole line at its own price. Passed to each piece,
      // a discount of 10 on a line cut in two would be taken as 20, so a cut or repriced line
      // falls back to its percentage.
      const bool amount_given = p.pieces.size() == 1 && std::fabs(piece.unit_price - line.unit_price) < 1e-9;
      piece.amounts = price_sale_piece(piece.quantity, piece.unit_price, line.discount_pct,
                                       amount_given ? line.discount_amount : std::nullopt, line.vat_pct);
      t.subtotal += piece.amounts.gross;
      t.discount_total += piece.amounts.discount_amount;
      t.vat_total += piece.amounts.vat_amount;
    }
  }
  return t;
}

// Writes for each piece the order item, the stock change and the movement, all at the cost found
// by check_sale_lines. The pieces have to be priced first: a line without pieces writes nothing.
stock::KeySet write_sale_pieces(db::Tx& tx, const std::string& order_id, const std::string& customer_id,
                                std::int64_t order_date, const std::vector<PreparedLine>& lines, std::int64_t now) {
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
      // A position without a row starts at minus the quantity sold. An existing row loses the same
      // amount and keeps its avg_cost. The COALESCE in the conflict target makes a null lot and an
      // empty one the same position.
      tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) VALUES ($1, $2, "
              "$3, $4, $5, $6) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET "
              "quantity = inventory.quantity + $5",
              {new_ulid(), line.product_id, p.warehouse_id, p.lot, -base, p.cost_price});
      // The quantity is positive here, with the direction in movement_type. ref_type and ref_id
      // are what deletion finds these rows by.
      tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
              "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, 'out', $5, $6, 'sale', $7, $8)",
              {new_ulid(), line.product_id, p.warehouse_id, p.lot, base, p.cost_price, order_id, now});
      // A piece at a held price is left out of the price history, as its price comes from the
      // deposit and not from this sale.
      if (!piece.deposit_item_id)
        tx.exec("INSERT INTO price_history (id, product_id, customer_id, txn_type, unit, unit_price, txn_date, "
                "sale_order_id, created_at) VALUES ($1, $2, $3, 'sale', $4, $5, $6, $7, $8)",
                {new_ulid(), line.product_id, customer_id, p.unit.unit, piece.unit_price, order_date, order_id, now});
    }
    touched.insert({line.product_id, p.warehouse_id, p.lot.value_or("")});
  }
  return touched;
}

// Reads the columns by position, so the query behind `lines` has to select product, unit,
// quantity, lot and warehouse in that order. Stored quantities are in the line's unit and are
// converted before being added back. The movements are left for the caller: deletion removes them
// and then replays the returned positions.
stock::KeySet give_back_sale_lines(db::Tx& tx, const db::Result& lines, const std::string& order_warehouse) {
  stock::KeySet touched;
  for (auto line : lines) {
    const auto product = line.str(0);
    const auto warehouse = stock::line_warehouse(line.opt_str(4), order_warehouse);
    const auto lot = line.opt_str(3);
    tx.exec("UPDATE inventory SET quantity = quantity + $1 WHERE product_id = $2 AND warehouse_id = $3 AND "
            "COALESCE(lot_serial, '') = COALESCE($4, '')",
            {master::to_base_quantity(tx, product, line.str(1), line.f64(2)), product, warehouse, lot});
    touched.insert({product, warehouse, stock::line_lot(lot)});
  }
  return touched;
}

// The documents are looked up just when the count refuses. `tail` lets each caller end the message
// with its own advice.
void refuse_sale_returns(db::Executor& ex, std::string_view order_id, std::string_view tail) {
  const auto count = ex.run("SELECT COUNT(*) FROM sale_returns WHERE sale_order_id = $1", {order_id})[0].i64(0);
  if (count <= 0) return;
  auto found = stock::find_sale_returns_for_order(ex, order_id);
  throw AppError::blocked("Đơn đã có " + std::to_string(count) + " phiếu trả hàng (" +
                              stock::join_doc_numbers(found.refs, found.total) + ")" + std::string(tail),
                          found.refs);
}

// One entry per piece, so a product can appear more than once. The shape is the one
// plan_deposit_usage takes, where each entry is matched to deposits by product and its value is
// spent separately.
std::vector<std::pair<std::string, double>> piece_totals(const std::vector<PreparedLine>& lines) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& p : lines)
    for (const auto& piece : p.pieces) out.emplace_back(p.line->product_id, piece.amounts.line_total);
  return out;
}

}  // namespace korvani::sales
