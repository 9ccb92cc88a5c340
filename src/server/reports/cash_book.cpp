/*
 * Builds the cash book of a date range in a single report transaction. After the caller's right is
 * checked, the opening balance is computed, then receipts, payments and, for one account only,
 * transfers are gathered into one list, sorted by date and walked once to form running balances
 * and totals. The statements share their placeholders ($1 and $2 for the range, $3 for the
 * account) and their column names, so one reader serves them all. Debit is money coming in, credit
 * money going out.
 */
#include "server/reports/cash_book.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/reports/records.h"
#include "server/reports/toolkit.h"

namespace korvani::reports {
namespace {

using json::Value;

constexpr std::string_view kRefusal =
    "Bạn không có quyền xem sổ quỹ (cần quyền xem Phiếu thu/Phiếu chi). Liên hệ chủ cửa hàng nếu cần.";

// Owner and admin read the book; sellers never do, whatever their rights say; any other role
// needs the view right of receipts or of payments.
void require_cash_book_view(db::Executor& db, std::string_view caller) {
  // An unknown user and a user without a role get the same refusal as one who lacks the right.
  auto user = db.run("SELECT role FROM local_users WHERE id = $1", {caller});
  if (user.empty() || user[0].is_null(0)) throw AppError::forbidden(std::string(kRefusal));
  const auto role = user[0].str(0);
  if (role == "owner" || role == "admin") return;
  if (role == "sales") throw AppError::forbidden(std::string(kRefusal));
  auto right = db.run(
      "SELECT BOOL_OR(allowed) FROM role_permissions WHERE role = $1 AND feature IN ('fin.receipts', 'fin.payments')",
      {role});
  // BOOL_OR over no matching rows still returns one row, holding NULL, so a role with no entry for
  // either feature is refused just like one whose entries are all false.
  if (right.empty() || !right[0].opt_bool(0).value_or(false)) throw AppError::forbidden(std::string(kRefusal));
}

// One line of the book, whichever table it came from. The amount sits in either debit or credit
// and the other is 0, so debit - credit is the signed effect on the balance. The optional texts
// stay empty where the column is null or an outer join found no match.
struct Entry {
  std::string id, doc_no, txn_type;
  std::int64_t txn_date = 0;
  double debit = 0, credit = 0, running_balance = 0;
  std::optional<std::string> description, account_name, entity_name;
};

// A voucher statement over receipts (r) or payments (p), in the columns every entry reads.
std::string voucher_sql(bool receipts, bool one_account) {
  // Table and column names are put together from fixed words only: receipts gives r.receipt_date,
  // r.receipt_no and r.receipt_type, payments gives p.payment_date and so on. Dates and the
  // account id are bound as parameters. The entity type is tested inside the joins rather than in
  // WHERE, so a voucher for neither a customer nor a supplier keeps its line and merely lacks a
  // name.
  const std::string v = receipts ? "r" : "p";
  const std::string table = receipts ? "receipts" : "payments";
  const std::string kind = receipts ? "receipt" : "payment";
  const std::string date = v + "." + kind + "_date", type = v + "." + kind + "_type";
  return "SELECT " + v + ".id, " + date + " AS txn_date, '" + kind + "' AS txn_type, " + v + "." + kind +
         "_no AS doc_no, " + v + ".description, " + (receipts ? v + ".amount AS debit, 0.0 AS credit" : "0.0 AS debit, " + v + ".amount AS credit") +
         ", a.name AS account_name, COALESCE(c.name, s.name) AS entity_name FROM " + table + " " + v +
         " LEFT JOIN accounts a ON " + v + ".account_id = a.id LEFT JOIN customers c ON " + v + ".entity_id = c.id AND " +
         type + " = 'customer' LEFT JOIN suppliers s ON " + v + ".entity_id = s.id AND " + type +
         " = 'supplier' WHERE " + date + " >= $1 AND " + date + " <= $2" +
         (one_account ? " AND " + v + ".account_id = $3" : "");
}

// Transfers into (`incoming`) or out of the account $3: the account's own name, the other's.
std::string transfer_sql(bool incoming) {
  // The statement always refers to $3, so it can run only when one account was chosen. The report
  // calls it once per direction.
  return std::string("SELECT it.id, it.transfer_date AS txn_date, '") + (incoming ? "transfer_in" : "transfer_out") +
         "' AS txn_type, it.transfer_no AS doc_no, it.description AS description, " +
         (incoming ? "it.amount AS debit, 0.0 AS credit, ta.name AS account_name, fa.name AS entity_name"
                   : "0.0 AS debit, it.amount AS credit, fa.name AS account_name, ta.name AS entity_name") +
         " FROM internal_transfers it LEFT JOIN accounts ta ON it.to_account_id = ta.id LEFT JOIN accounts fa ON "
         "it.from_account_id = fa.id WHERE it.transfer_date >= $1 AND it.transfer_date <= $2 AND " +
         (incoming ? "it.to_account_id" : "it.from_account_id") + " = $3";
}

void append_entries(db::Tx& tx, const std::string& sql, const db::Params& params, std::vector<Entry>& out) {
  // Rows are added behind those already in the list, which lets several statements fill it one
  // after another in a known order.
  for (auto row : tx.run(sql, params)) {
    Entry e;
    e.id = row_text(row, "id");
    e.txn_date = row_i64(row, "txn_date");
    e.txn_type = row_text(row, "txn_type");
    e.doc_no = row_text(row, "doc_no");
    e.description = row_opt_text(row, "description");
    e.debit = row_f64(row, "debit");
    e.credit = row_f64(row, "credit");
    e.account_name = row_opt_text(row, "account_name");
    e.entity_name = row_opt_text(row, "entity_name");
    out.push_back(std::move(e));
  }
}

double single_sum(db::Tx& tx, std::string_view sql, const db::Params& params) {
  auto r = tx.run(sql, params);
  return r.empty() ? 0 : row_f64(r[0], "v");
}

// What lay in the book before `from`. All accounts together count no transfer, which moves
// money between them; one account starts from its own balance formula.
double opening_balance(db::Tx& tx, const std::optional<std::string>& account, std::int64_t from) {
  // The sums stop strictly before the start, while the listed entries begin at it, so a voucher
  // dated exactly at the start is counted once. Accounts opened with 1000, earlier receipts of 500
  // and earlier payments of 200 give 1300.
  if (!account) {
    const double base = single_sum(tx, "SELECT COALESCE(SUM(opening_balance), 0)::FLOAT8 AS v FROM accounts", {});
    const double in = single_sum(
        tx, "SELECT COALESCE(SUM(amount), 0)::FLOAT8 AS v FROM receipts WHERE receipt_date < $1", {from});
    const double out = single_sum(
        tx, "SELECT COALESCE(SUM(amount), 0)::FLOAT8 AS v FROM payments WHERE payment_date < $1", {from});
    return (base + in) - out;
  }
  // An id naming no account has no opening balance and no vouchers: 0.
  const double base =
      single_sum(tx, "SELECT COALESCE(opening_balance, 0)::FLOAT8 AS v FROM accounts WHERE id = $1", {*account});
  return cash::account_balance(tx, *account, base, from);
}

// Moves the text out and leaves the entry's copy spent, which is why the loop below takes entries
// by non-const reference and reads each text once.
Value opt_text(std::optional<std::string>& s) { return s ? Value(std::move(*s)) : Value(); }

http::Response cash_book_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<CashBookQuery>(req);
  const auto range = report_range(q.from_date, q.to_date);
  auto tx = begin_report(*app.pool);
  require_cash_book_view(tx, caller.sub);

  const double opening = opening_balance(tx, q.account_id, range.from);
  const bool one = q.account_id.has_value();
  // The account is bound only when the statements mention $3, since the number of parameters has
  // to match the placeholders.
  db::Params params{range.from, range.to};
  if (one) params.emplace_back(*q.account_id);
  std::vector<Entry> entries;
  append_entries(tx, voucher_sql(true, one), params, entries);
  append_entries(tx, voucher_sql(false, one), params, entries);
  if (one) {
    append_entries(tx, transfer_sql(true), params, entries);
    append_entries(tx, transfer_sql(false), params, entries);
  }
  // Same second: receipts, then payments, then transfers in and out, as read.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.txn_date < b.txn_date; });

  // The balance starts from the opening figure and takes in each entry before its line is written,
  // so a line shows the balance after it. From 100, a receipt of 50 and a payment of 30 give 150
  // and then 120.
  double balance = opening, total_debit = 0, total_credit = 0;
  Value::Array data;
  data.reserve(entries.size());
  for (auto& e : entries) {
    balance = balance + (e.debit - e.credit);
    total_debit += e.debit;
    total_credit += e.credit;
    data.push_back(Value::object({{"account_name", opt_text(e.account_name)},
                                  {"credit", finite_or_null(e.credit)},
                                  {"debit", finite_or_null(e.debit)},
                                  {"description", opt_text(e.description)},
                                  {"doc_no", std::move(e.doc_no)},
                                  {"entity_name", opt_text(e.entity_name)},
                                  {"id", std::move(e.id)},
                                  {"running_balance", finite_or_null(balance)},
                                  {"txn_date", e.txn_date},
                                  {"txn_type", std::move(e.txn_type)}}));
  }
  // The closing balance comes from the totals, not from the last line, so it also holds for a
  // range without entries, where it equals the opening balance. In the example above it is (50 +
  // 100) - 30 = 120.
  return report_answer(Value::object({{"closing_balance", finite_or_null((total_debit + opening) - total_credit)},
                                      {"data", Value(std::move(data))},
                                      {"opening_balance", finite_or_null(opening)},
                                      {"total_credit", finite_or_null(total_credit)},
                                      {"total_debit", finite_or_null(total_debit)}}));
}

}  // namespace

std::vector<Route> cash_book_routes() { return {{"GET", "/api/reports/cash-book", cash_book_report}}; }

}  // namespace korvani::reports
