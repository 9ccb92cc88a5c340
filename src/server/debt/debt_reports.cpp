/*
 * Answers four report requests: a dated statement for one customer or supplier, and a debt summary
 * over many of either. A handler authenticates, reads the query, settles the range and opens a
 * report transaction before it reads any figures. A statement starts from the balance before the
 * range, collects orders, returns, vouchers and nettings as signed entries in one vector, and
 * passes them on to be turned into rows and a closing balance. A summary gets its figures per
 * party from one SQL statement and computes the closing balance here. An entry's sign carries its
 * effect: positive raises the debt, negative lowers it.
 */
#include "server/debt/debt_reports.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/debt_sql.h"
#include "server/debt/statements.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/reports/listing_helpers.h"
#include "server/reports/records.h"
#include "server/reports/toolkit.h"
#include "server/text.h"

namespace korvani::debt {
namespace {

using json::Value;
using reports::finite_or_null;
using reports::ReportRange;
using reports::row_f64;
using reports::row_i64;
using reports::row_opt_text;
using reports::row_text;

constexpr std::string_view kDefaultFeeLabels = "Phí ship|Phí khác";
constexpr double kIdleDebt = 0.01;  // an inactive party whose figures all stay within it is left out

// The three kinds whose rows are the same on both sides: entry rank and label follow the side.
constexpr std::uint8_t kVoucherRank = 2, kNettingRank = 3, kOrderlessReturnRank = 4;

std::string_view netting_label(std::string_view netting_no) {
  // A number shorter than three characters is harmless here: substr returns what there is, the
  // comparison fails and the second label is used.
  return netting_no.substr(0, 3) == "DCN" ? "Điều chỉnh công nợ" : "Đối trừ công nợ";
}

// The fee labels of sale orders, read as the sale save reads them: a blank value, no row, a
// NULL or a failed read gives the default. Split at "|", each piece trimmed, empty pieces kept.
std::vector<std::string> sale_fee_labels(db::Tx& tx) {
  const std::string text = db::get_config_text(tx, "bh_extra_fee_labels", kDefaultFeeLabels);
  std::vector<std::string> labels;
  std::size_t start = 0;
  // The piece is stored before the check for a bar, so at least one label comes out. "A||C" gives
  // "A", "" and "C"; keeping the empty piece leaves "C" in third place, which matters because
  // labels are matched to fee columns by position.
  while (true) {
    const auto bar = text.find('|', start);
    // After a trailing bar, start equals the text's length, which substr accepts, giving an empty
    // last label. The explicit npos avoids subtracting from it when no bar is left.
    labels.push_back(trimmed(std::string_view(text).substr(start, bar == std::string::npos ? std::string::npos
                                                                                            : bar - start)));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return labels;
}

// The goods lines of many orders as detail rows, in the orders' order; one statement for all.
struct LineSource {
  // This and order_column are pasted into the SQL text, so they have to be fixed names from the
  // code and never request input. The alias has to be i, which the select list uses.
  std::string_view items;        // the lines table with its alias
  std::string_view order_column; // the line's order column
  std::string_view type;         // the detail row's type
};
std::vector<std::vector<Value>> order_line_rows(db::Tx& tx, const LineSource& src,
                                                const std::vector<StatementOrder>& orders) {
  // One slot per order, in the same positions as the input. An order without goods lines keeps an
  // empty slot, so callers can index the result with the order's own index.
  std::vector<std::vector<Value>> out(orders.size());
  if (orders.empty()) return out;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string> ids;
  ids.reserve(orders.size());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // Maps an order id back to its slot, since the rows come sorted by line and not by order.
    index.emplace(orders[i].id, i);
    ids.push_back(orders[i].id);
  }
  const std::string col(src.order_column);
  // Read by position and built by moving: a statement may carry tens of thousands of lines.
  for (auto row : tx.exec("SELECT i." + col + " AS order_id, p.code AS product_code, p.name AS product_name, i.unit, "
                          "i.quantity, i.unit_price, i.line_total FROM " + std::string(src.items) +
                          " JOIN products p ON i.product_id = p.id WHERE i." + col +
                          " = ANY($1::text[]) ORDER BY i.sort_order",
                          {ids})) {
    // Positions follow the select list: 0 order id, 1 product code, 2 product name, 3 unit, 4
    // quantity, 5 unit price, 6 line total. A column added or moved there has to be matched in the
    // indexes below.
    const auto f = row.views<7>();
    const auto it = index.find(std::string(f[0]));
    if (it == index.end()) continue;
    Value::Object m;
    m.reserve(7);
    // A missing or unreadable number counts as 0, so one bad line does not fail the statement.
    m.emplace_back("amount", finite_or_null(db::field_f64(f[6]).value_or(0)));
    m.emplace_back("label", std::string(f[2]));
    m.emplace_back("quantity", finite_or_null(db::field_f64(f[4]).value_or(0)));
    m.emplace_back("type", src.type);
    m.emplace_back("unit", std::string(f[3]));
    m.emplace_back("unit_price", finite_or_null(db::field_f64(f[5]).value_or(0)));
    m.emplace_back("voucher_no", std::string(f[1]));
    // Lines of different orders arrive interleaved, sorted by sort_order alone. Appending each to
    // its order's slot keeps the right sequence within the order.
    out[it->second].push_back(Value::object(std::move(m)));
  }
  return out;
}

// Each voucher's debt part as a statement entry. Money that settles the debt (a customer's
// receipt, a payment to a supplier) lowers it unless tagged "#TANGNO"; money going the other
// way (a refund) raises it unless tagged "#GIAMNO" alone. A blank label may get a default.
enum class VoucherSign { lowers_unless_increase, by_tag };
// The statement has to return columns named no, date, amount and description, as voucher_rows_sql
// produces them.
void voucher_entries(db::Tx& tx, const std::string& sql, const db::Params& params, std::string_view type,
                     VoucherSign sign, std::string_view blank_label, std::vector<StatementEntry>& out) {
  for (auto row : tx.exec(sql, params)) {
    const auto description = row_opt_text(row, "description");
    const double sum = row_f64(row, "amount");
    // A customer's receipt of 500 becomes -500, or +500 when its description carries the increase
    // tag. Refunds take their sign from debt_tag_sign instead.
    const double amount = sign == VoucherSign::by_tag ? sum * debt_tag_sign(description)
                                                      : (has_increase_tag(description) ? sum : -sum);
    std::string label = description.value_or("");
    // With an empty blank_label the description is passed on unchanged, even when it holds only
    // spaces.
    if (!blank_label.empty() && is_unicode_blank(label)) label = std::string(blank_label);
    out.push_back(statement_entry(row_i64(row, "date"), kVoucherRank, type, row_text(row, "no"), std::move(label),
                                  amount));
  }
}

// The party's vouchers of the range with their debt part: receipts for the alias r, payments
// for p, each row with its number, date, amount and description.
std::string voucher_rows_sql(std::string_view alias, const std::string& filter) {
  // The alias decides everything: "r" yields receipt_no, receipt_date and the table receipts, and
  // any other value yields the payment names. The filter has to use the same alias.
  const bool receipt = alias == "r";
  const std::string a(alias), kind = receipt ? "receipt" : "payment";
  // The parentheses keep an OR inside the filter from escaping the party and date conditions. $1
  // is the party, $2 and $3 are the first and last moment of the range, both included.
  return "SELECT " + a + "." + kind + "_no AS no, " + a + "." + kind + "_date AS date, " +
         voucher_debt_amount_sql(alias) + " AS amount, " + a + ".description FROM " + kind + "s " + a + " WHERE " + a +
         ".entity_id = $1 AND (" + filter + ") AND " + a + "." + kind + "_date >= $2 AND " + a + "." + kind +
         "_date <= $3";
}

// The party's returns without a source order dated in the range.
std::string orderless_returns_sql(std::string_view returns, std::string_view party_column,
                                  std::string_view order_column) {
  // Takes the same $1 to $3 as the voucher and netting queries, so one parameter list serves them
  // all. Table and column names become SQL text and have to be fixed names.
  return "SELECT return_no, return_date, total FROM " + std::string(returns) + " WHERE " + std::string(party_column) +
         " = $1 AND " + std::string(order_column) + " IS NULL AND return_date >= $2 AND return_date <= $3";
}

void netting_entries(db::Tx& tx, std::string_view party_column, const db::Params& params,
                     std::vector<StatementEntry>& out) {
  for (auto row : tx.exec("SELECT netting_no, netting_date, netted_amount FROM debt_nettings WHERE " +
                              std::string(party_column) + " = $1 AND netting_date >= $2 AND netting_date <= $3",
                          params)) {
    auto no = row_text(row, "netting_no");
    // Worked out before the call below, because that call moves `no` away and the order in which
    // arguments are evaluated is not fixed.
    const std::string label(netting_label(no));
    // Stored negative for customers and suppliers alike, so a netting of 300 lowers the balance on
    // either side by 300.
    out.push_back(statement_entry(row_i64(row, "netting_date"), kNettingRank, "netting", std::move(no), label,
                                  -row_f64(row, "netted_amount")));
  }
}

// The return's total enters negative: a return of 200 with no source order takes 200 off the debt.
void orderless_return_entries(db::Tx& tx, const std::string& sql, const db::Params& params, std::string_view label,
                              std::vector<StatementEntry>& out) {
  for (auto row : tx.exec(sql, params))
    out.push_back(statement_entry(row_i64(row, "return_date"), kOrderlessReturnRank, "return_no_order",
                                  row_text(row, "return_no"), std::string(label), -row_f64(row, "total")));
}

// The header entries of the orders with their detail rows, each followed by its listed returns.
void order_entries(db::Tx& tx, StatementSide side, const std::vector<StatementOrder>& orders,
                   std::vector<std::int64_t> dates, std::vector<std::vector<Value>> details, std::string_view type,
                   std::string_view label, const ReportRange& range, std::vector<StatementEntry>& out) {
  // orders, dates, details and this result are read with one shared index, so they need the same
  // length and the same order.
  auto returns = order_return_entries(tx, side, orders, range.from, range.to);
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // The header's amount comes from order_return_entries, not from the order's own total, so the
    // returns listed after it and the header have to be taken from the same call. Rank 0 is the
    // lowest in use; applied deposits take 1 and the shared kinds 2 to 4.
    auto e = statement_entry(dates[i], 0, type, orders[i].order_no, std::string(label), returns[i].header_amount);
    e.detail_rows = std::move(details[i]);
    out.push_back(std::move(e));
    for (auto& r : returns[i].entries) out.push_back(std::move(r));
  }
}

// The kinds that both statements list the same way, each from its side's tables and texts.
struct PartySources {
  // Both callers fill this struct by position, and most fields are text, so swapping two of them
  // would still compile and give wrong labels or queries.
  StatementSide side;
  std::string settling_sql;  // money that settles the debt (receipts, payments to the supplier)
  std::string_view settling_type;
  std::string_view settling_blank_label;
  std::string refund_sql;  // money going the other way
  std::string_view refund_blank_label;
  std::string_view netting_party_column;
  std::string orderless_sql;
  std::string_view orderless_label;
};
// params has to hold the party, the start and the end in that order, because each of the queries
// run here numbers them that way. party_id and range repeat the same values for the helper that
// takes no parameter list.
void party_entries(db::Tx& tx, const PartySources& src, const db::Params& params, const std::string& party_id,
                   const ReportRange& range, std::vector<StatementEntry>& out) {
  voucher_entries(tx, src.settling_sql, params, src.settling_type, VoucherSign::lowers_unless_increase,
                  src.settling_blank_label, out);
  voucher_entries(tx, src.refund_sql, params, "refund", VoucherSign::by_tag, src.refund_blank_label, out);
  netting_entries(tx, src.netting_party_column, params, out);
  orderless_return_entries(tx, src.orderless_sql, params, src.orderless_label, out);
  for (auto& e : period_returns_of_outside_orders(tx, src.side, party_id, range.from, range.to))
    out.push_back(std::move(e));
}

// The id comes from the request; the row only needs the columns code and name.
Value party_of(const std::string& id, const db::Row& row) {
  return Value::object({{"code", row_text(row, "code")}, {"id", id}, {"name", row_text(row, "name")}});
}

// The customer and supplier answers differ in one key, party_key, which names the party object.
// The opening balance is used twice: as the start of the running figures and as a field of its
// own.
http::Response statement_answer(std::string_view party_key, Value party, const ReportRange& range, double opening,
                                std::vector<StatementEntry> entries) {
  auto built = build_statement_rows(std::move(entries), range.from, range.to, opening);
  return reports::report_answer(Value::object(
      {{"data", Value::object({{"closing_balance", finite_or_null(built.closing)},
                               {"entries", Value(std::move(built.rows))},
                               {"from", range.from},
                               {"opening_balance", finite_or_null(opening)},
                               {std::string(party_key), std::move(party)},
                               {"to", range.to}})}}));
}

http::Response customer_statement(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<reports::StatementQuery>(req);
  const auto range = reports::report_range(q.from_date, q.to_date);
  auto tx = reports::begin_report(*app.pool);
  // This runs before the customer is looked up. An unknown id matches no row either, so a caller
  // limited to their own customers gets the forbidden answer for it, not the not-found one.
  if (access::sees_own_sales_only(tx, caller.sub) &&
      tx.exec("SELECT 1::BIGINT FROM customers WHERE id = $1 AND sales_employee_id = $2", {q.entity_id, caller.sub})
          .empty())
    throw AppError::forbidden("Bạn chỉ xem được sao kê công nợ của khách mình phụ trách");
  // The opening figure is bounded by the start of the range, and the queries below take dates from
  // that same start on, so the two meet at range.from.
  auto head = tx.exec("SELECT c.code, c.name, " + customer_debt_expr(DateBound::before("$2")) +
                          "::FLOAT8 AS opening FROM customers c WHERE c.id = $1",
                      {q.entity_id, range.from});
  if (head.empty()) throw AppError::not_found("Khách hàng không tồn tại (có thể đã bị xoá)");
  const double opening = row_f64(head[0], "opening");
  const auto labels = sale_fee_labels(tx);
  const db::Params params{q.entity_id, range.from, range.to};

  // These three vectors grow together, one element per order, and are matched by index later.
  std::vector<StatementOrder> orders;
  std::vector<std::int64_t> dates;
  std::vector<std::vector<Value>> fees;
  for (auto row : tx.exec("SELECT id, order_no, order_date, total, extra_fee_1, extra_fee_2, extra_fee_3 FROM "
                          "sale_orders WHERE customer_id = $1 AND order_date >= $2 AND order_date <= $3 "
                          "ORDER BY order_date, order_no",
                          params)) {
    orders.push_back({row_text(row, "id"), row_text(row, "order_no"), row_f64(row, "total")});
    dates.push_back(row_i64(row, "order_date"));
    std::vector<Value> order_fees;
    for (std::size_t n = 1; n <= 3; ++n) {
      const double fee = row_f64(row, "extra_fee_" + std::to_string(n));
      // Written as a negation so that NaN is skipped as well as zero and negative fees; fee <= 0
      // would let NaN through.
      if (!(fee > 0)) continue;
      // The default setting holds two labels, so a third fee is then called "Phí 3". Only a
      // missing label is replaced this way; an empty one in the setting stays empty.
      order_fees.push_back(Value::object({{"amount", finite_or_null(fee)},
                                          {"label", labels.size() >= n ? labels[n - 1] : "Phí " + std::to_string(n)},
                                          {"type", "fee"},
                                          {"voucher_no", "Phí phát sinh"}}));
    }
    fees.push_back(std::move(order_fees));
  }
  auto details = order_line_rows(tx, {"sale_order_items i", "sale_order_id", "sale_item"}, orders);
  // Fees follow the goods lines of their order. An order without goods still has a slot in
  // details, so the index is valid for it too.
  for (std::size_t i = 0; i < orders.size(); ++i)
    for (auto& f : fees[i]) details[i].push_back(std::move(f));

  std::vector<StatementEntry> entries;
  order_entries(tx, StatementSide::sale, orders, std::move(dates), std::move(details), "sale_header", "Bán hàng", range,
                entries);
  // A deposit is dated by the order it was applied to, not by its own date, so it falls in the
  // same range as that order. The left join keeps an application whose deposit row is missing,
  // since its amount still lowers the debt.
  for (auto row : tx.exec("SELECT so.order_date, so.order_no, d.deposit_no, sda.amount FROM sale_deposit_apps sda "
                          "JOIN sale_orders so ON sda.sale_order_id = so.id LEFT JOIN deposits d ON sda.deposit_id = "
                          "d.id WHERE so.customer_id = $1 AND so.order_date >= $2 AND so.order_date <= $3",
                          params))
    entries.push_back(statement_entry(row_i64(row, "order_date"), 1, "deposit_applied", row_text(row, "deposit_no"),
                                      "Cọc đã áp vào đơn " + row_text(row, "order_no"), -row_f64(row, "amount")));
  // For a customer, receipts settle the debt and payments are the refunds. The empty text after
  // "receipt" leaves a blank receipt description blank, while a blank refund gets a label.
  party_entries(tx,
                {StatementSide::sale, voucher_rows_sql("r", customer_receipt_filter_sql()), "receipt", "",
                 voucher_rows_sql("p", customer_payment_filter_sql()), "Chi trả tiền cho khách", "customer_id",
                 orderless_returns_sql("sale_returns", "customer_id", "sale_order_id"), "Trả hàng (không theo đơn gốc)"},
                params, q.entity_id, range, entries);
  return statement_answer("customer", party_of(q.entity_id, head[0]), range, opening, std::move(entries));
}

// Follows the same steps as the customer statement with purchase orders in place of sale orders.
// It has no extra fees and no applied deposits, so the detail rows are goods lines alone.
http::Response supplier_statement(const http::Request& req, const AppState& app) {
  (void)access::authenticate_request(req, app);
  auto q = json::read_query<reports::StatementQuery>(req);
  const auto range = reports::report_range(q.from_date, q.to_date);
  auto tx = reports::begin_report(*app.pool);
  auto head = tx.exec("SELECT s.code, s.name, " + supplier_debt_expr(DateBound::before("$2")) +
                          "::FLOAT8 AS opening FROM suppliers s WHERE s.id = $1",
                      {q.entity_id, range.from});
  if (head.empty()) throw AppError::not_found("Nhà cung cấp không tồn tại (có thể đã bị xoá)");
  const double opening = row_f64(head[0], "opening");
  const db::Params params{q.entity_id, range.from, range.to};

  // Filled in step with dates, as order_entries pairs them by index.
  std::vector<StatementOrder> orders;
  std::vector<std::int64_t> dates;
  for (auto row : tx.exec("SELECT id, order_no, order_date, total FROM purchase_orders WHERE supplier_id = $1 AND "
                          "order_date >= $2 AND order_date <= $3 ORDER BY order_date, order_no",
                          params)) {
    orders.push_back({row_text(row, "id"), row_text(row, "order_no"), row_f64(row, "total")});
    dates.push_back(row_i64(row, "order_date"));
  }
  auto details = order_line_rows(tx, {"purchase_order_items i", "purchase_order_id", "purchase_item"}, orders);

  std::vector<StatementEntry> entries;
  order_entries(tx, StatementSide::purchase, orders, std::move(dates), std::move(details), "purchase_header",
                "Mua hàng", range, entries);
  // Payments to the supplier are listed whether or not they refund a deposit.
  party_entries(tx,
                {StatementSide::purchase,
                 voucher_rows_sql("p", "p.payment_type = 'supplier' AND " + voucher_has_debt_line_sql("p")), "payment",
                 "", voucher_rows_sql("r", supplier_receipt_filter_sql()), "NCC hoàn tiền", "supplier_id",
                 orderless_returns_sql("purchase_returns", "supplier_id", "purchase_order_id"),
                 "Trả hàng NCC (không theo đơn gốc)"},
                params, q.entity_id, range, entries);
  return statement_answer("supplier", party_of(q.entity_id, head[0]), range, opening, std::move(entries));
}

// NULL or unreadable counts as active.
bool active_flag(const db::Row& row) {
  try {
    // Finding the column and converting it both sit inside the try, so a failure in either keeps
    // the party in the report instead of failing the whole request.
    return row.opt_bool(row.column("is_active")).value_or(true);
  } catch (...) {
    return true;
  }
}

// The closing balance alone would not do: sales of 100 met by receipts of 100 close at 0, yet the
// party had movement and is listed. A figure of exactly 0.01 still counts as idle.
bool listed(bool active, const std::vector<double>& figures) {
  if (active) return true;
  for (double x : figures)
    if (std::fabs(x) > kIdleDebt) return true;
  return false;
}

http::Response customer_debt_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<reports::DebtReportQuery>(req);
  const auto range = reports::report_range(q.from_date, q.to_date);
  auto tx = reports::begin_report(*app.pool);
  // The range takes $1 and $2, which the summary query uses for its date bounds, so optional
  // conditions start at $3.
  db::Params params{range.from, range.to};
  std::string where;
  auto add_condition = [&](std::string_view column, const std::string& value) {
    // The value is added first, so the list's size is already its parameter number. With both
    // conditions the text becomes " WHERE c.id = $3 AND c.sales_employee_id = $4". The column is
    // pasted in as text and has to be a fixed name.
    params.emplace_back(value);
    where += std::string(where.empty() ? " WHERE " : " AND ") + std::string(column) + " = $" +
             std::to_string(params.size());
  };
  if (q.entity_id) add_condition("c.id", *q.entity_id);
  // Combined with an entity filter, this gives an empty list for a customer of another employee,
  // where the statement refuses the request.
  if (access::sees_own_sales_only(tx, caller.sub)) add_condition("c.sales_employee_id", caller.sub);
  auto result = tx.exec(customer_debt_summary_sql(where),
                        params);
  Value::Array rows;
  for (auto row : result) {
    const double opening = row_f64(row, "opening_balance"), sales = row_f64(row, "period_sales"),
                 receipts = row_f64(row, "period_receipts"), netting = row_f64(row, "period_netting"),
                 deposits = row_f64(row, "period_deposit_applied"), returns = row_f64(row, "period_returns");
    // Opening 200, sales 100, receipts 80, netting 20, deposits 30 and returns 10 close at 160.
    const double closing = opening + sales - receipts - netting - deposits - returns;
    const bool active = active_flag(row);
    // Checked on the raw figures, before finite_or_null shapes them for the answer.
    if (!listed(active, {opening, sales, receipts, netting, deposits, returns, closing})) continue;
    // period_credit adds receipts, deposits and returns but leaves netting out, which has its own
    // field. Closing is therefore opening plus sales, less period_credit and period_netting.
    rows.push_back(Value::object({{"closing_balance", finite_or_null(closing)},
                                  {"customer_code", row_text(row, "code")},
                                  {"customer_id", row_text(row, "id")},
                                  {"customer_name", row_text(row, "name")},
                                  {"employee_name", reports::opt_text_value(row, "employee_name")},
                                  {"group_name", reports::opt_text_value(row, "group_name")},
                                  {"is_active", active},
                                  {"opening_balance", finite_or_null(opening)},
                                  {"period_credit", finite_or_null(receipts + deposits + returns)},
                                  {"period_deposit_applied", finite_or_null(deposits)},
                                  {"period_netting", finite_or_null(netting)},
                                  {"period_receipts", finite_or_null(receipts)},
                                  {"period_returns", finite_or_null(returns)},
                                  {"period_sales", finite_or_null(sales)}}));
  }
  return reports::report_answer(Value::object({{"data", Value(std::move(rows))}}));
}

http::Response supplier_debt_report(const http::Request& req, const AppState& app) {
  (void)access::authenticate_request(req, app);
  auto q = json::read_query<reports::DebtReportQuery>(req);
  const auto range = reports::report_range(q.from_date, q.to_date);
  auto tx = reports::begin_report(*app.pool);
  db::Params params{range.from, range.to};
  std::string where;
  if (q.entity_id) {
    // The range fills $1 and $2 and this is the only optional condition, so its number can be
    // fixed.
    params.emplace_back(*q.entity_id);
    where = " WHERE s.id = $3";
  }
  auto result = tx.exec(supplier_debt_summary_sql(where),
                        params);
  Value::Array rows;
  for (auto row : result) {
    const double opening = row_f64(row, "opening_balance"), purchases = row_f64(row, "period_purchases"),
                 payments = row_f64(row, "period_payments"), netting = row_f64(row, "period_netting"),
                 returns = row_f64(row, "period_returns");
    // Opening 500, purchases 200, payments 300, netting 50 and returns 20 close at 330.
    const double closing = opening + purchases - payments - netting - returns;
    const bool active = active_flag(row);
    if (!listed(active, {opening, purchases, payments, netting, returns, closing})) continue;
    // As for customers, period_credit leaves netting out; payments of 300 and returns of 20 give
    // 320.
    rows.push_back(Value::object({{"closing_balance", finite_or_null(closing)},
                                  {"group_name", reports::opt_text_value(row, "group_name")},
                                  {"is_active", active},
                                  {"opening_balance", finite_or_null(opening)},
                                  {"period_credit", finite_or_null(payments + returns)},
                                  {"period_netting", finite_or_null(netting)},
                                  {"period_payments", finite_or_null(payments)},
                                  {"period_purchases", finite_or_null(purchases)},
                                  {"period_returns", finite_or_null(returns)},
                                  {"supplier_code", row_text(row, "code")},
                                  {"supplier_id", row_text(row, "id")},
                                  {"supplier_name", row_text(row, "name")}}));
  }
  return reports::report_answer(Value::object({{"data", Value(std::move(rows))}}));
}

}  // namespace

// The where text is placed straight before ORDER BY, so it has to be empty or start with a space
// and its own WHERE. Its conditions may use the aliases c, cg and u, and parameters from $3 on.
std::string customer_debt_summary_sql(std::string_view where) {
  // The period terms cover $1 to $2, while the opening balance below takes what lies before $1.
  const auto t = customer_debt_terms("c.id", DateBound::between("$1", "$2"));
  // The report reads these columns by name, so an alias renamed here has to be renamed there. The
  // left joins keep customers who have no group or no assigned employee.
  return "SELECT c.id, c.code, c.name, c.is_active, cg.name AS group_name, u.full_name AS employee_name, " +
         customer_debt_expr(DateBound::before("$1")) + " AS opening_balance, " + t.sales + " AS period_sales, " +
         t.net_receipts + " AS period_receipts, " + t.nettings + " AS period_netting, " + t.deposits_applied +
         " AS period_deposit_applied, " + t.returns +
         " AS period_returns FROM customers c LEFT JOIN customer_groups cg ON c.customer_group_id = cg.id "
         "LEFT JOIN local_users u ON c.sales_employee_id = u.id" + std::string(where) + " ORDER BY c.name";
}

// Takes the same $1 and $2 as the customer query, with s and sg as the aliases open to the where
// text.
std::string supplier_debt_summary_sql(std::string_view where) {
  const auto t = supplier_debt_terms("s.id", DateBound::between("$1", "$2"));
  // Suppliers have no deposit column here and no employee, so the report builds its closing
  // balance from one term fewer than for customers.
  return "SELECT s.id, s.code, s.name, s.is_active, sg.name AS group_name, " +
         supplier_debt_expr(DateBound::before("$1")) + " AS opening_balance, " + t.purchases +
         " AS period_purchases, " + t.net_payments + " AS period_payments, " + t.nettings + " AS period_netting, " +
         t.returns + " AS period_returns FROM suppliers s LEFT JOIN supplier_groups sg ON s.supplier_group_id = sg.id" +
         std::string(where) + " ORDER BY s.name";
}

// The handlers are local to this source, so this table is how the rest of the program reaches
// them.
std::vector<Route> debt_report_routes() {
  return {
      {"GET", "/api/reports/customer-statement", customer_statement},
      {"GET", "/api/reports/supplier-statement", supplier_statement},
      {"GET", "/api/reports/customer-debt", customer_debt_report},
      {"GET", "/api/reports/supplier-debt", supplier_debt_report},
  };
}

}  // namespace korvani::debt
