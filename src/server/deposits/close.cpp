// Money left on a deposit goes back: a refund returns part or all of it and keeps the deposit
// open while money is left; a cancellation returns the rest and closes it for good.
#include <algorithm>
#include <cmath>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/guards.h"
#include "server/db/pool.h"
#include "server/deposits/operations.h"
#include "server/deposits/price_slots.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::deposits {
namespace {

using json::Value;

// The client gets this conflict from two places: the second read under the row lock, and the
// guarded UPDATE when it touches no row.
constexpr std::string_view kChanged = "Cọc vừa thay đổi, tải lại rồi thử lại";

// What one read found of the deposit. close_deposit holds two of these, one read before the
// transaction and one under the row lock, and compares them.
struct DepositState {
  double remaining = 0;
  std::string status, direction, entity_id;
  std::optional<std::string> account_id;
  std::string number;
};

// read_state takes the columns by position, so a change of their order must be made there too.
// close_deposit appends FOR UPDATE to this text, so nothing may follow the WHERE clause that a
// locking clause cannot come after.
constexpr std::string_view kStateSql =
    "SELECT remaining, status, direction, entity_id, account_id, deposit_no FROM deposits WHERE id = $1";

std::optional<DepositState> read_state(db::Executor& db, const std::string& sql, std::string_view id) {
  auto rows = db.run(sql, {id});
  if (rows.empty()) return std::nullopt;
  auto row = rows[0];
  return DepositState{row.f64(0), row.str(1), row.str(2), row.str(3), row.opt_str(4), row.str(5)};
}

// The money a refund asks for: the body's number, or all that is left when absent or null.
double refund_amount_from_json(const Value* amount, double remaining) {
  // With 300 left, a missing or null amount means 300; a text such as "300" is refused rather than
  // parsed.
  if (!amount || amount->is_null()) return remaining;
  if (!amount->is_number()) throw AppError::bad_request("Số tiền hoàn cọc không hợp lệ");
  return amount->as_f64();
}

// Judges the request on an unlocked read first, then opens a transaction, locks, reads the deposit
// again and goes on only if it is unchanged. The voucher and the new remaining are committed
// together, so the cash book and the deposit move as one.
http::Response close_deposit(const http::Request& req, const AppState& app, bool cancel) {
  auto caller = access::authenticate_request(req, app);
  const Value body = json::read_body_value(req);
  const std::string id(req.param("id"));

  auto seen = read_state(*app.pool, std::string(kStateSql), id);
  if (!seen) throw AppError::not_found(std::string(kDepositGone));
  if (seen->status == "cancelled") throw AppError::conflict("Cọc " + seen->number + " đã huỷ trước đó");
  if (seen->status == "refunded") throw AppError::conflict("Cọc " + seen->number + " đã hoàn trước đó");

  double amount = 0;
  if (cancel) {
    // A cancellation takes what is left; an amount in the body is not read.
    amount = std::max(seen->remaining, 0.0);
  } else {
    // The negated comparison also refuses NaN, which a plain "less than or equal" would let
    // through.
    if (!(seen->remaining > kDepositMoneyEps))
      throw AppError::bad_request("Cọc " + seen->number + " không còn tiền để hoàn");
    amount = refund_amount_from_json(body.find("amount"), seen->remaining);
    if (!(amount > 0)) throw AppError::bad_request("Số tiền hoàn cọc phải lớn hơn 0");
  }
  // The tolerance forgives rounding: with 100 left, 100.005 passes and is cut to 100 below, while
  // 100.02 is refused.
  if (amount > seen->remaining + kDepositMoneyEps) {
    const auto most = format_money(seen->remaining);
    throw AppError::bad_request("Vượt số cọc còn lại (" + most + "đ) — chỉ hoàn được tối đa " + most + "đ.");
  }
  amount = std::min(amount, seen->remaining);
  // Cancelling a deposit with nothing left moves no money, so it needs no account and writes no
  // voucher.
  const bool moves = amount > kDepositMoneyEps;

  const Value* account_key = body.find("account_id");
  std::optional<std::string> body_account;
  if (account_key && account_key->is_string() && !is_unicode_blank(account_key->as_string()))
    body_account = account_key->as_string();
  // An account given in the body wins over the one stored on the deposit; a blank one counts as
  // not given.
  const std::optional<std::string> account = body_account ? body_account : seen->account_id;
  if (moves && (!account || is_unicode_blank(*account))) throw AppError::bad_request("Cần chọn tài khoản để hoàn cọc");

  const Value* note = body.find("note");
  std::string description;
  if (note && note->is_string())
    description = note->as_string();
  else
    description = cancel ? "Hoàn cọc khi huỷ hợp đồng " + seen->number : "Hoàn cọc";
  const Value* confirm_key = body.find("confirm_negative_balance");
  const bool confirm_negative = confirm_key && confirm_key->is_bool() && confirm_key->as_bool();
  // The refund runs against the deposit: money received from a customer leaves as a payment, money
  // paid to a supplier comes back as a receipt.
  const bool received = seen->direction == "received";

  auto tx = app.pool->begin();
  // The account lock comes before the deposit's row lock. Code that takes both must keep this
  // order, or two requests can deadlock.
  if (moves) cash::lock_money_accounts(tx, {*account});
  // Under the row lock the deposit must still be what the checks above judged.
  auto now_state = read_state(tx, std::string(kStateSql) + " FOR UPDATE", id);
  if (!now_state) throw AppError::not_found(std::string(kDepositGone));
  // If 500 was seen and another refund has since taken 200, the 300 found here differs and the
  // request is refused. Past this point the values in `seen` still hold, and the code below goes
  // on using them.
  if (now_state->status == "refunded" || now_state->status == "cancelled" ||
      !(std::fabs(now_state->remaining - seen->remaining) < kDepositMoneyEps))
    throw AppError::conflict(std::string(kChanged));
  // The deposit's own account may have been taken out of use since the deposit was taken: a
  // refund into it is judged as one into an account given in the body.
  if (body_account || moves) check_deposit_account(tx, *account);
  // The voucher and both lock checks use the current time, not the date of the deposit.
  const std::int64_t now = unix_now();
  rules::check_period_lock(tx, now);
  rules::check_daily_lock(tx, caller.sub, "deposit", id, now);

  if (moves) {
    // Only a refund to a customer takes money out of the account, so only that one can drive it
    // negative.
    if (received) cash::check_negative_cash(tx, *account, amount, confirm_negative);
    write_deposit_voucher(
        tx, {received ? cash::VoucherKind::payment : cash::VoucherKind::receipt, received ? "customer" : "supplier",
             now, seen->entity_id, *account, amount, description, caller.sub, now, id});
  }
  // With 500 left, a refund of 200 leaves 300 and "active"; a refund of 499.995 leaves 0.005,
  // which counts as none, so the status becomes "refunded".
  const double new_remaining = std::max(seen->remaining - amount, 0.0);
  const std::string status = cancel ? "cancelled" : new_remaining > kDepositMoneyEps ? "active" : "refunded";
  // The WHERE clause repeats the checks made under the lock, so a closed or changed deposit is not
  // overwritten.
  auto updated = tx.exec(
      "UPDATE deposits SET remaining = $1, status = $2 WHERE id = $3 AND status NOT IN "
      "('refunded', 'cancelled') AND ABS(remaining - $4) < 0.01",
      {new_remaining, status, id, seen->remaining});
  // Thrown before the commit, so the voucher written above is not kept.
  if (updated.affected_rows() == 0) throw AppError::conflict(std::string(kChanged));
  tx.commit();
  return http::Response::json(
      200, json::write(Value::object(
               {{"data",
                 Value::object({{"refund_amount", amount}, {"new_remaining", new_remaining}, {"status", status}})}})));
}

}  // namespace

http::Response refund_deposit(const http::Request& req, const AppState& app) { return close_deposit(req, app, false); }
http::Response cancel_deposit(const http::Request& req, const AppState& app) { return close_deposit(req, app, true); }

}  // namespace korvani::deposits
