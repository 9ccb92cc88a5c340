/*
 * Turns requested purchase lines into prepared ones, then writes each prepared line to the
 * database. Preparation makes two passes: the first settles warehouse, lot, unit and base
 * quantity, the second reads the product and adds amounts, unit cost and sort order. A prepared
 * line points into the request's items, so that vector must outlive it. Booking reads the
 * inventory row and then overwrites it, so the caller has to keep others off that position, as
 * order creation does with lock_stock_keys.
 */
#include "server/purchases/booking.h"

#include <algorithm>
#include <limits>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"

namespace korvani::purchases {
namespace {

std::int32_t sort_order_of(const CreatePurchaseItemRequest& line, std::size_t index) {
  // Without its own value a line takes its index, so the third line gets 2. A given 3000000000 is
  // clamped to 2147483647 instead of wrapping in the narrowing cast.
  const std::int64_t v = line.sort_order.value_or(static_cast<std::int64_t>(index));
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::vector<PreparedLine> prepare_purchase_lines(db::Executor& ex, const std::vector<CreatePurchaseItemRequest>& items,
                                                 const std::string& order_warehouse, const LineChecks& checks) {
  std::vector<PreparedLine> lines(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& line = items[i];
    auto& p = lines[i];
    p.line = &line;
    p.warehouse_id = purchase_line_warehouse(line, order_warehouse);
    p.lot = stock::normalize_lot(line.lot_serial);
    // A product that is missing is refused below with its line number; the unit is checked first
    // because the whole-unit rule needs the base quantity.
    stock::LineUnit unit;
    try {
      unit = stock::resolve_line_unit(ex, line.product_id, line.unit);
    } catch (const AppError& e) {
      if (e.kind() == AppError::Kind::NotFound) continue;
      throw;
    }
    p.unit = unit.unit;
    p.base_quantity = stock::line_base_quantity(line.quantity, unit);
    stock::check_whole_base_quantity(ex, unit.base_unit, p.base_quantity);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& p = lines[i];
    const auto& line = *p.line;
    const auto at = "Dòng " + std::to_string(i + 1) + ": ";
    auto product = ex.run("SELECT track_lot_serial, code, name, is_active FROM products WHERE id = $1",
                          {line.product_id});
    if (!checks.known_pairs) {
      // A NULL is_active reads as active; only an explicit false refuses the line.
      if (product.empty() || !product[0].opt_bool(3).value_or(true))
        throw AppError::not_found(at + "mặt hàng không tồn tại hoặc đã ngừng kinh doanh");
    } else {
      if (product.empty()) throw AppError::not_found(at + "mặt hàng không tồn tại");
      // The pair uses the resolved warehouse, so an inactive product cannot move to a warehouse
      // where the order did not already have it.
      const bool known = checks.known_pairs->contains({line.product_id, p.warehouse_id});
      if (!product[0].opt_bool(3).value_or(true) && !known)
        throw AppError::bad_request(at + "mặt hàng " + product[0].str(1) + " – " + product[0].str(2) +
                                    " đã ngừng kinh doanh");
    }
    const bool tracked = product[0].opt_bool(0).value_or(false);
    if ((tracked || checks.specific_cost) && !p.lot)
      throw AppError::bad_request(require_lot_on_inbound(tracked, product[0].str(1), product[0].str(2)));
    p.amounts = purchase_line_amounts(line);
    // VAT enters the cost only when the setting is on and the line states a rate; a line without
    // one passes a rate of 0 and false.
    p.unit_cost = stock::purchase_line_unit_cost(p.amounts.net, line.quantity, line.unit_price,
                                                 line.vat_pct.value_or(0), checks.cost_includes_vat && line.vat_pct);
    p.sort_order = sort_order_of(line, i);
  }
  return lines;
}

void book_purchase_line(db::Tx& tx, const PreparedLine& p, const std::string& order_id, std::int64_t movement_time) {
  const auto& line = *p.line;
  tx.exec("INSERT INTO purchase_order_items (id, purchase_order_id, product_id, unit, quantity, unit_price, vat_pct, "
          "vat_amount, line_total, lot_serial, note, sort_order, warehouse_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
          "$9, $10, $11, $12, $13)",
          {new_ulid(), order_id, line.product_id, p.unit, line.quantity, line.unit_price, line.vat_pct.value_or(0),
           p.amounts.vat_amount, p.amounts.line_total, p.lot, line.note, p.sort_order, p.warehouse_id});
  // Two boxes of 12 at a unit cost of 120 give a value of 240 over 24 base units, so 10 per base
  // unit. A base quantity of zero keeps the line's unit cost and avoids the division.
  const double value_in = line.quantity * p.unit_cost;
  const double movement_cost = p.base_quantity > 0 ? stock::round_cost(value_in / p.base_quantity) : p.unit_cost;
  auto row = tx.exec("SELECT quantity, avg_cost FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND "
                     "COALESCE(lot_serial, '') = $3",
                     {line.product_id, p.warehouse_id, p.lot.value_or("")});
  // A position with no row yet starts from this line alone. Otherwise the unrounded value_in goes
  // into the average, not the rounded movement_cost.
  stock::ReplayState next{p.base_quantity, movement_cost};
  if (!row.empty()) next = stock::moving_average_in(row[0].f64(0), row[0].f64(1), p.base_quantity, value_in);
  // The conflict branch overwrites instead of adding, because next already counts the stock that
  // was there; adding would count it twice. A line without an expiry date keeps the stored one.
  tx.exec("INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost, expires_at) VALUES "
          "($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET "
          "quantity = EXCLUDED.quantity, avg_cost = EXCLUDED.avg_cost, expires_at = COALESCE(EXCLUDED.expires_at, "
          "inventory.expires_at)",
          {new_ulid(), line.product_id, p.warehouse_id, p.lot, next.quantity, next.avg_cost, line.expires_at});
  tx.exec("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
          "unit_cost, ref_type, ref_id, created_at) VALUES ($1, $2, $3, $4, 'in', $5, $6, 'purchase', $7, $8)",
          {new_ulid(), line.product_id, p.warehouse_id, p.lot, p.base_quantity, movement_cost, order_id,
           movement_time});
}

}  // namespace korvani::purchases
