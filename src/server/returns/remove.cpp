// Deleting a return undoes all of it in one transaction: its movements, what it took off its
// order, its lines and its header. The figures given back are read again under the row lock,
// so an edit committed meanwhile is undone with its own total, never a stale one. A seller
// limited to own sales may delete no return of a sale they may not open: as for its edit, the
// sale is not there for them, before the locks and again under the sale's lock.
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/returns/save.h"
#include "server/stock/guards.h"
#include "server/time.h"

namespace korvani::returns {

json::Value delete_return(const AppState& app, const std::string& user, const ReturnKind& kind,
                          const std::string& id) {
  auto& pool = *app.pool;
  const bool sale = kind.table == kSaleReturn.table;
  // The first read names a missing return before anything is locked.
  const auto first = read_stored_return(pool, kind, id);
  const bool judges_sale = sale && first.order_id.has_value();
  if (judges_sale) access::require_sale_order_readable(pool, user, *first.order_id);
  const bool allow_negative = !sale || db::get_config_flag(pool, "allow_negative_stock", false);
  const auto now = unix_now();

  auto tx = pool.begin();
  const auto keys = movement_stock_keys(tx, kind.ref_type, id);
  stock::lock_stock_keys(tx, keys);
  if (first.order_id) lock_order_and_party(tx, kind, *first.order_id);
  // Again under the sale's lock: an edit of the sale may have given it another seller.
  if (judges_sale) access::require_sale_order_readable(tx, user, *first.order_id);
  lock_row_for_update(tx, kind.table, id, kind.return_label);
  for (const auto& pair : movement_stock_keys(tx, kind.ref_type, id))
    if (!keys.contains(pair))
      throw AppError::conflict(std::string(kind.return_label) + " vừa được người khác sửa — tải lại rồi xoá lại.");
  const auto stored = read_stored_return(tx, kind, id);
  judge_stored_return(tx, kind, user, id, stored);

  if (sale) {
    const auto removed = inbound_movements(tx, kind.ref_type, id);
    const auto snapshot = stock::check_stock_after_inbound_removal(tx, removed);
    reverse_doc_movements(tx, kind.ref_type, id);
    if (!allow_negative) refuse_removal_as_conflict(tx, "xoá phiếu khách trả hàng", snapshot.on_hand, removed);
    if (stored.order_id) restore_sale_order(tx, *stored.order_id, id, stored.total, stored.revenue_cut, now);
    tx.exec("DELETE FROM sale_return_items WHERE sale_return_id = $1", {id});
    tx.exec("DELETE FROM sale_returns WHERE id = $1", {id});
  } else {
    // Goods going back into stock cannot make it negative: no stock check.
    reverse_doc_movements(tx, kind.ref_type, id);
    if (stored.order_id) restore_purchase_order_total(tx, *stored.order_id, stored.total, now);
    tx.exec("DELETE FROM purchase_return_items WHERE purchase_return_id = $1", {id});
    tx.exec("DELETE FROM purchase_returns WHERE id = $1", {id});
  }
  tx.commit();
  return json::Value::object({{"message", "Đã xoá phiếu trả hàng"}});
}

}  // namespace korvani::returns
