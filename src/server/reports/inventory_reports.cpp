/*
 * Answers two stock reports for a date range from one shared path. Each handler authenticates,
 * opens a report transaction and calls summarize for ledger rows and names; report_row then builds
 * one JSON object per row and sorted_objects orders them. The rows borrow their names from the
 * Summary, so it has to live until sorting is done. The reports differ in their finance check,
 * their row filter and their sort key.
 */
#include "server/reports/inventory_reports.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/reports/records.h"
#include "server/reports/stock_replay.h"
#include "server/reports/toolkit.h"
#include "server/stock/cost_mode.h"
#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

using json::Value;

// These must match the member names report_row writes. A cost field added there belongs here too,
// since the summary report hands this list to hide_costs_unless_finance.
const std::vector<std::string_view> kCostKeys = {"avg_cost", "opening_value", "in_value", "out_value",
                                                 "closing_value"};

// A summary row with its names, kept beside the answer object for sorting.
struct ReportRow {
  // Both pointers borrow from the NameMaps given to report_row or from the constants below, and
  // sorting dereferences them unchecked, so they must be set and still valid by then.
  const ProductNames* product = nullptr;
  const std::string* warehouse_name = nullptr;
  Value object;
};

const ProductNames kNoProduct{};
const std::string kNoName;

ReportRow report_row(const StockSummaryRow& r, const NameMaps& names) {
  ReportRow out;
  auto p = names.products.find(r.product_id);
  out.product = p == names.products.end() ? &kNoProduct : &p->second;
  auto w = names.warehouses.find(r.warehouse_id);
  out.warehouse_name = w == names.warehouses.end() ? &kNoName : &w->second;
  // A closing of 4 worth 50 gives 12.5, and -2 worth -30 gives 15. A quantity near zero, or NaN,
  // fails the test and gives 0 instead of a meaningless quotient.
  const double avg = std::fabs(r.closing_qty) > stock::kReplayZero ? r.closing_value / r.closing_qty : 0.0;
  // JSON has no NaN or infinity, hence finite_or_null around each figure.
  out.object = Value::object({{"product_id", r.product_id},
                              {"warehouse_id", r.warehouse_id},
                              {"product_code", out.product->code},
                              {"product_name", out.product->name},
                              {"unit", out.product->unit},
                              {"warehouse_name", *out.warehouse_name},
                              {"opening_qty", finite_or_null(r.opening_qty)},
                              {"opening_value", finite_or_null(r.opening_value)},
                              {"in_qty", finite_or_null(r.in_qty)},
                              {"in_value", finite_or_null(r.in_value)},
                              {"out_qty", finite_or_null(r.out_qty)},
                              {"out_value", finite_or_null(r.out_value)},
                              {"closing_qty", finite_or_null(r.closing_qty)},
                              {"closing_value", finite_or_null(r.closing_value)},
                              {"avg_cost", finite_or_null(avg)}});
  return out;
}

// Sorted stably, byte by byte, on the product text `key` picks and then the warehouse name.
template <class Key>
std::vector<Value> sorted_objects(std::vector<ReportRow> rows, Key key) {
  // Rows equal on both texts keep the order the ledger summary gave them.
  std::stable_sort(rows.begin(), rows.end(), [&](const ReportRow& a, const ReportRow& b) {
    if (int c = key(*a.product).compare(key(*b.product))) return c < 0;
    return a.warehouse_name->compare(*b.warehouse_name) < 0;
  });
  std::vector<Value> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.object));
  return out;
}

// The summary of the range, with the company average computed over every warehouse: the
// warehouse filter reaches the ledger read only in the warehouse scope.
struct Summary {
  std::vector<StockSummaryRow> rows;
  NameMaps names;
};
Summary summarize(db::Tx& tx, const ReportRange& range, const std::optional<std::string>& product_id,
                  const std::optional<std::string>& warehouse_id) {
  const bool company = stock::is_company_cost_scope(tx);
  // With 10 units at 100 in one warehouse and 10 at 200 in another, the company average is 150;
  // reading only the first would make it 100.
  StockEventFilter filter{product_id, company ? std::nullopt : warehouse_id, false};
  Summary out{stream_stock_period_summary(tx, filter, range.from, range.to, company),
              load_product_warehouse_names(tx)};
  // In the company scope this is the only place the warehouse filter takes effect, after the
  // averages are settled.
  if (warehouse_id)
    std::erase_if(out.rows, [&](const StockSummaryRow& r) { return r.warehouse_id != *warehouse_id; });
  return out;
}

http::Response inventory_summary_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<InventoryReportQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  auto tx = begin_report(*app.pool);
  auto summary = summarize(tx, range, q.product_id, q.warehouse_id);
  std::vector<ReportRow> rows;
  rows.reserve(summary.rows.size());
  for (const auto& r : summary.rows) rows.push_back(report_row(r, summary.names));
  auto objects = sorted_objects(std::move(rows), [](const ProductNames& p) -> const std::string& { return p.name; });
  // Callers without the finance right still get this report, so costs are dealt with field by
  // field here rather than by refusing the request.
  hide_costs_unless_finance(tx, caller.sub, objects, kCostKeys);
  return report_answer(Value::object({{"data", Value(std::move(objects))}}));
}

// Rows with stock, or with value or movement in the range; a comparison with NaN fails.
bool worth_listing(const StockSummaryRow& r) {
  // Amounts must exceed this, in either direction. A row with 3 in and 3 out closes at zero yet is
  // listed through in_qty; one whose sole figure is an opening value of 0.005 is dropped.
  constexpr double kMoneyShown = 0.01;
  return r.closing_qty > stock::kReplayZero || std::fabs(r.opening_value) > kMoneyShown ||
         std::fabs(r.in_value) > kMoneyShown || std::fabs(r.out_value) > kMoneyShown ||
         std::fabs(r.in_qty) > stock::kReplayZero || std::fabs(r.out_qty) > stock::kReplayZero;
}

http::Response inventory_value_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<InventoryValueQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  auto tx = begin_report(*app.pool);
  // The check covers the whole report and comes before the ledger is read, because the rows below
  // go out with their cost fields intact.
  access::require_finance_view(tx, caller.sub);
  auto summary = summarize(tx, range, std::nullopt, q.warehouse_id);
  std::vector<ReportRow> rows;
  for (const auto& r : summary.rows)
    if (worth_listing(r)) rows.push_back(report_row(r, summary.names));
  auto objects = sorted_objects(std::move(rows), [](const ProductNames& p) -> const std::string& { return p.code; });
  return report_answer(
      Value::object({{"data", Value(std::move(objects))}, {"from", range.from}, {"to", range.to}}));
}

}  // namespace

NameMaps load_product_warehouse_names(db::Executor& ex) {
  NameMaps out;
  try {
    auto products = ex.run("SELECT id, code, name, unit FROM products");
    out.products.reserve(products.size());
    for (auto row : products) out.products.emplace(row.str(0), ProductNames{row.str(1), row.str(2), row.str(3)});
    auto warehouses = ex.run("SELECT id, name FROM warehouses");
    for (auto row : warehouses) out.warehouses.emplace(row.str(0), row.str(1));
  } catch (const AppError&) {
    // This handler has to stand before the catch-all, which would otherwise turn an AppError that
    // already carries its own meaning into an internal one.
    throw;
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("load_product_warehouse_names"));
  }
  return out;
}

std::vector<Route> inventory_report_routes() {
  return {
      {"GET", "/api/reports/inventory", inventory_summary_report},
      {"GET", "/api/reports/inventory-value", inventory_value_report},
  };
}

}  // namespace korvani::reports
