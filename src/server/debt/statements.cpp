/*
 * Builds the rows of a customer's or supplier's account statement: an opening balance, dated
 * entries with a running balance, and a closing balance. Returns reach it by two ways, as part of
 * orders already on the statement or, when their order lies outside the range, by their own date;
 * both ways share build_return_entries. The entries then go to build_statement_rows, which sorts
 * them and sums them up. Amounts are signed, and a return's total is negated to lower the balance.
 */
#include "server/debt/statements.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/db/pool.h"
#include "server/reports/toolkit.h"

namespace korvani::debt {
namespace {

using json::Value;
using reports::finite_or_null;
using reports::row_f64;
using reports::row_i64;
using reports::row_text;

// What differs between sale and purchase returns. The names of tables and columns are pasted into
// the SQL text, so they must remain fixed identifiers and never come from a request.
struct SideTables {
  std::string_view returns;       // the returns table
  std::string_view order_column;  // the return's order column
  std::string_view orders;        // the orders table
  std::string_view party_column;  // the order's party column
  std::string_view lines;         // the return lines table
  std::string_view line_return;   // the line's return column
  std::string_view price;         // the line's price column
  std::string_view type;          // the return entry's type
  std::string_view label;         // the return entry's label
};

const SideTables& tables(StatementSide side) {
  static const SideTables sale{"sale_returns", "sale_order_id", "sale_orders", "customer_id", "sale_return_items",
                               "sale_return_id", "unit_price", "sale_return", "Khách trả hàng"};
  static const SideTables purchase{"purchase_returns", "purchase_order_id", "purchase_orders", "supplier_id",
                                   "purchase_return_items", "purchase_return_id", "cost_price", "purchase_return",
                                   "Trả hàng NCC"};
  return side == StatementSide::sale ? sale : purchase;
}

// A flag that is NULL or cannot be read counts as false.
bool flag_or_false(const db::Row& row, std::string_view column) {
  try {
    return row.opt_bool(row.column(column)).value_or(false);
  } catch (...) {
    return false;
  }
}

}  // namespace

Value statement_entry_row(std::int64_t date, std::string_view type, std::string voucher_no, std::string label,
                          double amount) {
  Value::Object m;
  m.reserve(6);  // room for the running balance
  m.emplace_back("amount", finite_or_null(amount));
  m.emplace_back("date", date);
  m.emplace_back("label", std::move(label));
  m.emplace_back("type", type);
  m.emplace_back("voucher_no", std::move(voucher_no));
  return Value::object(std::move(m));
}

// Makes an entry whose sort fields repeat what its row shows, because the row is finished JSON and
// is not read back for sorting.
StatementEntry statement_entry(std::int64_t date, std::uint8_t rank, std::string_view type, std::string voucher_no,
                               std::string label, double amount) {
  StatementEntry e;
  // Copied before voucher_no is moved into the row below; afterwards the string could be empty and
  // the sort would lose its last key.
  e.sort_key = voucher_no;
  e.date = date;
  e.rank = rank;
  e.amount = amount;
  e.row = statement_entry_row(date, type, std::move(voucher_no), std::move(label), amount);
  return e;
}

// The range only dates the opening and closing rows; entries are not filtered by it, so the caller
// must pass just those that belong. They are taken by value because they are sorted and their rows
// moved out.
StatementRows build_statement_rows(std::vector<StatementEntry> entries, std::int64_t from, std::int64_t to,
                                   double opening) {
  // std::string compares as unsigned bytes, so a prefix sorts first and no locale takes part.
  std::stable_sort(entries.begin(), entries.end(), [](const StatementEntry& a, const StatementEntry& b) {
    // On one date the lower rank comes first, then the voucher number decides. Entries equal in
    // all three keep the order they came in, as the sort is stable.
    if (a.date != b.date) return a.date < b.date;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.sort_key < b.sort_key;
  });
  StatementRows out;
  // Starts at 2 for the opening and closing rows; each entry then adds its own row and its
  // details.
  std::size_t count = 2;
  for (const auto& e : entries) count += 1 + e.detail_rows.size();
  out.rows.reserve(count);
  out.rows.push_back(Value::object({{"amount", 0.0},
                                    {"date", from},
                                    {"label", "Số dư đầu kỳ"},
                                    {"running_balance", finite_or_null(opening)},
                                    {"type", "opening"}}));
  double balance = opening;
  for (auto& e : entries) {
    // An opening of 100 with entries of 50 and -30 gives running balances of 150 and 120, and
    // closes at 120.
    balance += e.amount;
    e.row.set("running_balance", finite_or_null(balance));
    out.rows.push_back(std::move(e.row));
    // Detail rows follow their entry without a running balance; the entry's amount already covers
    // them, so adding them would count them twice.
    for (auto& d : e.detail_rows) out.rows.push_back(std::move(d));
  }
  out.rows.push_back(Value::object({{"amount", 0.0},
                                    {"date", to},
                                    {"label", "Số dư cuối kỳ"},
                                    {"running_balance", finite_or_null(balance)},
                                    {"type", "closing"}}));
  out.closing = balance;
  return out;
}

// Gives exactly one entry for each return, in the same order, even when it has no lines;
// order_return_entries depends on that to match entries to orders by position. The lines of all
// the returns come from a single query and are grouped by return id.
std::vector<StatementEntry> build_return_entries(db::Executor& ex, StatementSide side,
                                                 const std::vector<ReturnHead>& returns) {
  std::vector<StatementEntry> entries;
  if (returns.empty()) return entries;
  const auto& t = tables(side);
  std::vector<std::string> ids;
  ids.reserve(returns.size());
  for (const auto& r : returns) ids.push_back(r.id);
  // Lines keep the order in which the database gives them within each return.
  std::unordered_map<std::string, std::vector<Value>> lines;
  const std::string item_type = std::string(t.type) + "_item";
  for (auto row : ex.run("SELECT i." + std::string(t.line_return) +
                             " AS return_id, p.code AS product_code, p.name AS product_name, i.quantity, i." +
                             std::string(t.price) + " AS price, i.line_total FROM " + std::string(t.lines) +
                             " i JOIN products p ON p.id = i.product_id WHERE i." + std::string(t.line_return) +
                             " = ANY($1::text[])",
                         {ids})) {
    // The indexes follow the SELECT list: return id, code, name, quantity, price, line total. The
    // texts are copied because the views refer to the row.
    const auto f = row.views<6>();
    Value::Object m;
    m.reserve(6);
    // Negated like the return's own amount, while quantity and unit price keep their sign. The
    // product code goes out as voucher_no and its name as the label.
    m.emplace_back("amount", finite_or_null(-db::field_f64(f[5]).value_or(0)));
    m.emplace_back("label", std::string(f[2]));
    m.emplace_back("quantity", finite_or_null(db::field_f64(f[3]).value_or(0)));
    m.emplace_back("type", item_type);
    m.emplace_back("unit_price", finite_or_null(db::field_f64(f[4]).value_or(0)));
    m.emplace_back("voucher_no", std::string(f[1]));
    lines[std::string(f[0])].push_back(Value::object(std::move(m)));
  }
  entries.reserve(returns.size());
  for (const auto& r : returns) {
    auto e = statement_entry(r.return_date, 1, t.type, r.return_no, std::string(t.label) + " (đơn " + r.order_no + ")",
                             -r.total);
    if (auto it = lines.find(r.id); it != lines.end()) e.detail_rows = std::move(it->second);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Gives one element for each order, at the same index, whether or not it has returns. The header
// is the order's total with its returns added back: a total of 800 and a return of 200 give a
// header of 1000, and the return's entry of -200 brings the balance to 800 again.
std::vector<OrderReturns> order_return_entries(db::Executor& ex, StatementSide side,
                                               const std::vector<StatementOrder>& orders, std::int64_t from,
                                               std::int64_t to) {
  std::vector<OrderReturns> out(orders.size());
  if (orders.empty()) return out;
  const auto& t = tables(side);
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string> ids;
  ids.reserve(orders.size());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    out[i].header_amount = orders[i].total;
    // If an id came twice, emplace would keep the first position and the second element would get
    // no returns, so ids should be distinct.
    index.emplace(orders[i].id, i);
    ids.push_back(orders[i].id);
  }
  // Listed returns with the order they belong to, in the order of the statement.
  std::vector<ReturnHead> listed;
  // Runs parallel to listed, so both must be pushed together and skipped together.
  std::vector<std::size_t> owner;
  for (auto row :
       ex.run("SELECT id, " + std::string(t.order_column) +
                  " AS order_id, return_no, return_date, total, ky_tra FROM " + std::string(t.returns) + " WHERE " +
                  std::string(t.order_column) + " = ANY($1::text[]) ORDER BY return_date, return_no",
              {ids})) {
    const auto it = index.find(row_text(row, "order_id"));
    if (it == index.end()) continue;
    const double total = row_f64(row, "total");
    const std::int64_t date = row_i64(row, "return_date");
    // Every return stays in the order's header; one booked in its own period is listed only in
    // the period of its date, so outside the range it is not listed here.
    out[it->second].header_amount += total;
    // A return without the flag is listed with its order even if its date lies outside the range.
    if (flag_or_false(row, "ky_tra") && (date < from || date > to)) continue;
    listed.push_back({row_text(row, "id"), row_text(row, "return_no"), orders[it->second].order_no, date, total});
    owner.push_back(it->second);
  }
  auto entries = build_return_entries(ex, side, listed);
  for (std::size_t i = 0; i < entries.size(); ++i) out[owner[i]].entries.push_back(std::move(entries[i]));
  return out;
}

// Complements order_return_entries: it finds returns booked in their own period whose date is in
// the range but whose order's date is not. For an order in March returned in April, March shows
// the header with the return added back and April shows the negative entry here. The test on
// order_date prevents a double listing as long as the caller picks statement orders by the same
// inclusive range. A NULL ky_tra fails the WHERE, in line with flag_or_false.
std::vector<StatementEntry> period_returns_of_outside_orders(db::Executor& ex, StatementSide side,
                                                             std::string_view party_id, std::int64_t from,
                                                             std::int64_t to) {
  const auto& t = tables(side);
  std::vector<ReturnHead> heads;
  for (auto row : ex.run("SELECT r.id, r.return_no, r.return_date, r.total, o.order_no FROM " + std::string(t.returns) +
                             " r JOIN " + std::string(t.orders) + " o ON o.id = r." + std::string(t.order_column) +
                             " WHERE r.ky_tra AND o." + std::string(t.party_column) +
                             " = $1 AND r.return_date >= $2 AND r.return_date <= $3 AND (o.order_date < $2 OR "
                             "o.order_date > $3) ORDER BY r.return_date, r.return_no",
                         {party_id, from, to}))
    heads.push_back({row_text(row, "id"), row_text(row, "return_no"), row_text(row, "order_no"),
                     row_i64(row, "return_date"), row_f64(row, "total")});
  return build_return_entries(ex, side, heads);
}

}  // namespace korvani::debt
