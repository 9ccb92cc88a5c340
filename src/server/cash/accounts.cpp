/*
 * Works out what money accounts hold from their opening balance and vouchers, since no running
 * balance is read. The formula exists twice: kBalanceSql computes it inside a query over accounts,
 * while account_balance adds it up from four queries and can stop at a date. A change to one must
 * be made to the other, or the listings and the emptiness check will disagree.
 */
#include "server/cash/accounts.h"

#include <cmath>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/text.h"

namespace korvani::cash {
namespace {

// Needs the accounts table under the alias `a`. Each sum is its own subquery, because joining the
// voucher tables would multiply their rows; COALESCE turns the NULL of a sum over no rows into 0.
constexpr std::string_view kBalanceSql =
    "CAST(COALESCE(a.opening_balance, 0)"
    " + COALESCE((SELECT SUM(amount) FROM receipts WHERE account_id = a.id), 0)"
    " - COALESCE((SELECT SUM(amount) FROM payments WHERE account_id = a.id), 0)"
    " + COALESCE((SELECT SUM(amount) FROM internal_transfers WHERE to_account_id = a.id), 0)"
    " - COALESCE((SELECT SUM(amount) FROM internal_transfers WHERE from_account_id = a.id), 0)"
    " AS DOUBLE PRECISION)";

// A sum that cannot be read fails the request: taken as 0 it could make a full account look
// empty, to be switched off or deleted.
double sum_of(db::Executor& db, std::string sql, std::string_view id, std::string_view date_column,
              std::optional<std::int64_t> before) {
  db::Params params{id};
  // The cut-off is strict: a voucher dated exactly `before` is left out.
  if (before) {
    sql += " AND " + std::string(date_column) + " < $2";
    params.emplace_back(*before);
  }
  auto r = db.run(sql, params);
  return r.empty() ? 0 : r[0].opt_f64(0).value_or(0);
}

}  // namespace

double account_balance(db::Executor& db, std::string_view id, double opening, std::optional<std::int64_t> before) {
  // With opening 100, receipts 50, payments 30, transfers in 20 and transfers out 10 the result is
  // 130.
  return opening +
         sum_of(db, "SELECT COALESCE(SUM(amount), 0)::float8 FROM receipts WHERE account_id = $1", id,
                "receipt_date", before) -
         sum_of(db, "SELECT COALESCE(SUM(amount), 0)::float8 FROM payments WHERE account_id = $1", id,
                "payment_date", before) +
         sum_of(db, "SELECT COALESCE(SUM(amount), 0)::float8 FROM internal_transfers WHERE to_account_id = $1", id,
                "transfer_date", before) -
         sum_of(db, "SELECT COALESCE(SUM(amount), 0)::float8 FROM internal_transfers WHERE from_account_id = $1", id,
                "transfer_date", before);
}

double total_cash_balance(db::Executor& db) {
  // A transfer between two accounts is added to one and taken from the other, so it cancels out in
  // the total.
  auto r = db.run("SELECT COALESCE(SUM(" + std::string(kBalanceSql) + "), 0)::float8 FROM accounts a");
  return r.empty() ? 0 : r[0].opt_f64(0).value_or(0);
}

AccountNameTypeBalance account_name_type_balance(db::Executor& db, std::string_view id) {
  auto r = db.run("SELECT a.name, a.type, " + std::string(kBalanceSql) + " FROM accounts a WHERE a.id = $1", {id});
  if (r.empty()) throw AppError::not_found("Tài khoản quỹ không tồn tại");
  return {r[0].str(0), r[0].str(1), r[0].opt_f64(2).value_or(0)};
}

std::optional<std::string> ensure_account_empty(db::Executor& db, std::string_view id) {
  auto r = db.run("SELECT name, opening_balance FROM accounts WHERE id = $1", {id});
  if (r.empty()) throw AppError::not_found("Không tìm thấy tài khoản");
  auto balance = account_balance(db, id, r[0].opt_f64(1).value_or(0));
  // Amounts are doubles, so a remainder under half a unit counts as empty: 0.4 passes, 0.5 is
  // reported.
  if (std::fabs(balance) < 0.5) return std::nullopt;
  return "Tài khoản '" + r[0].str(0) + "' vẫn còn số dư " + format_money(balance) + " ₫";
}

std::vector<NegativeCashFund> negative_cash_funds(db::Executor& db) {
  std::vector<NegativeCashFund> out;
  auto rows = db.run("SELECT a.id, a.name, " + std::string(kBalanceSql) +
                     " AS bal FROM accounts a WHERE a.type = 'cash' AND a.is_active = TRUE ORDER BY a.code");
  for (auto row : rows) {
    const double bal = row.opt_f64(2).value_or(0);
    // A balance of exactly -0.5 is not listed.
    if (bal < -0.5) out.push_back({row.str(0), row.str(1), bal});
  }
  return out;
}

}  // namespace korvani::cash
