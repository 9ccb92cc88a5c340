/*
 * Answers two stock look-ups over HTTP GET, each as an object whose "data" is an array of rows.
 * Both handlers take the same path: authenticate the caller, read the query, return an empty array
 * when a needed filter is blank, then run one SELECT on inventory in a report transaction. The
 * right to see costs is checked in that same transaction, and without it the cost goes out as null
 * while the quantities stay.
 */
#include "server/reports/stock_lookups.h"

#include <optional>
#include <string>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/json/json.h"
#include "server/reports/toolkit.h"
#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

using json::Value;

struct InventoryLotQuery {
  std::optional<std::string> product_id;
  std::optional<std::string> warehouse_id;
  static constexpr auto fields =
      json::fields("InventoryLotQuery", json::opt("product_id", &InventoryLotQuery::product_id),
                   json::opt("warehouse_id", &InventoryLotQuery::warehouse_id));
};

struct OnHandQuery {
  std::optional<std::string> warehouse_id;
  static constexpr auto fields = json::fields("OnHandQuery", json::opt("warehouse_id", &OnHandQuery::warehouse_id));
};

// An absent parameter and an empty one count the same, so "?warehouse_id=" gives the empty list
// and never reaches the SQL.
bool blank(const std::optional<std::string>& s) { return !s || s->empty(); }

http::Response answer(Value rows) { return report_answer(Value::object({{"data", std::move(rows)}})); }

http::Response inventory_lots_list(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<InventoryLotQuery>(req);
  if (blank(q.product_id) || blank(q.warehouse_id)) return answer(Value::array());
  auto tx = begin_report(*app.pool);
  // Lots come in the order they expire, those without an expiry last, and lot_serial settles ties
  // so the order is stable between calls. Lots at or below zero are left out.
  auto rows = tx.exec(
      "SELECT lot_serial, quantity, expires_at, avg_cost FROM inventory WHERE product_id = $1 AND warehouse_id = $2 "
      "AND quantity > 0 ORDER BY expires_at ASC NULLS LAST, lot_serial ASC",
      {*q.product_id, *q.warehouse_id});
  const bool show_cost = access::can_view_finance(tx, caller.sub);
  Value out = Value::array();
  for (auto row : rows) {
    auto lot = row.opt_str(0);
    auto expires = row.opt_i64(2);
    // Null in expires_at or lot_serial is kept as null, while a null cost or quantity becomes 0; a
    // null avg_cost therefore means only that the caller may not see it.
    out.push_back(Value::object({{"avg_cost", show_cost ? Value(row.opt_f64(3).value_or(0)) : Value()},
                                 {"expires_at", expires ? Value(*expires) : Value()},
                                 {"lot_serial", lot ? Value(*lot) : Value()},
                                 {"quantity", row.opt_f64(1).value_or(0)}}));
  }
  return answer(std::move(out));
}

// The cost is the one stock leaves at: weighted over the positive rows only, else the highest
// cost, so a lot driven below zero never bends the average; the quantity stays the signed sum.
http::Response on_hand_list(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<OnHandQuery>(req);
  if (blank(q.warehouse_id)) return answer(Value::array());
  auto tx = begin_report(*app.pool);
  // A row left beyond the ledger's bounds (before them, 1e308 units at a cost of NaN could be
  // stored) takes no part in the cost, so its product is shown rather than the list failing.
  const std::string sound = "(" + stock::within_bound_sql("i.quantity", stock::kLedgerMaxQuantity) + " AND " +
                            stock::within_bound_sql("i.avg_cost", stock::kLedgerMaxUnitCost) + ")";
  // With rows of 10 at 2.00 and -4 at 5.00, the quantity is 6 and the cost (10 * 2 + 0 * 5) / 10 =
  // 2.00. NULLIF turns a zero weight into NULL instead of a division error, and COALESCE then
  // falls to the highest sound cost, or to 0 when no row is sound. HAVING drops a product whose
  // signed sum is not positive.
  auto rows = tx.exec(
      "SELECT p.id, p.code, p.name, p.unit, SUM(i.quantity)::FLOAT8, COALESCE(SUM(CASE WHEN " + sound +
          " THEN GREATEST(i.quantity, 0) * i.avg_cost END) / NULLIF(SUM(CASE WHEN " + sound +
          " THEN GREATEST(i.quantity, 0) END), 0), MAX(CASE WHEN " + sound +
          " THEN i.avg_cost END), 0)::FLOAT8 FROM inventory i JOIN products p ON p.id = i.product_id WHERE "
          "i.warehouse_id = $1 GROUP BY p.id, p.code, p.name, p.unit HAVING SUM(i.quantity) > 0 ORDER BY p.code ASC",
      {*q.warehouse_id});
  const bool show_cost = access::can_view_finance(tx, caller.sub);
  Value out = Value::array();
  for (auto row : rows)
    out.push_back(Value::object({{"avg_cost", show_cost ? Value(row.opt_f64(5).value_or(0)) : Value()},
                                 {"product_code", row.str(1)},
                                 {"product_id", row.str(0)},
                                 {"product_name", row.str(2)},
                                 {"quantity", row.opt_f64(4).value_or(0)},
                                 {"unit", row.str(3)}}));
  return answer(std::move(out));
}

}  // namespace

std::vector<Route> stock_lookup_routes() {
  return {
      {"GET", "/api/inventory/lots", inventory_lots_list},
      {"GET", "/api/inventory/on-hand", on_hand_list},
  };
}

}  // namespace korvani::reports
