#include "server/reports/period_close.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <utility>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/reports/month_close_fold.h"
#include "server/reports/records.h"
#include "server/reports/stock_replay.h"
#include "server/reports/toolkit.h"
#include "server/rules/period_lock.h"
#include "server/stock/cost_mode.h"
#include "server/stock/keys.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::reports {
namespace {

using json::Value;

constexpr std::string_view kInvalidMonth = "Năm/tháng không hợp lệ";
constexpr std::string_view kNoCloseRight =
    "Bạn chưa được cấp quyền \"Khoá sổ\" nên không khoá kỳ được. Liên hệ chủ cửa hàng.";
constexpr std::string_view kNoReopenRight =
    "Bạn chưa được cấp quyền \"Khoá sổ\" nên không mở khoá kỳ được. Liên hệ chủ cửa hàng.";
// Rows sent per snapshot insert.
constexpr std::size_t kSnapshotBatch = 5000;

// A member that is an integer within 32 bits, else 0.
std::int32_t lenient_i32(const std::optional<Value>& v) {
  if (!v || !v->is_i64()) return 0;
  const auto i = v->as_i64();
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(i);
}

struct Period {
  std::int32_t year = 0;
  std::int32_t month = 0;
};
Period read_period(const http::Request& req) {
  auto body = json::read_body<PeriodBody>(req);
  return {lenient_i32(body.year), lenient_i32(body.month)};
}

std::string month_text(std::int32_t year, std::int32_t month) {
  char out[32];
  std::snprintf(out, sizeof out, "%02d/%d", month, year);
  return out;
}

std::string number_text(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::vector<std::string> number_texts(const std::vector<double>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (double d : values) out.push_back(number_text(d));
  return out;
}

// Under the monthly method every sale of the month leaves at the month's average cost: what was
// on hand at its start plus what was bought in it. Sale lines and their issues are rewritten;
// every other issue keeps its cost.
void rewrite_sale_costs(db::Tx& tx, const ClosingSpan& month, bool company, const MonthlyAverages& monthly) {
  if (monthly.empty()) return;
  std::vector<std::string> products, warehouses;
  std::vector<double> averages;
  for (const auto& [pair, average] : monthly) {
    products.push_back(pair.first);
    warehouses.push_back(pair.second);
    averages.push_back(average);
  }
  const db::Params params = {db::Param(products), db::Param(warehouses), db::Param(number_texts(averages)),
                             month.start, month.end};
  // Equality joins only (the warehouse is matched in the warehouse scope alone), so the planner
  // can hash the month's averages against the month's lines.
  const std::string item_warehouse =
      company ? "" : " AND COALESCE(soi.warehouse_id, so.warehouse_id, '') = v.w";
  const std::string issue_warehouse = company ? "" : " AND m.warehouse_id = v.w";
  tx.exec(
      "UPDATE sale_order_items soi SET cost_price = v.avg FROM unnest($1::text[], $2::text[], $3::float8[]) AS v(p, "
      "w, avg), sale_orders so WHERE so.id = soi.sale_order_id AND so.order_date >= $4 AND so.order_date < $5 AND "
      "soi.product_id = v.p AND COALESCE(soi.lot_serial, '') = ''" + item_warehouse,
      params);
  tx.exec(
      "UPDATE inventory_movements m SET unit_cost = v.avg FROM unnest($1::text[], $2::text[], $3::float8[]) AS v(p, "
      "w, avg), sale_orders so WHERE m.ref_type = 'sale' AND m.movement_type = 'out' AND so.id = m.ref_id AND "
      "so.order_date >= $4 AND so.order_date < $5 AND m.product_id = v.p AND COALESCE(m.lot_serial, '') = ''" +
          issue_warehouse,
      params);
}

// The month-end snapshot, its rows (StockPosition) as they are stored.
template <class Rows>
void write_snapshot(db::Tx& tx, const Period& period, const Rows& rows, std::int64_t now) {
  std::vector<std::string> ids, products, warehouses, lots;
  std::vector<double> quantities, costs;
  auto flush = [&] {
    if (ids.empty()) return;
    tx.exec(
        "INSERT INTO period_inventory_snapshot (id, period_year, period_month, product_id, warehouse_id, "
        "lot_serial, quantity, avg_cost, created_at) SELECT v.i, $1, $2, v.p, v.w, NULLIF(v.l, ''), v.q, v.c, $3 "
        "FROM unnest($4::text[], $5::text[], $6::text[], $7::text[], $8::float8[], $9::float8[]) AS v(i, p, w, l, "
        "q, c)",
        {period.year, period.month, now, db::Param(ids), db::Param(products), db::Param(warehouses),
         db::Param(lots), db::Param(number_texts(quantities)), db::Param(number_texts(costs))});
    ids.clear();
    products.clear();
    warehouses.clear();
    lots.clear();
    quantities.clear();
    costs.clear();
  };
  for (const StockPosition& p : rows) {
    ids.push_back(new_ulid());
    products.push_back(p.product_id);
    warehouses.push_back(p.warehouse_id);
    lots.push_back(p.lot);
    quantities.push_back(p.quantity);
    costs.push_back(p.avg_cost);
    if (ids.size() >= kSnapshotBatch) flush();
  }
  flush();
}

// The stock of every repriced pair as recompute_stock_cost rebuilds it with the month's new
// anchors, computed in the same pass over the ledger instead of one read per position.
void write_rebuilt_positions(db::Tx& tx, const std::map<stock::StockKey, StockPosition>& rebuilt) {
  std::vector<std::string> ids, products, warehouses;
  std::vector<double> quantities, costs;
  for (const auto& [key, p] : rebuilt) {
    ids.push_back(new_ulid());
    products.push_back(p.product_id);
    warehouses.push_back(p.warehouse_id);
    quantities.push_back(p.quantity);
    costs.push_back(p.avg_cost);
  }
  if (ids.empty()) return;
  tx.exec(
      "INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) SELECT v.i, v.p, v.w, "
      "NULL, v.q, v.c FROM unnest($1::text[], $2::text[], $3::text[], $4::float8[], $5::float8[]) AS v(i, p, w, q, c) "
      "ON CONFLICT (product_id, warehouse_id, COALESCE(lot_serial, '')) DO UPDATE SET quantity = EXCLUDED.quantity, "
      "avg_cost = EXCLUDED.avg_cost",
      {db::Param(ids), db::Param(products), db::Param(warehouses), db::Param(number_texts(quantities)),
       db::Param(number_texts(costs))});
}

// Closing and reopening exclude every document: the whole ledger alone first (documents hold it
// shared before their own keys), then the month alone (documents dated in it hold it shared).
void lock_for_period_change(db::Tx& tx, const Period& period) {
  stock::lock_whole_ledger(tx);
  rules::lock_period_month(tx, period.year, static_cast<unsigned>(period.month), true);
}

http::Response list_period_locks(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto tx = begin_report(*app.pool);
  auto r = tx.exec(
      "SELECT pl.period_year AS year, pl.period_month AS month, pl.locked_at, pl.locked_by, u.full_name AS "
      "locked_by_name FROM period_locks pl LEFT JOIN local_users u ON u.id = pl.locked_by ORDER BY year DESC, month "
      "DESC LIMIT 36");
  Value rows = Value::array();
  for (auto row : r) {
    auto locked_at = row_opt_i64(row, "locked_at");
    auto by = row_opt_text(row, "locked_by");
    auto by_name = row_opt_text(row, "locked_by_name");
    rows.push_back(Value::object({{"year", row_i32(row, "year")},
                                  {"month", row_i32(row, "month")},
                                  {"locked_at", locked_at ? Value(*locked_at) : Value()},
                                  {"locked_by", by ? Value(*by) : Value()},
                                  {"locked_by_name", by_name ? Value(*by_name) : Value()}}));
  }
  return report_answer(Value::object({{"data", std::move(rows)}}));
}

http::Response close_period(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  access::require_feature_permission(*app.pool, caller.sub, "admin.period_lock", kNoCloseRight);
  const auto period = read_period(req);
  if (!(period.year >= 2000 && period.month >= 1 && period.month <= 12))
    throw AppError::bad_request(std::string(kInvalidMonth));
  const auto month = closing_span(period.year, period.month);
  const auto now = unix_now();
  // A month that has not begun has nothing to freeze yet; its documents may still come.
  if (month.start > business_day_start(now))
    throw AppError::bad_request("Chưa thể khoá kỳ " + month_text(period.year, period.month) +
                                " — kỳ này chưa bắt đầu.");
  const auto id = new_ulid();

  auto tx = app.pool->begin();
  lock_for_period_change(tx, period);
  tx.exec(
      "INSERT INTO period_locks(id, period_year, period_month, locked_at, locked_by) VALUES($1,$2,$3,$4,$5) ON "
      "CONFLICT(period_year,period_month) DO UPDATE SET locked_at=$4, locked_by=$5",
      {id, period.year, period.month, now, caller.sub});
  const bool company = stock::is_company_cost_scope(tx);
  const bool monthly_method = stock::read_cost_method(tx) == stock::CostMethod::Monthly;
  // The month's old snapshot goes before the ledger is read, so it anchors nothing any more.
  tx.exec("DELETE FROM period_inventory_snapshot WHERE period_year=$1 AND period_month=$2",
          {period.year, period.month});
  if (monthly_method) {
    // One streamed pass over the ledger gives the openings, the month end and the rebuild after
    // it, holding the positions, not the history; rewriting sale costs afterwards changes no
    // replay, since issues leave at the average they find.
    const auto closing = stream_monthly_closing(tx, read_monthly_inputs(tx, month, company));
    rewrite_sale_costs(tx, month, company, closing.averages);
    write_snapshot(tx, period, std::views::values(closing.snapshot), now);
    write_rebuilt_positions(tx, closing.rebuilt);
  } else {
    // Only the month end's positions: the ledger streamed, memory for the positions, not the history.
    std::vector<StockPosition> rows;
    for (const auto& p : stream_stock_positions_at(tx, {}, month.end - 1, company))
      if (auto row = snapshot_position(p, company, {})) rows.push_back(std::move(*row));
    write_snapshot(tx, period, rows, now);
  }
  tx.commit();
  return report_answer(Value::object(
      {{"data", Value::object({{"locked", true}, {"month", period.month}, {"year", period.year}})}}));
}

http::Response reopen_period(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  access::require_feature_permission(*app.pool, caller.sub, "admin.period_lock", kNoReopenRight);
  const auto period = read_period(req);
  auto tx = app.pool->begin();
  lock_for_period_change(tx, period);
  // The positions the month anchored are replayed again without its anchors.
  stock::KeySet keys;
  for (auto row : tx.exec("SELECT DISTINCT product_id, warehouse_id, COALESCE(lot_serial, '') FROM "
                          "period_inventory_snapshot WHERE period_year=$1 AND period_month=$2",
                          {period.year, period.month}))
    keys.insert({row.str(0), row.str(1), row.str(2)});
  tx.exec("DELETE FROM period_locks WHERE period_year=$1 AND period_month=$2", {period.year, period.month});
  tx.exec("DELETE FROM period_inventory_snapshot WHERE period_year=$1 AND period_month=$2",
          {period.year, period.month});
  stock::recompute_stock_cost_locked(tx, keys);
  tx.commit();
  return report_answer(Value::object(
      {{"data", Value::object({{"month", period.month}, {"unlocked", true}, {"year", period.year}})}}));
}

}  // namespace

ClosingSpan closing_span(std::int32_t year, std::int32_t month) {
  // One calendar for every month boundary: the business month's first and last second.
  const auto bounds = korvani::month_bounds(year, month);
  if (bounds.end < bounds.start) throw AppError::bad_request(std::string(kInvalidMonth));
  return {bounds.start, bounds.end + 1};
}

std::vector<Route> period_lock_routes() {
  return {
      {"GET", "/api/period-locks", list_period_locks},
      {"POST", "/api/period-locks/lock", close_period},
      {"POST", "/api/period-locks/unlock", reopen_period},
  };
}

}  // namespace korvani::reports
