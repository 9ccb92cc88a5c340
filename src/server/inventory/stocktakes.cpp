// Stocktakes (KK): the routes, the detail in the entered units, the list (or the on-hand view
// that fills the form), the delete, and the cost suggestion for a counted surplus.
#include <cmath>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/inventory/common.h"
#include "server/inventory/records.h"
#include "server/inventory/routes.h"
#include "server/inventory/stocktakes.h"
#include "server/inventory/surplus_cost.h"
#include "server/json/json.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/stock/future_guard.h"
#include "server/stock/ledger.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

namespace rec = api::inventory;
using json::Value;

// Thrown by the delete alone; it becomes a conflict answer, while an unknown id is a not-found
// error.
constexpr std::string_view kChangedBeforeDelete = "Phiếu kiểm kê vừa được người khác sửa — tải lại rồi xoá lại.";

// Every successful answer here is a 200; refusals leave the handlers as thrown AppErrors instead.
http::Response answer(const Value& v) { return http::Response::json(200, json::write(v)); }

// Leaving out the StocktakeEdit is what makes the shared save create a new stocktake instead of
// changing a stored one.
http::Response create_stock_adjustment(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateAdjustmentRequest>(req);
  return answer(save_stock_adjustment(app, caller.sub, body, std::nullopt));
}

// The body is read once as a JSON tree, because it is used twice: the expected_updated_at member
// is picked out by hand, then the same tree is converted into the request type that create uses
// too.
http::Response update_stock_adjustment(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto value = json::read_body_value(req);
  std::optional<std::int64_t> expected;
  // A missing or non-numeric value leaves `expected` empty and the save gets no timestamp to
  // compare. A number written as a float is accepted as well: 1700000000.0 gives 1700000000, and
  // one beyond the 64-bit range is clamped by saturating_i64, since a plain cast would be
  // undefined there.
  if (const auto* v = value.find("expected_updated_at"); v && v->is_number())
    expected = v->is_i64() ? v->as_i64() : saturating_i64(v->as_f64());
  auto body = json::from_value<rec::CreateAdjustmentRequest>(value, "Dữ liệu phiếu kiểm kê không hợp lệ: ");
  return answer(save_stock_adjustment(app, caller.sub, body, StocktakeEdit{std::string(req.param("id")), expected}));
}

// Reads the header, then the lines, and converts each line from stored base units to the unit it
// was entered in. Both forms are returned side by side, the stored figures under the base_ names.
http::Response get_stock_adjustment(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  // A stocktake that was never edited has no updated_at, so created_at stands in and the answer
  // carries a number either way. The LEFT JOIN keeps the header when its warehouse row is gone;
  // the name is then null.
  auto head = pool.query("SELECT a.id, a.adjust_no, a.adjust_date, a.warehouse_id, w.name, a.note, "
                         "COALESCE(a.updated_at, a.created_at) FROM stock_adjustments a LEFT JOIN warehouses w ON "
                         "w.id = a.warehouse_id WHERE a.id = $1",
                         {id});
  if (head.empty()) throw AppError::not_found(std::string(kStocktakeNotFound));
  std::vector<Value> items;
  // The factor is looked up by product and unit name, and only positive factors count, so no zero
  // from product_units can reach the divisions below. A blank unit is read as NULL. The LEFT JOINs
  // keep lines whose product is gone or that name no warehouse of their own.
  for (auto row : pool.query(
           "SELECT i.id, i.product_id, p.name, p.code, p.unit, NULLIF(TRIM(i.unit), ''), (SELECT pu.conversion_factor "
           "FROM product_units pu WHERE pu.product_id = i.product_id AND pu.unit_name = i.unit AND "
           "pu.conversion_factor > 0 LIMIT 1), i.system_qty, i.actual_qty, i.diff_qty, i.unit_cost, i.lot_serial, "
           "i.warehouse_id, lw.name FROM stock_adjustment_items i LEFT JOIN warehouses lw ON lw.id = i.warehouse_id "
           "LEFT JOIN products p ON p.id = i.product_id WHERE i.adjust_id = $1 ORDER BY i.id",
           {id})) {
    // Quantities are divided by the factor and the cost is multiplied by it, so the value of a
    // line stays the same. With a factor of 12, a stored system 24, actual 30, diff 6 and cost 5
    // become 2, 2.5, 0.5 and 60; 6 x 5 and 0.5 x 60 are both 30.
    auto [unit, f] = resolve_entered_unit(row.opt_str(4), row.opt_str(5), row.opt_f64(6));
    const double system = row.f64(7), actual = row.f64(8), diff = row.f64(9), cost = row.f64(10);
    items.push_back(Value::object({{"id", row.str(0)},
                                   {"product_id", row.str(1)},
                                   {"product_name", text_or_null(row.opt_str(2))},
                                   {"product_code", text_or_null(row.opt_str(3))},
                                   {"unit", unit},
                                   {"base_unit", text_or_null(row.opt_str(4))},
                                   {"unit_factor", number_or_null(f)},
                                   {"system_qty", number_or_null(system / f)},
                                   {"actual_qty", number_or_null(actual / f)},
                                   {"diff_qty", number_or_null(diff / f)},
                                   {"base_system_qty", number_or_null(system)},
                                   {"base_actual_qty", number_or_null(actual)},
                                   {"base_diff_qty", number_or_null(diff)},
                                   {"unit_cost", number_or_null(cost * f)},
                                   {"base_unit_cost", number_or_null(cost)},
                                   {"lot_serial", text_or_null(row.opt_str(11))},
                                   {"warehouse_id", text_or_null(row.opt_str(12))},
                                   {"warehouse_name", text_or_null(row.opt_str(13))}}));
  }
  // The lines are built with their costs and stripped afterwards for callers without finance
  // rights. Any further cost field added to the lines has to be named here too, or those callers
  // would receive it.
  if (!access::can_view_finance(pool, caller.sub)) access::strip_cost_fields(items, {"unit_cost", "base_unit_cost"});
  auto h = head[0];
  return answer(Value::object({{"data", Value::object({{"id", h.str(0)},
                                                        {"adjust_no", h.str(1)},
                                                        {"adjust_date", h.i64(2)},
                                                        {"warehouse_id", h.str(3)},
                                                        {"warehouse_name", text_or_null(h.opt_str(4))},
                                                        {"note", text_or_null(h.opt_str(5))},
                                                        {"updated_at", h.i64(6)},
                                                        {"items", Value(std::move(items))}})}}));
}

// One route gives two different answers: a non-blank on_hand_warehouse_id returns that warehouse's
// stock, and anything else returns the page of stocktakes. Only the first passes the finance right
// along, as the list rows hold no cost.
http::Response list_stock_adjustments(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<rec::StockAdjustmentListQuery>(req);
  auto& pool = *app.pool;
  if (q.on_hand_warehouse_id && !is_unicode_blank(*q.on_hand_warehouse_id))
    return answer(
        stocktake_on_hand(pool, *q.on_hand_warehouse_id, q.as_of, access::can_view_finance(pool, caller.sub)));
  // The query is handed over in pieces: columns, source with its filter, date column, order. The
  // search pattern is $1 in all three comparisons. Lines are counted in a subquery, so a stocktake
  // with five lines is still one row, and adjust_no settles the order within one date.
  const auto page = read_offset_page(
      pool,
      {"SELECT a.id, a.adjust_no, a.adjust_date, a.warehouse_id, w.name, a.note, (SELECT COUNT(*) FROM "
       "stock_adjustment_items i WHERE i.adjust_id = a.id), a.created_at",
       " FROM stock_adjustments a LEFT JOIN warehouses w ON a.warehouse_id = w.id WHERE (unaccent(a.adjust_no) ILIKE "
       "unaccent($1) OR unaccent(COALESCE(w.name,'')) ILIKE unaccent($1) OR unaccent(COALESCE(a.note,'')) ILIKE "
       "unaccent($1))",
       "a.adjust_date", " ORDER BY a.adjust_date DESC, a.adjust_no DESC"},
      like_pattern(q.search, q.q), q.from, q.to, offset_window(q.page, q.offset, q.limit));
  std::vector<Value> rows;
  for (auto row : page.rows)
    rows.push_back(Value::object({{"id", row.str(0)},
                                  {"adjust_no", row.str(1)},
                                  {"adjust_date", row.i64(2)},
                                  {"warehouse_id", row.str(3)},
                                  {"warehouse_name", text_or_null(row.opt_str(4))},
                                  {"note", text_or_null(row.opt_str(5))},
                                  {"item_count", row.i64(6)},
                                  {"created_at", row.i64(7)}}));
  return answer(Value::object({{"data", Value(std::move(rows))}, {"total", page.total}, {"limit", page.limit}}));
}

// Keys, their locks, the row lock, the keys again: a stocktake changed in between is refused
// rather than rebuilt on stale keys. No quantity is put back by hand: the movements go and
// every touched position is rebuilt from its ledger.
http::Response delete_stock_adjustment(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const std::string id(req.param("id"));
  // A plain lookup before the transaction, so an unknown id is answered without taking any lock.
  if (pool.query("SELECT 1 FROM stock_adjustments WHERE id = $1", {id}).empty())
    throw AppError::not_found(std::string(kStocktakeNotFound));
  const bool allow_negative = db::get_config_flag(pool, "allow_negative_stock", false);
  auto tx = pool.begin();
  const auto keys = stocktake_keys(tx, id);
  // Positions are locked before the document row, the order the transfers follow as well. Taking
  // the row first here could deadlock against work that already holds the positions.
  stock::lock_stock_key_set(tx, keys);
  lock_row_for_update(tx, "stock_adjustments", id, kStocktakeLabel);
  if (stocktake_keys(tx, id) != keys) throw AppError::conflict(std::string(kChangedBeforeDelete));
  // Read only now that the row is locked, so the date that passes both lock checks is still the
  // stored date at commit.
  const std::int64_t date = tx.exec("SELECT adjust_date FROM stock_adjustments WHERE id = $1", {id})[0].i64(0);
  rules::check_period_lock(tx, date);
  rules::check_daily_lock(tx, caller.sub, kStocktakeVoucherType, id, date);
  // Has to come before the movements are deleted: it is the earlier state that check_future_stock
  // is given below.
  auto snapshot = stock::take_stock_snapshot(tx, keys);
  tx.exec("DELETE FROM inventory_movements WHERE ref_type = 'adjustment' AND ref_id = $1", {id});
  // The movements are gone by now, so the rebuild leaves this stocktake out. The check that
  // follows needs the rebuilt figures, and when it throws, the commit is never reached.
  stock::recompute_stock_cost_for_keys(tx, keys);
  stock::check_future_stock(tx, snapshot, "xoá phiếu kiểm kê", allow_negative);
  tx.exec("DELETE FROM stock_adjustments WHERE id = $1", {id});
  tx.commit();
  return answer(Value::object({{"data", Value::object({{"deleted", true}})}}));
}

// All cost reads on one pooled connection, outside any transaction.
http::Response suggest_adjustment_cost(const http::Request& req, const AppState& app) {
  // Finds what the position held and its average at the end of the chosen day, then lets
  // surplus_cost choose the price from those two figures. Nothing is written.
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<rec::SuggestCostQuery>(req);
  auto& pool = *app.pool;
  const auto now = unix_now();
  const std::int64_t as_of = q.as_of.value_or(now);
  // Lots are stored trimmed, so the one looked up is too; blank is the unlotted stock.
  const auto lot_text = stock::normalize_lot(q.lot_serial);
  // Only a view into lot_text, which therefore has to outlive the calls that take it.
  const auto lot = lot_text ? std::optional<std::string_view>(*lot_text) : std::nullopt;
  const bool last_purchase_first = db::get_config_flag(pool, "kiem_ke_thua_gia_nhap_gan_nhat", true);
  auto at = average_cost_at(pool, q.product_id, q.warehouse_id, lot, as_of, now);
  // Quantity and average come from the same reading, so whether the position counts as empty and
  // what it cost are judged at one cut-off.
  auto cost = surplus_cost(pool, q.product_id, q.warehouse_id, as_of, at.quantity, at.unit_cost, last_purchase_first);
  // Without finance rights the cost is sent as null, while its source and the system quantity are
  // still returned.
  const bool show_cost = access::can_view_finance(pool, caller.sub);
  return answer(Value::object({{"data", Value::object({{"unit_cost", show_cost ? number_or_null(cost.unit_cost) : Value()},
                                                        {"source", cost.source},
                                                        {"system_qty", number_or_null(at.quantity)}})}}));
}

}  // namespace

// The handlers behind the :id paths read req.param("id"), so the placeholder name must match. Each
// handler authenticates its caller itself; nothing in this table does so.
std::vector<Route> stock_adjustment_routes() {
  return {
      {"GET", "/api/stock-adjustments", list_stock_adjustments},
      {"POST", "/api/stock-adjustments", create_stock_adjustment},
      {"GET", "/api/stock-adjustments/suggest-cost", suggest_adjustment_cost},
      {"GET", "/api/stock-adjustments/:id", get_stock_adjustment},
      {"PUT", "/api/stock-adjustments/:id", update_stock_adjustment},
      {"DELETE", "/api/stock-adjustments/:id", delete_stock_adjustment},
  };
}

}  // namespace korvani::inventory
