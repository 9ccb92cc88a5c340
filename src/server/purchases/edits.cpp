/*
 * Supplies the steps for changing or removing a stored purchase order. The deletion reads the
 * order once without a lock to find the stock pairs it touches, then again with its row locked,
 * and require_pairs_locked compares the second reading with the locks taken from the first. The
 * stock to take back is summed in base units per position.
 */
#include "server/purchases/edits.h"

#include <algorithm>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/json/value.h"
#include "server/master/units.h"
#include "server/stock/blockers.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::purchases {

// Columns are read by position, so the SELECT list and the row reads have to change together. Null
// amounts become 0, while fee_in_cost keeps null apart from false.
std::optional<StoredOrder> read_stored_order(db::Executor& ex, std::string_view id, bool for_update) {
  std::string sql =
      "SELECT order_no, order_date, supplier_id, warehouse_id, COALESCE(subtotal, 0)::FLOAT8, "
      "COALESCE(vat_total, 0)::FLOAT8, COALESCE(total, 0)::FLOAT8, COALESCE(paid, 0)::FLOAT8, "
      "COALESCE(extra_fee_1, 0)::FLOAT8, COALESCE(extra_fee_2, 0)::FLOAT8, COALESCE(extra_fee_3, 0)::FLOAT8, "
      "COALESCE(cost_includes_vat, FALSE), fee_in_cost, COALESCE(created_at, 0), COALESCE(updated_at, 0) FROM "
      "purchase_orders WHERE id = $1";
  if (for_update) sql += " FOR UPDATE";
  auto r = ex.run(sql, {id});
  if (r.empty()) return std::nullopt;
  const auto& row = r[0];
  StoredOrder o;
  o.order_no = row.str(0);
  o.order_date = row.i64(1);
  o.supplier_id = row.str(2);
  o.warehouse_id = row.str(3);
  o.subtotal = row.f64(4);
  o.vat_total = row.f64(5);
  o.total = row.f64(6);
  o.paid = row.f64(7);
  o.extra_fee_1 = row.f64(8);
  o.extra_fee_2 = row.f64(9);
  o.extra_fee_3 = row.f64(10);
  o.cost_includes_vat = row.boolean(11);
  o.fee_in_cost = row.opt_bool(12);
  o.created_at = row.i64(13);
  o.updated_at = row.i64(14);
  return o;
}

// Edits that see the same clock value still get different stamps: stored 1000 with the clock at
// 1000 gives 1001.
std::int64_t next_version_stamp(std::int64_t stored_updated_at) {
  const std::int64_t now = unix_now();
  // Adding 1 to this value would overflow a signed integer, which is undefined behaviour.
  if (stored_updated_at == INT64_MAX) return stored_updated_at;
  return std::max(now, stored_updated_at + 1);
}

std::optional<std::int64_t> expected_version(const json::Value& body) {
  const auto* v = body.is_object() ? body.find("expected_updated_at") : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  return v->is_i64() ? v->as_i64() : saturating_i64(v->as_f64());
}

// With neither setting stored, the defaults keep the guard on.
bool removal_guard_skipped(db::Pool& pool) {
  if (!db::get_config_flag(pool, "allow_negative_stock", false)) return false;
  return !db::get_config_flag(pool, "chan_sua_xoa_don_mua_da_ban", true);
}

void refuse_when_returned(db::Executor& ex, std::string_view order_id,
                          const std::function<std::string(std::int64_t count, const std::string& numbers)>& message) {
  const auto count =
      ex.run("SELECT COUNT(*) FROM purchase_returns WHERE purchase_order_id = $1", {order_id})[0].i64(0);
  if (count <= 0) return;
  auto returns = stock::find_purchase_returns_for_order(ex, order_id);
  // The text is built before returns.refs is moved into the error.
  auto text = message(count, stock::join_doc_numbers(returns.refs, returns.total));
  throw AppError::blocked(std::move(text), std::move(returns.refs));
}

// Collects positions from two sources, since a movement may sit at a position that the lines no
// longer name, and a recompute based on the lines alone would miss it. Only the lines feed
// removal.
StoredStock stored_purchase_stock(db::Executor& ex, std::string_view order_id, const std::string& order_warehouse) {
  StoredStock out;
  for (auto row : ex.run("SELECT product_id, unit, quantity, lot_serial, warehouse_id FROM purchase_order_items WHERE "
                         "purchase_order_id = $1",
                         {order_id})) {
    stock::StockKey key{row.str(0), stock::line_warehouse(row.opt_str(4), order_warehouse),
                        stock::line_lot(row.opt_str(3))};
    // Lines at the same position add up: 2 boxes of 12 and 5 pieces of one product, warehouse and
    // lot give 29.
    out.removal[key] += master::to_base_quantity(ex, key.product_id, row.str(1), row.f64(2));
    out.pairs.insert({key.product_id, key.warehouse_id});
    out.keys.insert(std::move(key));
  }
  for (auto row : ex.run("SELECT DISTINCT product_id, warehouse_id, COALESCE(lot_serial, '') FROM "
                         "inventory_movements WHERE ref_type = 'purchase' AND ref_id = $1",
                         {order_id})) {
    out.pairs.insert({row.str(0), row.str(1)});
    out.keys.insert({row.str(0), row.str(1), row.str(2)});
  }
  return out;
}

// Locked pairs that are no longer needed do no harm; only a missing one throws.
void require_pairs_locked(const stock::PairSet& pairs, const stock::PairSet& locked) {
  for (const auto& p : pairs)
    if (!locked.contains(p)) throw AppError::conflict(std::string(kOrderChanged));
}

}  // namespace korvani::purchases
