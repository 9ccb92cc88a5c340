#include "server/stock/scope_switch.h"

#include <string>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/logging.h"
#include "server/stock/cost_mode.h"
#include "server/stock/db_step.h"
#include "server/stock/inventory_rebuild.h"
#include "server/stock/ledger.h"

namespace korvani::stock {
void resync_inventory(db::Tx& tx) { recompute_inventory_from_movements(tx, "Đổi phạm vi giá vốn"); }

bool switch_cost_scope(db::Tx& tx, std::string_view text, std::int64_t now) {
  // The lock comes before the scope is read: a document that booked under the old scope has
  // committed by then, and one that starts later waits and then reads the new scope.
  lock_whole_ledger(tx);
  if (read_cost_scope(tx) == parse_cost_scope(text)) return false;
  detail::db_step([&] { db::store_setting(tx, "cost_scope", text, now); });
  resync_inventory(tx);
  return true;
}

bool switch_cost_scope(db::Pool& pool, std::string_view text, std::int64_t now) {
  auto tx = detail::db_step([&] { return pool.begin(); });
  bool rebuilt = switch_cost_scope(tx, text, now);
  detail::db_step([&] { tx.commit(); });
  return rebuilt;
}

}  // namespace korvani::stock
