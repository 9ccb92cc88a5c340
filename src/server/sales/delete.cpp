// DELETE /api/sales/:id: the order and everything it did go. The deposit money it used goes
// back to the deposits, its stock back to the warehouses with the averages replayed without it,
// and the documents that pointed at it (receipts, its quotation, a consignment sale) are
// unlinked. Refused once the goods left under a warehouse confirmation, in a closed month or a
// locked day, while money other than deposits is on it, and while returns exist.
#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/debt/party_locks.h"
#include "server/debt/customer_credit.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/json.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/sales/issue.h"
#include "server/sales/money.h"
#include "server/sales/routes.h"
#include "server/stock/blockers.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

void delete_sale_order(const AppState& app, const std::string& user, const std::string& id) {
  auto& pool = *app.pool;
  auto seen = pool.query("SELECT warehouse_id FROM sale_orders WHERE id = $1", {id});
  if (seen.empty()) throw AppError::not_found("Đơn bán không tồn tại (có thể đã bị xoá)");

  auto tx = pool.begin();
  const auto seen_warehouse = seen[0].str(0);
  const auto locked = stock::collect_stock_pairs_set(
      tx.exec("SELECT product_id, warehouse_id FROM sale_order_items WHERE sale_order_id = $1", {id}), seen_warehouse);
  stock::lock_stock_keys(tx, locked);
  debt::lock_order_party(tx, true, id);
  lock_row_for_update(tx, "sale_orders", id, "Đơn bán");
  // Everything judged from here is the row as locked.
  auto found = tx.exec("SELECT paid, COALESCE(deposit_applied, 0)::float8, deposit_id, warehouse_id, order_date, "
                     "warehouse_confirmed_at, order_no FROM sale_orders WHERE id = $1",
                     {id});
  const auto row = found[0];
  double paid = row.f64(0);
  const double deposit_applied = row.f64(1);
  const auto deposit_id = row.opt_str(2);
  const auto warehouse = row.str(3);
  const auto order_date = row.i64(4);
  if (row.opt_i64(5))
    throw AppError::bad_request("Đơn đã xác nhận xuất kho — không thể xoá. Hàng đã đi khỏi kho.");
  rules::check_period_lock(tx, order_date);
  rules::check_daily_lock(tx, user, "sale", id, order_date);
  auto lines = tx.exec("SELECT product_id, unit, quantity, lot_serial, warehouse_id FROM sale_order_items WHERE "
                       "sale_order_id = $1",
                       {id});
  stock::require_rows_inside_keys(lines, warehouse, locked,
                                  "Đơn " + row.str(6) + " vừa được người khác sửa — tải lại đơn rồi xoá lại.");

  // Credit that was applied to the order automatically goes back where it came from first.
  if (debt::rehome_auto_credit_allocations(tx, id, unix_now()) > kMoneyTolerance)
    paid = tx.exec("SELECT paid::float8 FROM sale_orders WHERE id = $1", {id})[0].f64(0);
  if (paid - deposit_applied > kMoneyTolerance)
    throw stock::payment_block_message("đơn bán", "phiếu thu", stock::find_receipts_for_sale_order(tx, id),
                                       stock::find_nettings_for_order(tx, "sale", id));
  refuse_sale_returns(tx, id, ". Xoá các phiếu trả hàng trước rồi mới xoá đơn.");

  // The deposits' money goes back to them.
  constexpr std::string_view kGiveBack = "UPDATE deposits SET used_amount = GREATEST(0, used_amount - $1), remaining "
                                         "= remaining + $1, status = 'active' WHERE id = $2";
  auto apps = tx.exec("SELECT deposit_id, amount FROM sale_deposit_apps WHERE sale_order_id = $1", {id});
  for (auto app_row : apps) tx.exec(kGiveBack, {app_row.f64(1), app_row.str(0)});
  if (apps.empty() && deposit_id && deposit_applied > kMoneyTolerance)
    tx.exec(kGiveBack, {deposit_applied, *deposit_id});

  // The stock back, then every touched position replayed without the sale's movements.
  const auto touched = give_back_sale_lines(tx, lines, warehouse);
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'sale' AND ref_id = $1", {id});
  stock::recompute_stock_cost_for_keys(tx, touched);

  tx.exec("UPDATE consignment_sales SET generated_sale_order_id = NULL WHERE generated_sale_order_id = $1", {id});
  tx.exec("DELETE FROM price_history WHERE sale_order_id = $1", {id});
  tx.exec("DELETE FROM receipt_allocations WHERE sale_order_id = $1", {id});
  tx.exec("UPDATE receipts SET sale_order_id = NULL WHERE sale_order_id = $1", {id});
  tx.exec("UPDATE quotations SET converted_sale_id = NULL, status = 'open' WHERE converted_sale_id = $1", {id});
  tx.exec("DELETE FROM sale_orders WHERE id = $1", {id});
  tx.commit();
}

http::Response delete_sale_order_route(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  delete_sale_order(app, caller.sub, std::string(req.param("id")));
  return http::Response::json(200, json::write(json::Value::object({{"message", "Đã xoá"}})));
}

}  // namespace

std::vector<Route> sale_delete_routes() { return {{"DELETE", "/api/sales/:id", delete_sale_order_route}}; }

}  // namespace korvani::sales
