// DELETE /api/purchases/:id: an order that nothing depends on any more goes with its lines, its
// inbound movements, its price history and its payment allocations; every position it touched
// is rebuilt from the movements left. Money paid, a netting or a return blocks it, and so, by
// default, does stock of it already issued.
#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/purchases/edits.h"
#include "server/purchases/routes.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/stock/blockers.h"
#include "server/stock/ledger.h"

namespace korvani::purchases {
namespace {

// Message callback for refuse_when_returned, which supplies the count and the joined numbers.
std::string returns_block(std::int64_t count, const std::string& numbers) {
  return "Đơn đã có " + std::to_string(count) + " phiếu trả hàng nhà cung cấp (" + numbers +
         "). Xoá các phiếu trả hàng trước rồi mới xoá đơn.";
}

// Throws in every case, so the caller tests the paid amount first.
void refuse_when_paid(db::Executor& ex, std::string_view id) {
  throw stock::payment_block_message("đơn mua", "phiếu chi", stock::find_payments_for_purchase_order(ex, id),
                                     stock::find_nettings_for_order(ex, "purchase", id));
}

// Works in two passes. The first reads through the pool without locks, to refuse early and to
// learn which stock pairs to lock; the second repeats the checks inside the transaction, because
// the order may have changed in between. The commit is the last step, so a refusal on the way
// leaves nothing committed.
void delete_purchase_order(const AppState& app, const std::string& user, const std::string& id) {
  auto& pool = *app.pool;
  auto stored = read_stored_order(pool, id, false);
  if (!stored) throw AppError::not_found(std::string(kOrderNotFound));
  rules::check_period_lock(pool, stored->order_date);
  if (stored->paid > 0) refuse_when_paid(pool, id);
  refuse_when_returned(pool, id, returns_block);
  const bool guard_skipped = removal_guard_skipped(pool);
  const auto locked_pairs = stored_purchase_stock(pool, id, stored->warehouse_id).pairs;

  auto tx = pool.begin();
  stock::lock_stock_keys(tx, locked_pairs);
  debt::lock_order_party(tx, false, id);
  auto locked = read_stored_order(tx, id, true);
  if (!locked) throw AppError::not_found(std::string(kOrderNotFound));
  if (locked->paid > 0) throw AppError::conflict("Không thể xoá đơn mua đã có thanh toán");
  rules::check_period_lock(tx, locked->order_date);
  rules::check_daily_lock(tx, user, "purchase", id, locked->order_date);
  refuse_when_returned(tx, id, returns_block);
  auto old = stored_purchase_stock(tx, id, locked->warehouse_id);
  // The locks were taken for the pairs of the first read. If the order has since gained another
  // product or warehouse, that pair is not locked and the deletion stops with a conflict.
  require_pairs_locked(old.pairs, locked_pairs);
  // Has to run while the inbound movements still exist; its on_hand result is handed to the
  // refusal check after the recompute.
  const auto before = stock::check_stock_after_inbound_removal(tx, old.removal);
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'purchase' AND ref_id = $1", {id});
  // Comes after the movements are deleted, so that the positions are rebuilt without them.
  stock::recompute_stock_cost_for_keys(tx, old.keys);
  if (!guard_skipped) {
    try {
      stock::removed_inbound_refusal(tx, "xoá đơn mua", before.on_hand, old.removal);
    } catch (const AppError& e) {
      // A refusal raised as a bad request leaves as a conflict with the same text; other kinds
      // pass unchanged.
      if (e.kind() == AppError::Kind::BadRequest) throw AppError::conflict(e.message());
      throw;
    }
  }
  tx.exec("DELETE FROM price_history WHERE purchase_order_id = $1", {id});
  tx.exec("DELETE FROM payment_allocations WHERE purchase_order_id = $1", {id});
  // Payments outlive the order and lose only their link to it.
  tx.exec("UPDATE payments SET purchase_order_id = NULL WHERE purchase_order_id = $1", {id});
  tx.exec("DELETE FROM purchase_orders WHERE id = $1", {id});
  tx.commit();
}

http::Response delete_purchase_order_route(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  delete_purchase_order(app, caller.sub, std::string(req.param("id")));
  return http::Response::json(200, json::write(json::Value::object({{"message", "Đã xoá đơn mua"}})));
}

}  // namespace

std::vector<Route> purchase_delete_routes() {
  return {{"DELETE", "/api/purchases/:id", delete_purchase_order_route}};
}

}  // namespace korvani::purchases
