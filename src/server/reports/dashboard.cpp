/*
 * Gathers all figures of the start page in one request and one report transaction. The clock is
 * read once, and the day and month bounds derived from it feed the queries. Two flags looked up
 * for the caller shape the result: own_only narrows revenue, order count, receivables and best
 * lists to the caller's own, and finance decides whether payables, cash and stock value are
 * computed at all or left empty. Revenue for the days and the month comes from one combined
 * statement, the other figures from queries of their own.
 */
#include "server/reports/dashboard.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/debt/debt_sql.h"
#include "server/json/json.h"
#include "server/reports/sales_sql.h"
#include "server/reports/toolkit.h"
#include "server/time.h"

namespace korvani::reports {
namespace {

using json::Value;

constexpr int kWeekDays = 7;

// Formats the date of one entry in the weekly list; a start with no business date gives an empty
// string.
std::string iso_date(std::int64_t day_start) {
  const auto d = business_date(day_start);
  if (!d) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", d->year, d->month, d->day);
  return text;
}

// The revenue of the seven days (oldest first) and of the month, read in one statement so that
// the figures come from one state. Placeholders: each range's two bounds, then the caller's id
// as the last one when own_only.
struct Revenues {
  double days[kWeekDays] = {};
  double month = 0;
};
Revenues revenues(db::Tx& tx, const DayBounds (&days)[kWeekDays], const MonthBounds& month, bool own_only,
                  const std::string& caller) {
  db::Params params;
  std::string sql = "SELECT ";
  auto add = [&](std::int64_t from, std::int64_t to, const std::string& name) {
    params.emplace_back(from);
    params.emplace_back(to);
    SalesScope scope;
    scope.from = "$" + std::to_string(params.size() - 1);
    scope.to = "$" + std::to_string(params.size());
    // The number of the caller's placeholder is needed before all bounds are bound, so it is
    // calculated: seven days and the month take two each, $1 to $16, which leaves $17. The id must
    // therefore be appended after the last range.
    scope.order_condition = own_only ? "so.employee_id = $" + std::to_string(2 * (kWeekDays + 1) + 1) : "";
    // "SELECT " is 7 characters long, so anything longer already holds a column and needs a comma.
    if (sql.size() > 7) sql += ", ";
    sql += net_revenue_sql(scope) + "::FLOAT8 AS " + name;
  };
  for (int k = 0; k < kWeekDays; ++k) add(days[k].start, days[k].end, "d" + std::to_string(k));
  add(month.start, month.end, "m");
  if (own_only) params.emplace_back(caller);
  auto r = tx.run(sql, params);
  Revenues out;
  // The statement has no outer FROM and so yields exactly one row, which is why r[0] is read
  // without an emptiness test.
  for (int k = 0; k < kWeekDays; ++k) out.days[k] = row_f64(r[0], "d" + std::to_string(k));
  out.month = row_f64(r[0], "m");
  return out;
}

double single_figure(db::Tx& tx, const std::string& sql, const db::Params& params) {
  auto r = tx.run(sql, params);
  return r.empty() ? 0 : row_f64(r[0], "v");
}

http::Response dashboard_stats(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto now = unix_now();
  const auto today = day_bounds(business_day_start(now));
  // The month ends at its last second: an order post-dated into next month counts there.
  MonthBounds month;
  if (const auto ym = local_year_month(now)) month = month_bounds(ym->year, ym->month);
  DayBounds days[kWeekDays];
  // Index 0 lies six days back and index 6 is today. Stepping by a fixed number of seconds is
  // correct because business days are kept at UTC+07:00, without daylight saving shifts.
  for (int k = 0; k < kWeekDays; ++k) days[k] = day_bounds(today.start - (kWeekDays - 1 - k) * kSecondsPerDay);

  auto tx = begin_report(*app.pool);
  const bool own_only = access::sees_own_sales_only(tx, caller.sub);
  const bool finance = access::has_feature_permission(tx, caller.sub, "reports.finance");

  const auto revenue = revenues(tx, days, month, own_only, caller.sub);
  // The condition names $3, so it fits only queries that bind two range bounds first and the
  // caller third. The parameter lists below gain the third value under the same flag; the two must
  // change together.
  const std::string own_order = own_only ? " AND so.employee_id = $3" : "";
  db::Params today_params{today.start, today.end};
  db::Params month_params{month.start, month.end};
  if (own_only) {
    today_params.emplace_back(caller.sub);
    month_params.emplace_back(caller.sub);
  }
  auto count = tx.run("SELECT COUNT(*) FROM sale_orders so WHERE so.order_date >= $1 AND so.order_date <= $2" +
                          own_order,
                      today_params);
  const std::int64_t today_orders = count.empty() ? 0 : count[0].i64(0);

  // Customers in credit add nothing: what they are owed does not lower what others owe.
  db::Params own_customer;
  if (own_only) own_customer.emplace_back(caller.sub);
  // Debts of 100 and -40 add up to 100, not 60. For an own-only caller the filter is the
  // salesperson assigned to the customer, not the one on the order, so this can include debt from
  // orders made by a colleague.
  const double receivable = single_figure(
      tx,
      "SELECT COALESCE(SUM(GREATEST(d, 0)), 0)::FLOAT8 AS v FROM (SELECT " + debt::customer_debt_expr() +
          " AS d FROM customers c" + (own_only ? " WHERE c.sales_employee_id = $1" : "") + ") x",
      own_customer);

  // Without the finance right these stay empty values and their queries do not run; the keys still
  // appear in the reply.
  Value payable, cash_on_hand, inventory_value;
  if (finance) {
    payable = finite_or_null(single_figure(
        tx, "SELECT COALESCE(SUM(GREATEST(d, 0)), 0)::FLOAT8 AS v FROM (SELECT " + debt::supplier_debt_expr() +
                " AS d FROM suppliers s) x",
        {}));
    cash_on_hand = finite_or_null(cash::total_cash_balance(tx));
    inventory_value = finite_or_null(
        single_figure(tx, "SELECT COALESCE(SUM(quantity * avg_cost), 0)::FLOAT8 AS v FROM inventory", {}));
  }

  Value::Array top_customers;
  // Sums the revenue stored on the orders, not the net revenue expression behind the month's
  // figure, so the two need not agree. The inner join drops orders that match no customer, and the
  // id settles ties so that the five stay the same between calls.
  for (auto row : tx.run("SELECT c.id, c.name, COALESCE(SUM(so.revenue), 0)::FLOAT8 AS total_revenue "
                         "FROM sale_orders so JOIN customers c ON so.customer_id = c.id "
                         "WHERE so.order_date >= $1 AND so.order_date <= $2" +
                             own_order + " GROUP BY c.id, c.name ORDER BY total_revenue DESC, c.id LIMIT 5",
                         month_params))
    top_customers.push_back(Value::object({{"customer_id", row_text(row, "id")},
                                           {"customer_name", row_text(row, "name")},
                                           {"revenue", finite_or_null(row_f64(row, "total_revenue"))}}));

  Value::Array top_products;
  // Each item joins to one product and one order, so no line is counted twice. Ranking is by line
  // totals, not by quantity.
  for (auto row : tx.run("SELECT p.id, p.name, p.code, COALESCE(SUM(i.quantity), 0)::FLOAT8 AS total_qty, "
                         "COALESCE(SUM(i.line_total), 0)::FLOAT8 AS total_revenue FROM sale_order_items i "
                         "JOIN products p ON i.product_id = p.id JOIN sale_orders so ON i.sale_order_id = so.id "
                         "WHERE so.order_date >= $1 AND so.order_date <= $2" +
                             own_order +
                             " GROUP BY p.id, p.name, p.code ORDER BY total_revenue DESC, p.id LIMIT 5",
                         month_params))
    top_products.push_back(Value::object({{"product_code", row_text(row, "code")},
                                          {"product_id", row_text(row, "id")},
                                          {"product_name", row_text(row, "name")},
                                          {"total_qty", finite_or_null(row_f64(row, "total_qty"))},
                                          {"total_revenue", finite_or_null(row_f64(row, "total_revenue"))}}));

  Value::Array weekly;
  for (int k = 0; k < kWeekDays; ++k)
    weekly.push_back(
        Value::object({{"date", iso_date(days[k].start)}, {"revenue", finite_or_null(revenue.days[k])}}));

  // Today's revenue is the last of the seven days, so it always equals the final weekly entry. The
  // receivable is sent under two keys with the same value.
  return report_answer(Value::object({{"data", Value::object({
                                                   {"cash_on_hand", std::move(cash_on_hand)},
                                                   {"inventory_value", std::move(inventory_value)},
                                                   {"month_revenue", finite_or_null(revenue.month)},
                                                   {"own_only", own_only},
                                                   {"payable", std::move(payable)},
                                                   {"receivable", finite_or_null(receivable)},
                                                   {"today_orders", today_orders},
                                                   {"today_revenue", finite_or_null(revenue.days[kWeekDays - 1])},
                                                   {"top_customers", Value(std::move(top_customers))},
                                                   {"top_products", Value(std::move(top_products))},
                                                   {"unpaid_debt", finite_or_null(receivable)},
                                                   {"weekly_revenue", Value(std::move(weekly))},
                                               })}}));
}

}  // namespace

DayBounds day_bounds(std::int64_t day_start) {
  // Close to the 64-bit maximum the sum would overflow, so the end becomes 0. That lies before the
  // start, and a range query over it matches nothing. Normally the end is inclusive: a start of 0
  // gives 86399.
  if (day_start > std::numeric_limits<std::int64_t>::max() - (kSecondsPerDay - 1)) return {day_start, 0};
  return {day_start, day_start + kSecondsPerDay - 1};
}

std::vector<Route> dashboard_routes() { return {{"GET", "/api/dashboard/stats", dashboard_stats}}; }

}  // namespace korvani::reports
