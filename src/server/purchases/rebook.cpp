// The line mode of an order edit. The stored lines' movements and rows go, the new lines are
// booked as at creation (keeping the order's creation time on their movements), and every
// position either side touched is rebuilt from its ledger; the guard then refuses when goods
// that the edit took away had already been issued.
#include <algorithm>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/purchases/booking.h"
#include "server/purchases/update.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/ledger.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::purchases {
namespace {

bool warehouse_active(db::Executor& ex, const std::string& id) {
  return ex.run("SELECT COUNT(*) FROM warehouses WHERE id = $1 AND is_active = TRUE", {id})[0].i64(0) > 0;
}

// A warehouse new to the order must be usable: a line's own one, and the header's when lines
// fall back to it (or, used by no line, at least one that exists).
void check_new_warehouses(db::Executor& ex, const OrderEdit& edit, const stock::PairSet& old_pairs) {
  const auto& items = *edit.request->items;
  bool header_used = false;
  for (const auto& line : items) {
    const bool own = line.warehouse_id && !trimmed(*line.warehouse_id).empty();
    const auto warehouse = purchase_line_warehouse(line, edit.header_warehouse);
    if (old_pairs.contains({line.product_id, warehouse})) continue;
    if (!own) {
      header_used = true;
      continue;
    }
    if (!warehouse_active(ex, warehouse))
      throw AppError::not_found("Kho nhập của dòng hàng không tồn tại hoặc đã ngừng sử dụng");
  }
  if (edit.header_warehouse == edit.stored.warehouse_id) return;
  const bool usable = header_used ? warehouse_active(ex, edit.header_warehouse)
                                  : !ex.run("SELECT 1 FROM warehouses WHERE id = $1", {edit.header_warehouse}).empty();
  if (!usable) throw AppError::not_found("Kho nhập không tồn tại hoặc đã ngừng sử dụng");
}

}  // namespace

void rebook_purchase_lines(db::Tx& tx, const OrderEdit& edit) {
  const auto& r = *edit.request;
  const auto& stored = edit.stored;
  auto old = stored_purchase_stock(tx, edit.id, stored.warehouse_id);
  require_pairs_locked(old.pairs, edit.locked);
  const auto before = stock::check_stock_after_inbound_removal(tx, old.removal);
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'purchase' AND ref_id = $1", {edit.id});
  tx.exec("DELETE FROM purchase_order_items WHERE purchase_order_id = $1", {edit.id});

  check_new_warehouses(tx, edit, old.pairs);
  const auto lines = prepare_purchase_lines(tx, *r.items, edit.header_warehouse, {stored.cost_includes_vat, edit.specific_cost, &old.pairs});
  for (const auto& p : lines)
    if (!edit.locked.contains({p.line->product_id, p.warehouse_id})) throw AppError::conflict(std::string(kOrderChanged));
  double subtotal = 0, vat_total = 0;
  for (const auto& p : lines) {
    subtotal += p.amounts.net;
    vat_total += p.amounts.vat_amount;
  }
  const double fee1 = r.extra_fee_1.value_or(stored.extra_fee_1), fee2 = r.extra_fee_2.value_or(stored.extra_fee_2),
               fee3 = r.extra_fee_3.value_or(stored.extra_fee_3);
  const double total = subtotal + vat_total + std::max(fee1, 0.0) + std::max(fee2, 0.0) + std::max(fee3, 0.0);
  require_total_covers_paid(total, stored.paid);
  const double remaining = std::max(total - stored.paid, 0.0);
  const char* status = stored.paid <= 0 ? "pending" : remaining > 0 ? "partial" : "paid";
  tx.exec("UPDATE purchase_orders SET supplier_id = COALESCE($1, supplier_id), warehouse_id = $2, order_date = "
          "COALESCE($3, order_date), supplier_invoice_no = COALESCE($4, supplier_invoice_no), supplier_invoice_date = "
          "COALESCE($5, supplier_invoice_date), note = COALESCE($6, note), subtotal = $7, vat_total = $8, total = $9, "
          "remaining = $10, status = $11, extra_fee_1 = $12, extra_fee_2 = $13, extra_fee_3 = $14, updated_by = $15, "
          "updated_at = $16 WHERE id = $17",
          {r.supplier_id, edit.header_warehouse, r.order_date, r.supplier_invoice_no, r.supplier_invoice_date, r.note,
           subtotal, vat_total, total, remaining, status, fee1, fee2, fee3, edit.user, edit.stamp, edit.id});

  const std::int64_t movement_time = stored.created_at > 0 ? stored.created_at : unix_now();
  stock::KeySet touched = old.keys;
  for (const auto& p : lines) {
    book_purchase_line(tx, p, edit.id, movement_time);
    touched.insert(p.key());
  }
  if (edit.fee_in_cost && fee1 + fee2 + fee3 > 0)
    touched.merge(stock::restamp_purchase_inbound_costs(tx, edit.id, true));
  stock::recompute_stock_cost_for_keys(tx, touched);
  if (!edit.guard_skipped)
    stock::removed_inbound_refusal(tx, "đổi kho/giảm số lượng/đổi lô của đơn mua", before.on_hand, old.removal);
}

}  // namespace korvani::purchases
