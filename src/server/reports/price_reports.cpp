/*
 * Serves two read-only price listings as JSON: purchase order lines, and a merged history of sale
 * and purchase prices. Each handler authenticates the caller, reads its query record, opens a
 * report transaction, builds a parameterised statement and turns the rows into objects. Finance
 * rights are applied differently: the purchase listing requires them, while the price history
 * narrows what it shows to a caller without them. In both, placeholder numbers come from the size
 * of the parameter list, so a value must be appended before its condition is written.
 */
#include "server/reports/price_reports.h"

#include <string>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/json/json.h"
#include "server/reports/listing_helpers.h"
#include "server/reports/records.h"
#include "server/reports/toolkit.h"

namespace korvani::reports {
namespace {

using json::Value;

// Gives one row per purchase order line, newest order first. The joins to supplier, warehouse and
// product are inner, so a line lacking one of those rows is left out.
http::Response purchase_detail_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<PurchaseDetailQuery>(req);
  auto tx = begin_report(*app.pool);
  // Nothing is returned here to test, so a refusal can leave the handler only as an exception.
  // Keep it ahead of the statement that reads purchase prices.
  access::require_finance_view(tx, caller.sub);
  const auto range = report_range(q.from_date, q.to_date);
  const auto limit = listing_limit(q.limit, 500, 2000);
  // Both bounds are inclusive and hold $1 and $2, which the first two parameters below must match
  // in this order.
  std::string where = "po.order_date >= $1 AND po.order_date <= $2";
  db::Params params{range.from, range.to};
  // Optional filters take the next free number: with both given, the supplier is $3 and the
  // product $4; with the product alone, the product is $3.
  if (q.supplier_id) {
    params.emplace_back(*q.supplier_id);
    where += " AND po.supplier_id = $" + std::to_string(params.size());
  }
  if (q.product_id) {
    params.emplace_back(*q.product_id);
    where += " AND poi.product_id = $" + std::to_string(params.size());
  }
  // The limit is written into the text as a formatted number instead of being bound, so the
  // placeholder numbers depend on the filters alone.
  auto result = tx.exec(
      "SELECT po.id AS order_id, po.order_no, po.order_date, s.code AS supplier_code, s.name AS supplier_name, "
      "w.name AS warehouse_name, p.code AS product_code, p.name AS product_name, poi.unit, poi.quantity, "
      "poi.unit_price, poi.vat_pct, poi.vat_amount, poi.line_total, poi.lot_serial, po.note "
      "FROM purchase_order_items poi JOIN purchase_orders po ON poi.purchase_order_id = po.id "
      "JOIN suppliers s ON po.supplier_id = s.id JOIN warehouses w ON po.warehouse_id = w.id "
      "JOIN products p ON poi.product_id = p.id WHERE " +
          where + " ORDER BY po.order_date DESC, po.order_no DESC LIMIT " + std::to_string(limit),
      params);
  std::vector<Value> rows;
  rows.reserve(result.size());
  // Numbers pass through finite_or_null because JSON has no form for NaN or infinity. Lot and note
  // are read as optional text.
  for (auto row : result)
    rows.push_back(Value::object({{"order_id", row_text(row, "order_id")},
                                  {"order_no", row_text(row, "order_no")},
                                  {"order_date", row_i64(row, "order_date")},
                                  {"supplier_code", row_text(row, "supplier_code")},
                                  {"supplier_name", row_text(row, "supplier_name")},
                                  {"warehouse_name", row_text(row, "warehouse_name")},
                                  {"product_code", row_text(row, "product_code")},
                                  {"product_name", row_text(row, "product_name")},
                                  {"unit", row_text(row, "unit")},
                                  {"quantity", finite_or_null(row_f64(row, "quantity"))},
                                  {"unit_price", finite_or_null(row_f64(row, "unit_price"))},
                                  {"vat_pct", finite_or_null(row_f64(row, "vat_pct"))},
                                  {"vat_amount", finite_or_null(row_f64(row, "vat_amount"))},
                                  {"line_total", finite_or_null(row_f64(row, "line_total"))},
                                  {"lot_serial", opt_text_value(row, "lot_serial")},
                                  {"note", opt_text_value(row, "note")}}));
  // The answer repeats the bounds that report_range produced and the statement used, not the raw
  // query members.
  return report_answer(Value::object({{"data", Value(std::move(rows))}, {"from", range.from}, {"to", range.to}}));
}

// Every sale line, every purchase line and the price records that belong to no order.
constexpr const char* kPriceRecords =
    "WITH x AS ("
    "SELECT soi.id, soi.product_id, soi.unit, 'sale'::TEXT AS price_type, soi.unit_price, so.customer_id, "
    "NULL::TEXT AS supplier_id, so.id AS order_id, so.order_no, so.order_date AS recorded_at "
    "FROM sale_order_items soi JOIN sale_orders so ON so.id = soi.sale_order_id "
    "UNION ALL SELECT poi.id, poi.product_id, poi.unit, 'purchase'::TEXT, poi.unit_price, NULL::TEXT, "
    "po.supplier_id, po.id, po.order_no, po.order_date "
    "FROM purchase_order_items poi JOIN purchase_orders po ON po.id = poi.purchase_order_id "
    "UNION ALL SELECT ph.id, ph.product_id, ph.unit, ph.txn_type, ph.unit_price, ph.customer_id, ph.supplier_id, "
    "NULL::TEXT, NULL::TEXT, ph.txn_date FROM price_history ph "
    "WHERE ph.sale_order_id IS NULL AND ph.purchase_order_id IS NULL) "
    "SELECT x.id, x.product_id, p.code AS product_code, p.name AS product_name, x.unit, x.price_type, x.unit_price, "
    "x.customer_id, x.supplier_id, c.name AS customer_name, s.name AS supplier_name, x.order_id, x.order_no, "
    "x.recorded_at FROM x JOIN products p ON x.product_id = p.id LEFT JOIN customers c ON x.customer_id = c.id "
    "LEFT JOIN suppliers s ON x.supplier_id = s.id WHERE ";

// Lists prices from the union above, newest first and without a date range, so the limit is the
// only bound on its size.
http::Response price_history_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<PriceHistoryQuery>(req);
  const auto limit = listing_limit(q.limit, 200, 500);
  // "all", an empty text or blanks ask for every kind; any other text is compared unchanged.
  std::optional<std::string> kind;
  // The comparison is case-sensitive: "all" leaves kind empty, but "All" becomes a filter looked
  // up literally.
  if (q.price_type && !is_blank(*q.price_type) && *q.price_type != "all") kind = *q.price_type;
  auto tx = begin_report(*app.pool);
  if (!access::can_view_finance(tx, caller.sub)) {
    // Purchase prices are finance data: asked for, there is nothing to show; otherwise the
    // caller sees sale prices whatever kind he named.
    if (kind == "purchase") return report_answer(Value::object({{"data", Value::array()}}));
    // Applied even when no kind was asked for; without it the union would return purchase rows
    // too. Price records of any type other than 'sale' are filtered out with them.
    kind = "sale";
  }
  // The shared statement ends in WHERE, so some condition must follow; this one is true for every
  // row and lets each filter start with AND.
  std::string where = "1=1";
  db::Params params;
  if (kind) {
    params.emplace_back(*kind);
    where += " AND x.price_type = $" + std::to_string(params.size());
  }
  if (q.product_code) {
    // The wildcards on both sides match the text anywhere in the product code: "B12" finds
    // "AB123".
    params.emplace_back("%" + *q.product_code + "%");
    where += " AND p.code LIKE $" + std::to_string(params.size());
  }
  // PostgreSQL puts nulls first in a descending sort, so NULLS LAST is needed to place records
  // without an order after the orders of the same moment. The id settles remaining ties, which
  // keeps the rows cut off by the limit from varying between calls.
  auto result = tx.exec(std::string(kPriceRecords) + where +
                            " ORDER BY x.recorded_at DESC, x.order_no DESC NULLS LAST, x.id LIMIT " +
                            std::to_string(limit),
                        params);
  std::vector<Value> rows;
  rows.reserve(result.size());
  for (auto row : result)
    rows.push_back(Value::object({{"id", row_text(row, "id")},
                                  {"product_id", row_text(row, "product_id")},
                                  {"product_code", row_text(row, "product_code")},
                                  {"product_name", row_text(row, "product_name")},
                                  {"unit", row_text(row, "unit")},
                                  {"price_type", row_text(row, "price_type")},
                                  {"unit_price", finite_or_null(row_f64(row, "unit_price"))},
                                  {"customer_name", opt_text_value(row, "customer_name")},
                                  {"supplier_name", opt_text_value(row, "supplier_name")},
                                  {"order_id", opt_text_value(row, "order_id")},
                                  {"order_no", opt_text_value(row, "order_no")},
                                  {"recorded_at", row_i64(row, "recorded_at")}}));
  return report_answer(Value::object({{"data", Value(std::move(rows))}}));
}

}  // namespace

// The handlers have internal linkage, so this table is their only way out of the file; a new
// report needs an entry here.
std::vector<Route> price_report_routes() {
  return {
      {"GET", "/api/reports/purchase-detail", purchase_detail_report},
      {"GET", "/api/reports/price-history", price_history_report},
  };
}

}  // namespace korvani::reports
