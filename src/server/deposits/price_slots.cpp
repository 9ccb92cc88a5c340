/*
 * Finds the deposit lines that still hold a price and works out how much of each is left, in base
 * units. One query gives the lines with what sale lines drew from them; each line's unit is then
 * converted, and used-up lines are dropped.
 */
#include "server/deposits/price_slots.h"

#include "server/db/deposit_data.h"
#include "server/db/pool.h"
#include "server/text.h"

namespace korvani::deposits {

std::vector<DepositPriceSlot> load_deposit_price_slots(db::Executor& db, std::string_view customer_id,
                                                       std::int64_t date,
                                                       std::optional<std::string_view> leave_out_order) {
  // A hold without an end date never runs out, and the last day itself still counts. The cast
  // gives a null $3 a type.
  auto rows = db.run(R"SQL(
SELECT di.id, di.deposit_id, di.product_id, di.unit_price, di.quantity, di.unit,
       COALESCE((SELECT SUM(soi.deposit_base_qty) FROM sale_order_items soi
                  WHERE soi.deposit_item_id = di.id AND ($3::text IS NULL OR soi.sale_order_id <> $3)), 0)
  FROM deposit_items di JOIN deposits d ON d.id = di.deposit_id
 WHERE d.entity_id = $1 AND d.direction = 'received' AND d.status = 'active' AND d.remaining > 0.01
   AND (d.price_hold_until IS NULL OR $2 <= d.price_hold_until)
 ORDER BY d.deposit_date, d.created_at, d.id, di.id)SQL",
                     {customer_id, date, leave_out_order ? db::Param(*leave_out_order) : db::Param(nullptr)});
  std::vector<DepositPriceSlot> out;
  for (auto row : rows) {
    DepositPriceSlot slot;
    slot.deposit_item_id = row.str(0);
    slot.deposit_id = row.str(1);
    slot.product_id = row.str(2);
    slot.unit_price = row.f64(3);
    if (auto unit = row.opt_str(5); unit && !is_unicode_blank(*unit)) slot.unit = std::move(unit);
    double factor = 1;
    if (slot.unit) {
      auto f = db::unit_factor_to_base(db, slot.product_id, *slot.unit);
      if (!f) continue;
      factor = *f;
    }
    // 10 boxes of 12 with 30 base units drawn leave 10 * 12 - 30 = 90.
    slot.remaining_base_qty = factor * row.f64(4) - row.f64(6);
    if (!(slot.remaining_base_qty > kHeldQuantityEps)) continue;
    out.push_back(std::move(slot));
  }
  return out;
}

}  // namespace korvani::deposits
