/*
 * Computes the profit and loss statement of a period, the profit of each order, and the sale lines
 * with their profit. Each handler authenticates the caller, resolves the date range and reads
 * through one report transaction, with shared SQL fragments supplying the revenue, cost and
 * movement-value expressions. The statement is built in stages: goods sold, other income and fees,
 * expenses, then stock differences, all of which meet in the net profit. The first two reports
 * require finance rights; the sale lines are open to other callers, but their cost fields are
 * stripped and their rows may be limited to the caller's own sales.
 */
#include "server/reports/profit_reports.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/debt/debt_sql.h"
#include "server/json/json.h"
#include "server/reports/listing_helpers.h"
#include "server/reports/records.h"
#include "server/reports/sales_sql.h"
#include "server/reports/toolkit.h"
#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

using json::Value;

// Sums smaller than this in absolute value count as rounding residue: 0.004 is dropped and 0.01 is
// kept. It serves both the fees and the purchase return differences.
constexpr double kFeeDust = 0.005;

// A figure of the statement: null when not finite, a plain 0 when zero.
Value figure(double x) {
  // Negative zero also equals 0, so it leaves as a plain 0; negating a zero count difference below
  // produces one. NaN fails this test and goes on to finite_or_null.
  if (x == 0) return Value(0);
  return finite_or_null(x);
}

// Zero or negative revenue yields 0, which avoids a division by zero and a percentage with a
// misleading sign. A part of 30 in revenue of 200 gives 15.
double margin_pct(double part, double revenue) { return revenue > 0 ? part / revenue * 100 : 0.0; }

// Income and expense rows by code, each as {name_key: name, "amount": amount}.
Value::Array named_amounts(db::Tx& tx, const std::string& sql, std::string_view name_key, double& total,
                           const ReportRange& range) {
  // The statement must return columns called name and amount and use $1 and $2 as the range
  // bounds. The total is added to and never reset here, so the caller has to start it at 0.
  Value::Array rows;
  for (auto row : tx.run(sql, {range.from, range.to})) {
    const double amount = row_f64(row, "amount");
    total += amount;
    rows.push_back(Value::object({{std::string(name_key), row_text(row, "name")}, {"amount", amount}}));
  }
  return rows;
}

// The in-profit sale fees of the orders of the period: named fees and the three extra fee
// columns, each sum under half a đồng dropped before anything is added.
double fees_in_profit(db::Tx& tx, const ReportRange& range) {
  double total = 0;
  // The threshold applies to each group's sum, not to the final total: two labels worth 0.004 each
  // add nothing, though together they make 0.008. The absolute value lets negative sums through.
  auto add = [&](double sum, bool in_pnl) {
    if (in_pnl && std::fabs(sum) >= kFeeDust) total += sum;
  };
  // Trimming puts labels that differ only in outer spaces into one group before the threshold is
  // applied. A label used with both flag values gives two groups, and only the one counted in
  // profit is added.
  for (auto row : tx.run("SELECT TRIM(f.label) AS label, f.in_pnl, COALESCE(SUM(f.amount), 0)::FLOAT8 AS amount "
                         "FROM sale_order_fees f JOIN sale_orders so ON so.id = f.sale_order_id "
                         "WHERE so.order_date >= $1 AND so.order_date <= $2 "
                         "GROUP BY TRIM(f.label), f.in_pnl ORDER BY TRIM(f.label)",
                         {range.from, range.to}))
    add(row.f64(2), row.boolean(1));
  // Each row covers one combination of the three flags, so one column's sum may be spread over
  // several rows and is tested against the threshold in each. Sums and flags alternate: n = 1
  // reads the sum from column 2 and its flag from column 3. Changing the select order breaks this
  // indexing.
  for (auto row : tx.run("SELECT COALESCE(SUM(extra_fee_1), 0)::FLOAT8, extra_fee_1_in_pnl, "
                         "COALESCE(SUM(extra_fee_2), 0)::FLOAT8, extra_fee_2_in_pnl, "
                         "COALESCE(SUM(extra_fee_3), 0)::FLOAT8, extra_fee_3_in_pnl "
                         "FROM sale_orders WHERE order_date >= $1 AND order_date <= $2 "
                         "GROUP BY extra_fee_1_in_pnl, extra_fee_2_in_pnl, extra_fee_3_in_pnl",
                         {range.from, range.to}))
    for (int n = 0; n < 3; ++n) add(row.f64(2 * n), row.boolean(2 * n + 1));
  return total;
}

// Builds the whole statement for one period. Every query below runs in the same transaction and
// takes the same two bounds, so the parts describe the same range.
http::Response pnl_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<DateRangeQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  auto tx = begin_report(*app.pool);
  access::require_finance_view(tx, caller.sub);

  // Revenue and the cost of goods in one statement, so both come from one state.
  const SalesScope all;
  // Only the two range bounds are sent, so none of the five fragments may need a further
  // parameter. The default scope is passed to all of them to keep revenue and cost over the same
  // orders.
  auto first_result = tx.run("SELECT " + order_revenue_sql(all) + "::FLOAT8 AS r1, " + ky_tra_cuts_of_orders_sql(all) +
                          "::FLOAT8 AS r2, " + own_period_returns_sql(all, true) + "::FLOAT8 AS s, " +
                          sold_cost_sql(all) + "::FLOAT8 AS c1, " + returned_cost_sql(all, true) + "::FLOAT8 AS c23",
                      {range.from, range.to});
  const auto first = first_result[0];
  // The second term is added with whatever sign it carries. For example, r1 = 1000, r2 = -100 and
  // s = 50 give gross revenue of 900 and revenue of 850.
  const double gross_revenue = row_f64(first, "r1") + row_f64(first, "r2");
  const double sales_returns = row_f64(first, "s");
  const double revenue = gross_revenue - sales_returns;
  // The cost of returned goods comes off the cost of sales, matching the returns taken off
  // revenue: 600 sold less 50 returned leaves 550.
  const double cogs = row_f64(first, "c1") - row_f64(first, "c23");
  const double gross_profit = revenue - cogs;

  double total_other_revenue = 0;
  // The left join keeps receipt lines without an expense code and names them 'Khác'. Grouping
  // includes the code id, so several rows may bear the same name.
  auto other_revenue = named_amounts(
      tx,
      "SELECT COALESCE(ec.name, 'Khác') AS name, COALESCE(SUM(rl.amount), 0) AS amount FROM receipts r "
      "JOIN receipt_lines rl ON rl.voucher_id = r.id LEFT JOIN expense_codes ec ON rl.expense_code_id = ec.id "
      "WHERE " + debt::receipt_is_other_income_sql() +
          " AND r.receipt_date >= $1 AND r.receipt_date <= $2 GROUP BY rl.expense_code_id, ec.name",
      "name", total_other_revenue, range);
  const double fees = fees_in_profit(tx, range);
  // The fees become one extra row, and the row and the total change together, so the total remains
  // the sum of the listed rows. They enter after gross profit and therefore affect only the net
  // margin.
  if (std::fabs(fees) > kFeeDust) {
    other_revenue.push_back(Value::object({{"name", "Phí thu trên đơn bán"}, {"amount", fees}}));
    total_other_revenue += fees;
  }

  double total_expenses = 0;
  // Built like the other income, but each row carries its name under "expense_name" instead of
  // "name".
  auto expenses = named_amounts(
      tx,
      "SELECT COALESCE(ec.name, 'Khác') AS name, COALESCE(SUM(pl.amount), 0) AS amount FROM payments p "
      "JOIN payment_lines pl ON pl.voucher_id = p.id LEFT JOIN expense_codes ec ON pl.expense_code_id = ec.id "
      "WHERE " + debt::payment_is_expense_sql() +
          " AND p.payment_date >= $1 AND p.payment_date <= $2 GROUP BY pl.expense_code_id, ec.name",
      "expense_name", total_expenses, range);

  // This SQL expression refers to the movement alias m, so the statements using it must keep that
  // alias. It is repeated for each bound so that both test the same date.
  const std::string effective = movement_effective_date_m_sql();
  // Values of movements as the replay counts them: a row stored beyond the ledger's bounds is
  // worth 0, not an overflow of the whole report.
  const std::string value_m = stock::movement_value_sql("m"), value_im = stock::movement_value_sql("im");
  // Incoming and outgoing values are summed apart, and reversals are read by their own direction:
  // an 'in' of 100 undone by an 'out' of 100 nets to 0. A CASE without a match yields null, which
  // SUM skips, and COALESCE turns an empty period into 0.
  auto counts_result = tx.run(
      "SELECT COALESCE(SUM(CASE WHEN m.movement_type = 'in' THEN " + value_m + " END), 0)::FLOAT8 AS a_in, "
      "COALESCE(SUM(CASE WHEN m.movement_type = 'out' THEN " + value_m + " END), 0)::FLOAT8 AS a_out "
      "FROM inventory_movements m WHERE m.ref_type IN ('adjustment', 'adjustment_reverse') AND " + effective +
          " >= $1 AND " + effective + " <= $2",
      {range.from, range.to});
  const auto counts = counts_result[0];
  // Positive means a surplus and raises profit; negative means a shortage. In of 30 and out of 40
  // gives -10.
  const double count_diff = row_f64(counts, "a_in") - row_f64(counts, "a_out");

  // The sign is the opposite of the count difference: outgoing goods are positive because the
  // result is a cost. A disposal of 80 followed by an incoming reversal of 80 gives 0.
  auto disposal_result = tx.run(
      "SELECT COALESCE(SUM(CASE WHEN m.movement_type = 'out' THEN " + value_m + " "
      "ELSE -" + value_m + " END), 0)::FLOAT8 AS v FROM inventory_movements m "
      "WHERE m.ref_type IN ('disposal', 'disposal_reverse') AND " + effective + " >= $1 AND " + effective + " <= $2",
      {range.from, range.to});
  const double disposal_value = row_f64(disposal_result[0], "v");

  // For each return, d is the value of its stock movements less the credited cost; above 0 it is a
  // loss, below 0 a gain. The two are summed separately, so returns with d = 30 and d = -20 report
  // a loss of 30 and a gain of 20, not a net 10. Returns without a credited cost are skipped, and
  // the period is judged by the return date, not the movement date.
  auto pr_result = tx.run(
      "SELECT COALESCE(SUM(GREATEST(d, 0)), 0)::FLOAT8 AS loss, COALESCE(SUM(GREATEST(-d, 0)), 0)::FLOAT8 AS gain "
      "FROM (SELECT COALESCE((SELECT SUM(" + value_im + ") FROM inventory_movements im "
      "WHERE im.ref_type = 'purchase_return' AND im.ref_id = pr.id), 0) - pr.credit_cost AS d "
      "FROM purchase_returns pr WHERE pr.credit_cost IS NOT NULL AND pr.return_date >= $1 AND pr.return_date <= $2) x",
      {range.from, range.to});
  const auto pr = pr_result[0];
  double loss = row_f64(pr, "loss"), gain = row_f64(pr, "gain");
  // Residue is cleared before the net profit is formed, so the displayed loss and gain are the
  // same values that enter it.
  if (std::fabs(loss) < kFeeDust) loss = 0;
  if (std::fabs(gain) < kFeeDust) gain = 0;

  // Example: gross profit 300, other income 40, expenses 120, count difference -10, disposals 20,
  // loss 30 and gain 20 give 300 + 40 - 120 - 10 - 20 - 30 + 20 = 180.
  const double net_profit =
      gross_profit + total_other_revenue - total_expenses + count_diff - disposal_value - loss + gain;
  // The count difference appears signed and also split in two: -10 gives a shortage of 10 and a
  // surplus of 0. Both margins are taken from revenue after returns, not from gross revenue.
  return report_answer(Value::object({{"data", Value::object({
                                                   {"cogs", figure(cogs)},
                                                   {"count_diff_value", figure(count_diff)},
                                                   {"count_shortage_value", figure(std::max(-count_diff, 0.0))},
                                                   {"count_surplus_value", figure(std::max(count_diff, 0.0))},
                                                   {"disposal_value", figure(disposal_value)},
                                                   {"expenses", Value(std::move(expenses))},
                                                   {"gross_margin_pct", figure(margin_pct(gross_profit, revenue))},
                                                   {"gross_profit", figure(gross_profit)},
                                                   {"gross_revenue", figure(gross_revenue)},
                                                   {"net_margin_pct", figure(margin_pct(net_profit, revenue))},
                                                   {"net_profit", figure(net_profit)},
                                                   {"other_revenue", Value(std::move(other_revenue))},
                                                   {"purchase_return_gain", figure(gain)},
                                                   {"purchase_return_loss", figure(loss)},
                                                   {"revenue", figure(revenue)},
                                                   {"sales_returns", figure(sales_returns)},
                                                   {"total_expenses", figure(total_expenses)},
                                                   {"total_other_revenue", figure(total_other_revenue)},
                                               })}}));
}

// Shows revenue, cost and gross profit for each order dated in the range. Other income, expenses
// and stock differences have no part in it, so the rows do not add up to the net profit of the
// statement.
http::Response pnl_by_order_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<DateRangeLimitQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  const auto limit = listing_limit(q.limit, 200, 1000);
  auto tx = begin_report(*app.pool);
  access::require_finance_view(tx, caller.sub);
  // Line costs and returned costs are separate scalar subqueries; joining both tables directly
  // would multiply the sums, so 3 lines and 2 return movements would count as 6 rows. Returned
  // cost has no date condition, so a return made after the range still lowers its order's cost.
  // Returns flagged ky_tra are excluded from that reduction. The order id breaks ties on the date.
  auto rows = tx.run(
      "SELECT so.id, so.order_no, so.order_date, (so.revenue + " + order_ky_tra_cut_sql("so") +
          ")::FLOAT8 AS revenue, COALESCE(c.name, '') AS customer_name, COALESCE(u.full_name, '') AS employee_name, "
          "(COALESCE((SELECT SUM(" + sold_line_cost_sql("i") +
          ") FROM sale_order_items i WHERE i.sale_order_id = so.id), 0) - COALESCE((SELECT SUM(im.quantity * "
          "im.unit_cost) FROM inventory_movements im JOIN sale_returns sr ON sr.id = im.ref_id WHERE im.ref_type = "
          "'sale_return' AND sr.sale_order_id = so.id AND NOT sr.ky_tra), 0))::FLOAT8 AS total_cogs "
          "FROM sale_orders so LEFT JOIN customers c ON so.customer_id = c.id "
          "LEFT JOIN local_users u ON so.employee_id = u.id "
          "WHERE so.order_date >= $1 AND so.order_date <= $2 ORDER BY so.order_date DESC, so.id DESC LIMIT $3",
      {range.from, range.to, limit});
  Value::Array data;
  data.reserve(rows.size());
  for (auto row : rows) {
    // Revenue of 500 and cost of 350 give a profit of 150 and a margin of 30. When revenue is 0
    // the margin reads 0, while the profit still shows the negative cost.
    const double revenue = row_f64(row, "revenue"), cogs = row_f64(row, "total_cogs");
    data.push_back(Value::object({{"cogs", finite_or_null(cogs)},
                                  {"customer_name", row_text(row, "customer_name")},
                                  {"employee_name", row_text(row, "employee_name")},
                                  {"gross_profit", finite_or_null(revenue - cogs)},
                                  {"margin_pct", finite_or_null(margin_pct(revenue - cogs, revenue))},
                                  {"order_date", row_i64(row, "order_date")},
                                  {"order_id", row_text(row, "id")},
                                  {"order_no", row_text(row, "order_no")},
                                  {"revenue", finite_or_null(revenue)}}));
  }
  return report_answer(Value::object({{"data", Value(std::move(data))}, {"from", range.from}, {"to", range.to}}));
}

// Lists individual sale lines without demanding finance rights. The two permission answers act
// independently: one decides which fields are shown, the other which rows.
http::Response sales_detail_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<SalesDetailQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  const auto limit = listing_limit(q.limit, 500, 2000);
  auto tx = begin_report(*app.pool);
  const bool finance = access::can_view_finance(tx, caller.sub);
  const bool own = access::sees_own_sales_only(tx, caller.sub);

  // The limit is bound as $3 before any filter, so filters start at $4 and the LIMIT clause can
  // use a fixed number.
  db::Params params{range.from, range.to, limit};
  std::string where;
  // The column name goes into the SQL text and must stay a literal from this function; the value
  // is bound. Appending first makes the new size the number of its placeholder.
  auto add = [&](const char* column, const std::string& value) {
    params.emplace_back(value);
    where += std::string(" AND ") + column + " = $" + std::to_string(params.size());
  };
  // This condition is joined by AND with a requested employee, so a restricted caller who names
  // someone else gets no rows instead of that person's sales.
  if (own) add("so.employee_id", caller.sub);
  if (q.customer_id) add("so.customer_id", *q.customer_id);
  if (q.employee_id) add("so.employee_id", *q.employee_id);
  if (q.product_id) add("soi.product_id", *q.product_id);

  // Line profit excludes VAT: a total of 110 with 10 of VAT and a cost of 70 gives 30. The left
  // join on users keeps sales without an employee, whereas customer, warehouse and product must
  // exist.
  auto rows = tx.run(
      "SELECT so.id AS order_id, so.order_no, so.order_date, c.code AS customer_code, c.name AS customer_name, "
      "u.full_name AS employee_name, w.name AS warehouse_name, p.code AS product_code, p.name AS product_name, "
      "soi.unit, soi.quantity, soi.unit_price, soi.discount_pct, soi.discount_amount, soi.vat_pct, soi.vat_amount, "
      "soi.line_total, soi.cost_price, (soi.line_total - soi.vat_amount) - " + sold_line_cost_sql("soi") +
          " AS gross_profit, soi.lot_serial, so.note "
          "FROM sale_order_items soi JOIN sale_orders so ON soi.sale_order_id = so.id "
          "JOIN customers c ON so.customer_id = c.id LEFT JOIN local_users u ON so.employee_id = u.id "
          "JOIN warehouses w ON so.warehouse_id = w.id JOIN products p ON soi.product_id = p.id "
          "WHERE so.order_date >= $1 AND so.order_date <= $2" + where +
          " ORDER BY so.order_date DESC, so.order_no DESC, soi.sort_order LIMIT $3",
      params);
  std::vector<Value> data;
  data.reserve(rows.size());
  auto opt_text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  for (auto row : rows) {
    data.push_back(Value::object({{"cost_price", finite_or_null(row_f64(row, "cost_price"))},
                                  {"customer_code", row_text(row, "customer_code")},
                                  {"customer_name", row_text(row, "customer_name")},
                                  {"discount_amount", finite_or_null(row_f64(row, "discount_amount"))},
                                  {"discount_pct", finite_or_null(row_f64(row, "discount_pct"))},
                                  {"employee_name", opt_text(row_opt_text(row, "employee_name"))},
                                  {"gross_profit", finite_or_null(row_f64(row, "gross_profit"))},
                                  {"line_total", finite_or_null(row_f64(row, "line_total"))},
                                  {"lot_serial", opt_text(row_opt_text(row, "lot_serial"))},
                                  {"note", opt_text(row_opt_text(row, "note"))},
                                  {"order_date", row_i64(row, "order_date")},
                                  {"order_id", row_text(row, "order_id")},
                                  {"order_no", row_text(row, "order_no")},
                                  {"product_code", row_text(row, "product_code")},
                                  {"product_name", row_text(row, "product_name")},
                                  {"quantity", finite_or_null(row_f64(row, "quantity"))},
                                  {"unit", row_text(row, "unit")},
                                  {"unit_price", finite_or_null(row_f64(row, "unit_price"))},
                                  {"vat_amount", finite_or_null(row_f64(row, "vat_amount"))},
                                  {"vat_pct", finite_or_null(row_f64(row, "vat_pct"))},
                                  {"warehouse_name", row_text(row, "warehouse_name")}}));
  }
  // The names must match the keys written above. Any new field that reveals cost or profit has to
  // be added to this list, or callers without finance rights will receive it.
  if (!finance) access::strip_cost_fields(data, {"cost_price", "gross_profit"});
  return report_answer(Value::object({{"data", Value(std::move(data))}, {"from", range.from}, {"to", range.to}}));
}

}  // namespace

// Registers the three handlers, which are not visible outside this file.
std::vector<Route> profit_report_routes() {
  return {
      {"GET", "/api/reports/pnl", pnl_report},
      {"GET", "/api/reports/pnl-by-order", pnl_by_order_report},
      {"GET", "/api/reports/sales-detail", sales_detail_report},
  };
}

}  // namespace korvani::reports
