/*
 * Answers two listings over the inventory movements: the movements of a range, and those that left
 * a balance below zero. Each handler reads the query, gets its SQL text from a builder, runs it in
 * a report transaction, turns the rows into JSON and finally hides cost fields from callers
 * without finance rights. The builders only make text, so the order in which a handler binds
 * parameters has to match the placeholders they number. Both listings find a document's number
 * through the same pair of helpers, one writing the joins and the other the column that reads
 * them.
 */
#include "server/reports/stock_ledger_reports.h"

#include <string>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/json/json.h"
#include "server/reports/listing_helpers.h"
#include "server/reports/records.h"
#include "server/reports/toolkit.h"
#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

using json::Value;

constexpr std::int64_t kDefaultRows = 500;
constexpr std::int64_t kMaxRows = 2000;
// A balance above this counts as zero: float noise of a position that nets out.
constexpr double kBelowZero = -1e-9;

http::Response inventory_detail_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<InventoryDetailQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  const auto limit = listing_limit(q.limit, kDefaultRows, kMaxRows);
  // The filters must be pushed in the order inventory_detail_sql numbers them, product before
  // warehouse. With only a warehouse given, that one becomes $3.
  db::Params params{range.from, range.to};
  if (q.product_id) params.emplace_back(*q.product_id);
  if (q.warehouse_id) params.emplace_back(*q.warehouse_id);
  const auto sql = inventory_detail_sql(q.product_id.has_value(), q.warehouse_id.has_value(), limit);
  auto tx = begin_report(*app.pool);
  auto result = tx.exec(sql, params);
  std::vector<Value> rows;
  rows.reserve(result.size());
  for (auto row : result) {
    const double qty = row_f64(row, "quantity");
    const double cost = row_f64(row, "unit_cost");
    // A NULL or blank lot is sent as null, so clients see one form of "no lot". The text is moved
    // out below, which is fine because lot is not read again.
    auto lot = row_opt_text(row, "lot_serial");
    auto expires = row_opt_i64(row, "expires_at");
    // The value is quantity times unit cost, so 3 at 2.5 gives 7.5; whether goods came in or went
    // out is told by movement_type.
    rows.push_back(Value::object({{"id", row_text(row, "id")},
                                  {"movement_type", row_text(row, "movement_type")},
                                  {"quantity", finite_or_null(qty)},
                                  {"unit_cost", finite_or_null(cost)},
                                  {"total_value", finite_or_null(qty * cost)},
                                  {"reference_type", opt_text_value(row, "ref_type")},
                                  {"reference_id", opt_text_value(row, "ref_id")},
                                  {"reference_no", opt_text_value(row, "reference_no")},
                                  {"created_at", row_i64(row, "created_at")},
                                  {"doc_date", row_i64(row, "doc_date")},
                                  {"product_code", row_text(row, "product_code")},
                                  {"product_name", row_text(row, "product_name")},
                                  {"unit", row_text(row, "unit")},
                                  {"warehouse_name", row_text(row, "warehouse_name")},
                                  {"lot_serial", lot && !is_blank(*lot) ? Value(std::move(*lot)) : Value()},
                                  {"expires_at", expires ? Value(*expires) : Value()}}));
  }
  // The total must be hidden with the unit cost, since dividing it by the visible quantity would
  // give the cost back.
  hide_costs_unless_finance(tx, caller.sub, rows, {"unit_cost", "total_value"});
  return report_answer(Value::object({{"data", Value(std::move(rows))}, {"from", range.from}, {"to", range.to}}));
}

http::Response negative_stock_entries_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<DateRangeLimitQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  const auto limit = listing_limit(q.limit, kDefaultRows, kMaxRows);
  const auto sql = negative_stock_entries_sql(limit);
  auto tx = begin_report(*app.pool);
  // The tolerance is bound as $3: a balance of -0.0000000001 is not listed, one of -0.5 is.
  auto result = tx.exec(sql, {range.from, range.to, kBelowZero});
  std::vector<Value> rows;
  rows.reserve(result.size());
  for (auto row : result) {
    rows.push_back(Value::object({{"id", row_text(row, "id")},
                                  {"product_id", row_text(row, "product_id")},
                                  {"movement_type", row_text(row, "movement_type")},
                                  {"quantity", finite_or_null(row_f64(row, "quantity"))},
                                  {"unit_cost", finite_or_null(row_f64(row, "unit_cost"))},
                                  {"balance_after", finite_or_null(row_f64(row, "balance_after"))},
                                  {"ref_type", opt_text_value(row, "ref_type")},
                                  {"ref_id", opt_text_value(row, "ref_id")},
                                  {"ref_no", opt_text_value(row, "ref_no")},
                                  {"lot_serial", row_text(row, "lot_serial")},
                                  {"created_at", row_i64(row, "created_at")},
                                  {"doc_date", row_i64(row, "doc_date")},
                                  {"product_code", row_text(row, "product_code")},
                                  {"product_name", row_text(row, "product_name")},
                                  {"unit", row_text(row, "unit")},
                                  {"warehouse_name", row_text(row, "warehouse_name")}}));
  }
  hide_costs_unless_finance(tx, caller.sub, rows, {"unit_cost"});
  return report_answer(Value::object({{"data", Value(std::move(rows))}, {"from", range.from}, {"to", range.to}}));
}

}  // namespace

std::string inventory_detail_sql(bool by_product, bool by_warehouse, std::int64_t limit) {
  // One date expression serves the filter, the doc_date column and the sort, so a row is always
  // listed under the date it was selected by.
  const std::string d = stock::movement_effective_date_sql("m");
  std::string where = d + " >= $1 AND " + d + " <= $2";
  // $1 and $2 are the range, so optional filters count up from 3, and each takes a number only
  // when present.
  int next = 3;
  if (by_product) where += " AND m.product_id = $" + std::to_string(next++);
  if (by_warehouse) where += " AND m.warehouse_id = $" + std::to_string(next++);
  // The expiry is a sub-select with LIMIT 1, so several matching inventory rows cannot duplicate a
  // movement; COALESCE lets a missing lot match a missing lot. Sorting by ref_id after the date
  // keeps a document's movements together, and the closing m.id makes the cut at the limit
  // repeatable.
  return "SELECT m.id, m.movement_type, m.quantity, m.unit_cost, m.ref_type, m.ref_id, m.created_at, " + d +
         " AS doc_date, m.lot_serial, (SELECT i.expires_at FROM inventory i WHERE i.product_id = m.product_id AND "
         "i.warehouse_id = m.warehouse_id AND COALESCE(i.lot_serial, '') = COALESCE(m.lot_serial, '') LIMIT 1) AS "
         "expires_at, p.code AS product_code, p.name AS product_name, p.unit, w.name AS warehouse_name, " +
         document_number_sql() +
         " AS reference_no FROM inventory_movements m JOIN products p ON p.id = m.product_id JOIN warehouses w ON "
         "w.id = m.warehouse_id" +
         document_number_joins("m") + " WHERE " + where + " ORDER BY " + d +
         " DESC, COALESCE(m.ref_id, '') DESC, m.created_at DESC, m.id DESC LIMIT " + std::to_string(limit);
}

// The balance is replayed over the whole ledger in the engine's own order; the range only picks
// which offending movements are listed.
std::string negative_stock_entries_sql(std::int64_t limit) {
  // Keeps one running balance per product, warehouse and lot, adding 'in' movements and
  // subtracting all others: in 5, out 8, in 4 gives 5, -3, 1, and only the second is listed. The
  // ROWS frame gives each movement its own balance, where the default frame would lump rows with
  // equal sort keys together. The range test stays outside the WITH part, since inside it the
  // balance would start from zero at the first day.
  return "WITH running AS (SELECT m.id, m.product_id, m.warehouse_id, COALESCE(m.lot_serial, '') AS lot_serial, "
         "m.movement_type, m.quantity, m.unit_cost, m.ref_type, m.ref_id, m.created_at, " +
         stock::movement_effective_date_sql("m") +
         " AS doc_date, SUM(CASE WHEN m.movement_type = 'in' THEN m.quantity ELSE -m.quantity END) OVER (PARTITION "
         "BY m.product_id, m.warehouse_id, COALESCE(m.lot_serial, '') ORDER BY " +
         stock::movement_replay_order_sql("m") +
         " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS balance_after FROM inventory_movements m) "
         "SELECT r.id, r.product_id, r.movement_type, r.quantity, r.unit_cost, r.ref_type, r.ref_id, r.created_at, "
         "r.balance_after, r.lot_serial, r.doc_date, p.code AS product_code, p.name AS product_name, p.unit, w.name "
         "AS warehouse_name, " +
         document_number_sql() +
         " AS ref_no FROM running r JOIN products p ON p.id = r.product_id JOIN warehouses w ON w.id = r.warehouse_id" +
         document_number_joins("r") +
         " WHERE r.balance_after < $3 AND r.doc_date >= $1 AND r.doc_date <= $2 ORDER BY r.doc_date DESC, "
         "r.created_at DESC LIMIT " +
         std::to_string(limit);
}

// The given alias must differ from the eight short names joined here. LEFT JOIN keeps movements
// whose ref_id matches no document.
std::string document_number_joins(std::string_view alias) {
  const std::string ref = std::string(alias) + ".ref_id";
  std::string out;
  // Only the first entry spells out std::pair: the list's element type is deduced from it, and the
  // other braces are converted to that type.
  for (const auto& [table, short_name] : {std::pair{"sale_orders", "so"}, {"purchase_orders", "po"},
                                           {"sale_returns", "sr"}, {"purchase_returns", "pr"},
                                           {"stock_transfers", "st"}, {"stock_disposals", "sd"},
                                           {"stock_adjustments", "sa"}, {"consignment_outs", "co"}})
    out += std::string(" LEFT JOIN ") + table + " " + short_name + " ON " + short_name + ".id = " + ref;
  return out;
}

// Takes the first number found among the joined tables and is NULL when none matched. It reads the
// aliases that document_number_joins defines, so a new document type has to be added to both.
std::string document_number_sql() {
  return "COALESCE(so.order_no, po.order_no, sr.return_no, pr.return_no, st.transfer_no, sd.disposal_no, "
         "sa.adjust_no, co.consign_no)";
}

std::vector<Route> stock_ledger_report_routes() {
  return {
      {"GET", "/api/reports/inventory-detail", inventory_detail_report},
      {"GET", "/api/reports/negative-stock-entries", negative_stock_entries_report},
  };
}

}  // namespace korvani::reports
