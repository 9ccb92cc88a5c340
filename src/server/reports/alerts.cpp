/*
 * Answers three read-only alert requests, each in the same steps: authenticate the caller, open a
 * report transaction, run one statement and turn its rows into JSON. The choice of what deserves
 * an alert lies entirely in the SQL; the C++ only reshapes rows and works out shortages and idle
 * days. Low stock is measured against each product's own minimum, while the other two take a
 * number of days from the query and read the clock once, so that filter and reply rest on the same
 * moment.
 */
#include "server/reports/alerts.h"

#include <string>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/json/json.h"
#include "server/reports/listing_helpers.h"
#include "server/reports/records.h"
#include "server/reports/toolkit.h"
#include "server/time.h"

namespace korvani::reports {
namespace {

using json::Value;

// Stock is summed over all inventory rows of a product, and the left join keeps products that have
// none, which count as 0. With a minimum of 10 and rows of 3 and 4 the stock is 7 and the shortage
// 3. Stock equal to the minimum is not listed, nor is a product whose minimum is 0 or null. The
// largest shortage comes first.
http::Response low_stock_alert(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto tx = begin_report(*app.pool);
  auto result = tx.exec(
      "SELECT p.id, p.code, p.name, p.unit, p.min_stock, COALESCE(SUM(i.quantity), 0) AS current_stock "
      "FROM products p LEFT JOIN inventory i ON i.product_id = p.id "
      "WHERE p.is_active = TRUE AND p.min_stock > 0 GROUP BY p.id, p.code, p.name, p.unit, p.min_stock "
      "HAVING COALESCE(SUM(i.quantity), 0) < p.min_stock ORDER BY (p.min_stock - COALESCE(SUM(i.quantity), 0)) DESC");
  std::vector<Value> rows;
  rows.reserve(result.size());
  for (auto row : result) {
    const double min_stock = row_f64(row, "min_stock");
    const double current = row_f64(row, "current_stock");
    rows.push_back(Value::object({{"product_id", row_text(row, "id")},
                                  {"product_code", row_text(row, "code")},
                                  {"product_name", row_text(row, "name")},
                                  {"unit", row_text(row, "unit")},
                                  {"min_stock", finite_or_null(min_stock)},
                                  {"current_stock", finite_or_null(current)},
                                  {"shortage", finite_or_null(min_stock - current)}}));
  }
  return report_answer(Value::object({{"data", Value(std::move(rows))}}));
}

// There is no lower bound on the expiry, so lots already expired are listed too, ahead of the
// others, as long as some quantity is left. Lots without an expiry date are skipped.
http::Response expiring_lots_alert(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<DaysQuery>(req);
  const auto days = alert_days(q.days);
  const auto now = unix_now();
  const auto until = shifted_by_days(now, days, +1);
  auto tx = begin_report(*app.pool);
  // The division by 86400 drops the fraction towards zero: a lot with 36 hours left shows 1 day,
  // one that expired 12 hours ago shows 0, and one that expired 36 hours ago shows -1. A days_left
  // of 0 therefore covers both sides of the expiry.
  auto result = tx.exec(
      "SELECT i.product_id, p.code AS product_code, p.name AS product_name, p.unit, i.warehouse_id, "
      "w.name AS warehouse_name, i.lot_serial, i.quantity, i.expires_at, (i.expires_at - $1::BIGINT) / 86400 AS "
      "days_left FROM inventory i JOIN products p ON i.product_id = p.id JOIN warehouses w ON i.warehouse_id = w.id "
      "WHERE i.expires_at IS NOT NULL AND i.quantity > 0 AND i.expires_at <= $2::BIGINT ORDER BY i.expires_at ASC",
      {now, until});
  std::vector<Value> rows;
  rows.reserve(result.size());
  for (auto row : result)
    rows.push_back(Value::object({{"product_id", row_text(row, "product_id")},
                                  {"product_code", row_text(row, "product_code")},
                                  {"product_name", row_text(row, "product_name")},
                                  {"unit", row_text(row, "unit")},
                                  {"warehouse_id", row_text(row, "warehouse_id")},
                                  {"warehouse_name", row_text(row, "warehouse_name")},
                                  {"lot_serial", opt_text_value(row, "lot_serial")},
                                  {"quantity", finite_or_null(row_f64(row, "quantity"))},
                                  {"expires_at", row_i64(row, "expires_at")},
                                  {"days_left", row_i64(row, "days_left")}}));
  return report_answer(Value::object({{"data", Value(std::move(rows))}, {"days_threshold", days}, {"now", now}}));
}

http::Response inactive_customers_alert(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<DaysQuery>(req);
  const auto days = alert_days(q.days);
  const auto now = unix_now();
  const auto cutoff = shifted_by_days(now, days, -1);
  auto tx = begin_report(*app.pool);
  // COUNT(so.id) > 0 is needed because a customer who never ordered gets the date 0 from COALESCE
  // and would otherwise pass as the longest idle. An order dated exactly at the cutoff keeps its
  // customer off the list. The oldest last order comes first, so the limit of 200 cuts off the
  // most recently active.
  auto result = tx.exec(
      "SELECT c.id, c.code, c.name, c.phone, c.email, COALESCE(MAX(so.order_date), 0) AS last_order_date, "
      "COUNT(so.id) AS total_orders, COALESCE(SUM(so.total), 0) AS total_revenue FROM customers c "
      "LEFT JOIN sale_orders so ON so.customer_id = c.id WHERE c.is_active = TRUE "
      "GROUP BY c.id, c.code, c.name, c.phone, c.email "
      "HAVING COALESCE(MAX(so.order_date), 0) < $1::BIGINT AND COUNT(so.id) > 0 ORDER BY MAX(so.order_date) ASC "
      "LIMIT 200",
      {cutoff});
  std::vector<Value> rows;
  rows.reserve(result.size());
  for (auto row : result) {
    const auto last = row_i64(row, "last_order_date");
    // Both ends are real order dates and clock readings, far from the 64-bit ends; the
    // difference is still taken without overflow.
    std::int64_t since = 0;
    // A last date of 0 or less leaves the difference at 0. Otherwise whole days are reported: an
    // order 10 days and 5 hours old gives 10.
    if (last > 0 && __builtin_sub_overflow(now, last, &since)) since = 0;
    rows.push_back(Value::object({{"customer_id", row_text(row, "id")},
                                  {"customer_code", row_text(row, "code")},
                                  {"customer_name", row_text(row, "name")},
                                  {"phone", opt_text_value(row, "phone")},
                                  {"email", opt_text_value(row, "email")},
                                  {"last_order_date", last},
                                  {"inactive_days", last > 0 ? since / 86400 : 0},
                                  {"total_orders", row_i64(row, "total_orders")},
                                  {"total_revenue", finite_or_null(row_f64(row, "total_revenue"))}}));
  }
  return report_answer(Value::object({{"data", Value(std::move(rows))}, {"threshold_days", days}}));
}

}  // namespace

std::vector<Route> alert_routes() {
  return {
      {"GET", "/api/alerts/low-stock", low_stock_alert},
      {"GET", "/api/alerts/expiring-lots", expiring_lots_alert},
      {"GET", "/api/alerts/inactive-customers", inactive_customers_alert},
  };
}

}  // namespace korvani::reports
