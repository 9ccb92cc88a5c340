/*
 * Compares stock positions before and after a change and throws when one of them got worse. The
 * snapshot has to be taken before the change is written, and check_future_stock called after it; a
 * later snapshot would already hold the new figures and hide the difference.
 */
#include "server/stock/future_guard.h"

#include <algorithm>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/master/lookups.h"
#include "server/stock/line_rules.h"

namespace korvani::stock {

void lock_stock_key_set(db::Tx& tx, const KeySet& keys) { lock_stock_keys(tx, pairs_of_keys(keys)); }

// The same two readings as before an inbound removal, over every key.
StockSnapshot take_stock_snapshot(db::Executor& ex, const KeySet& keys) {
  StockMap all;
  // The check reads just the keys of this map, so the removed quantity can stay 0.
  for (const auto& key : keys) all.emplace(key, 0.0);
  auto before = check_stock_after_inbound_removal(ex, all);
  return {std::move(before.on_hand), std::move(before.minimum)};
}

void check_future_stock(db::Executor& ex, const StockSnapshot& snapshot, std::string_view action,
                        bool allow_negative_stock) {
  if (allow_negative_stock) return;
  check_negative_after_edit(ex, action, snapshot.lowest_balance);
  constexpr double kBelowZero = 1e-6;
  for (const auto& [key, before] : snapshot.on_hand) {
    const double now = position_on_hand(ex, key);
    // Both conditions must hold, so a position that was already negative does not block an
    // unrelated edit: -5 staying at -5 passes, while -5 falling to -7 or 3 falling to -2 is
    // refused.
    if (!(now < -kBelowZero && now < before - kBelowZero)) continue;
    auto product = master::product_code_name_unit(ex, key.product_id);
    auto warehouse = master::warehouse_name_or_deleted(ex, key.warehouse_id);
    const std::string lot = key.lot_serial.empty() ? "" : " (lô " + key.lot_serial + ")";
    throw AppError::bad_request("Hàng " + product.code + " – " + product.name + lot + " ở kho " + warehouse +
                                " đã được bán/xuất đi (tồn hiện còn " + plain_quantity_text(std::max(before, 0.0)) +
                                " " + product.unit + "), không thể " + std::string(action) + ": tồn sẽ âm " +
                                plain_quantity_text(-now) + " " + product.unit + ". Hãy xử lý chứng từ xuất trước.");
  }
}

}  // namespace korvani::stock
