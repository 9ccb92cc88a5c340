// A new deposit: its goods with held prices, its COC number and, when money changes hands, its
// receipt (money from a customer) or payment (money to a supplier) in the cash book.
#include <cmath>
#include <limits>
#include <vector>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/guards.h"
#include "server/db/deposit_data.h"
#include "server/db/pool.h"
#include "server/deposits/operations.h"
#include "server/deposits/price_slots.h"
#include "server/deposits/records.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/stock/line_rules.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::deposits {
namespace {

namespace rec = api::deposits;
using json::Value;

// The `unit` of each element of `items`, trimmed; blank, absent or not a text is none.
std::vector<std::optional<std::string>> item_units(const Value& body) {
  std::vector<std::optional<std::string>> out;
  const Value* items = body.find("items");
  if (!items || !items->is_array()) return out;
  for (const auto& item : items->as_array()) {
    const Value* unit = item.find("unit");
    std::optional<std::string> u;
    if (unit && unit->is_string()) {
      auto t = trimmed(unit->as_string());
      if (!t.empty()) u = std::move(t);
    }
    // A none is pushed as well, so that element i stays the unit of item i when create_deposit
    // pairs the two lists by index.
    out.push_back(std::move(u));
  }
  return out;
}

// A sum can overflow only when both terms have the same sign, so the sign of `b` alone tells which
// end of the range was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Both steps saturate. A huge count of days first pins the product to the largest value, and
// adding a positive date then stays there instead of wrapping round to a date in the past.
std::int64_t days_after(std::int64_t date, std::int64_t days) {
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &seconds))
    seconds = days > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return saturating_add(date, seconds);
}

// A line whose product was found and whose unit was resolved. Lines are collected first because
// the deposit's row needs their total and is inserted before them.
struct DepositLine {
  std::string product_id;
  std::string unit;
  double quantity = 0;
  double unit_price = 0;
  double amount = 0;
};

}  // namespace

// The body is checked before any database work; the account, party, dates and products are checked
// inside the transaction. The deposit, its lines and its voucher are then written and committed
// together, so a refusal on the way leaves none of them behind.
http::Response create_deposit(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const Value body = json::read_body_value(req);
  // The units, the hold values and the confirmation are read from the raw body, not from the typed
  // request below. whole_number cuts fractions, so 7.9 hold days count as 7.
  const auto units = item_units(body);
  const Value* confirm_key = body.find("confirm_negative_balance");
  const bool confirm_negative = confirm_key && confirm_key->is_bool() && confirm_key->as_bool();
  const auto hold_until = whole_number(body.find("price_hold_until"));
  const auto hold_days = whole_number(body.find("price_hold_days"));

  auto r = json::from_value<rec::CreateDepositRequest>(body, "Dữ liệu phiếu cọc không hợp lệ: ");
  if (r.items.empty()) throw AppError::bad_request("Phiếu cọc phải có ít nhất 1 dòng hàng");
  // The comparisons are negated so that NaN fails them too.
  for (const auto& item : r.items) {
    // A product beyond the range of a double would store an infinite amount.
    if (!(item.quantity > 0) || !(item.unit_price >= 0) || !std::isfinite(item.quantity * item.unit_price))
      throw AppError::bad_request("Số lượng cọc phải > 0 và đơn giá không được âm");
  }
  const double paid = r.paid_amount.value_or(0);
  if (!(paid >= 0) || !std::isfinite(paid)) throw AppError::bad_request("Tiền cọc không được âm");
  const std::string account = r.account_id ? trimmed(*r.account_id) : std::string();
  if (paid > 0 && account.empty())
    throw AppError::bad_request(
        "Có tiền cọc thì phải chọn tài khoản nhận/chi tiền (tiền mặt hoặc ngân hàng) để ghi vào sổ quỹ");
  // Read before the transaction: a failed read of the setting falls back to its default.
  const std::int64_t configured_days = db::deposit_price_hold_days(*app.pool);

  auto tx = app.pool->begin();
  // As in close_deposit, the account lock is the first lock taken here. An account given without
  // any money is still locked and checked, because it is stored on the deposit.
  if (!account.empty()) cash::lock_money_accounts(tx, {account});
  if (!account.empty()) check_deposit_account(tx, account);
  const std::int64_t now = unix_now();
  // The deposit may carry another date than today. The locks, the number, the price hold and the
  // voucher go by `date`; `now` is kept as the creation time.
  const std::int64_t date = r.deposit_date.value_or(now);
  rules::check_period_lock(tx, date);
  const std::string direction = r.direction.value_or("received");
  if (direction != "received" && direction != "paid") throw AppError::bad_request("Hướng cọc không hợp lệ");
  const bool received = direction == "received";
  // The direction decides which table the party must be in; kDepositSelect joins the party's name
  // by the same rule.
  if (received) {
    if (tx.exec("SELECT 1 FROM customers WHERE id = $1", {r.entity_id}).empty())
      throw AppError::not_found("Khách hàng không tồn tại");
  } else if (tx.exec("SELECT 1 FROM suppliers WHERE id = $1", {r.entity_id}).empty()) {
    throw AppError::not_found("Không tìm thấy nhà cung cấp");
  }
  // A given end date wins over a given number of days, and that over the configured days. With 0
  // hold days the end equals the deposit date and is refused just below.
  const std::int64_t price_hold_until =
      hold_until ? *hold_until : days_after(date, hold_days ? *hold_days : configured_days);
  if (date >= price_hold_until) throw AppError::bad_request("Hạn giữ giá phải sau ngày đặt cọc");

  std::vector<DepositLine> lines;
  double total_value = 0;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const auto& item = r.items[i];
    if (tx.exec("SELECT 1 FROM products WHERE id = $1", {item.product_id}).empty())
      throw AppError::not_found("Hàng hoá của dòng cọc không tồn tại");
    auto unit = stock::resolve_line_unit(tx, item.product_id, i < units.size() ? units[i] : std::nullopt);
    const double amount = item.quantity * item.unit_price;
    total_value += amount;
    lines.push_back({item.product_id, unit.unit, item.quantity, item.unit_price, amount});
  }
  // Each amount was finite, but their sum may not be: two lines of 1e308 add up to infinity.
  if (!std::isfinite(total_value)) throw AppError::bad_request("Số lượng cọc phải > 0 và đơn giá không được âm");

  const std::string id = new_ulid();
  rules::check_daily_lock(tx, caller.sub, "deposit", id, date);
  const std::string number = rules::next_document_number(tx, "COC", date);
  // $8 is bound twice: the whole paid amount is also what remains, and nothing is used yet. A
  // deposit without money is still stored as active, with 0 remaining.
  tx.exec(
      "INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, account_id, total_value, "
      "paid_amount, used_amount, remaining, status, note, created_by, created_at, price_hold_until) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 0, $8, 'active', $9, $10, $11, $12)",
      {id, number, date, direction, r.entity_id, account.empty() ? db::Param(nullptr) : db::Param(account), total_value,
       paid, r.note, caller.sub, now, price_hold_until});
  for (const auto& line : lines) {
    tx.exec(
        "INSERT INTO deposit_items (id, deposit_id, product_id, quantity, unit_price, amount, unit) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {new_ulid(), id, line.product_id, line.quantity, line.unit_price, line.amount, line.unit});
  }
  if (paid > kDepositMoneyEps && !account.empty()) {
    // Only a deposit paid to a supplier takes money out of the account.
    if (!received) cash::check_negative_cash(tx, account, paid, confirm_negative);
    // The voucher has no refund_deposit_id, since get_deposit lists the vouchers with that link as
    // refunds. Its description carries the deposit's number and id instead.
    write_deposit_voucher(
        tx, {received ? cash::VoucherKind::receipt : cash::VoucherKind::payment, "deposit", date, r.entity_id, account,
             paid, std::string(received ? "Nhận" : "Đặt") + " cọc " + number + " #DEP:" + id, caller.sub, now,
             std::nullopt});
  }
  tx.commit();
  return http::Response::json(
      200,
      json::write(Value::object(
          {{"data", Value::object({{"id", id}, {"deposit_no", number}, {"price_hold_until", price_hold_until}})}})));
}

}  // namespace korvani::deposits
