/*
 * Supplies the checks and figures a debt voucher needs before it is written: how much may be
 * netted, whether the party exists, whether the date is open and which stamp an edit gets. The two
 * balances are meant to feed the netting amount, which is worked out without touching the
 * database. The party and date checks take the caller's transaction, so they belong in the one
 * that writes the voucher.
 */
#include "server/debt/nettings.h"

#include <algorithm>
#include <limits>

#include "server/db/pool.h"
#include "server/debt/partners.h"
#include "server/error.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/text.h"

namespace korvani::debt {
namespace {

constexpr double kNettingTolerance = 0.01;

}  // namespace

bool is_adjustment_number(std::string_view netting_no) { return netting_no.starts_with("DCN-"); }

// A customer in credit has a negative debt; the floor makes it 0, which the netting amount then
// refuses as nothing to net.
double customer_receivable_balance(db::Executor& db, std::string_view customer_id) {
  return std::max(0.0, customer_current_debt(db, customer_id));
}

double supplier_payable_balance(db::Executor& db, std::string_view supplier_id) {
  return std::max(0.0, supplier_current_debt(db, supplier_id));
}

// With balances 500 and 300 the most that can be netted is 300. Asking 300.005 and 400 requests
// 300.005, which is within the tolerance and is cut to 300; asking 301 and 400 is refused.
double netting_amount(double receivable, double payable, double asked_receivable, double asked_payable) {
  const double available = std::min(receivable, payable);
  if (available <= kNettingTolerance)
    throw AppError::bad_request("Không đủ công nợ để đối trừ (phải thu KH " + format_money(receivable) +
                                ", phải trả NCC " + format_money(payable) + ").");
  const double requested = std::min(asked_receivable, asked_payable);
  if (requested > available + kNettingTolerance)
    throw AppError::bad_request("Số đối trừ " + format_money(requested) + " vượt mức tối đa " +
                                format_money(available) + " (phải thu KH " + format_money(receivable) +
                                ", phải trả NCC " + format_money(payable) + "). Vui lòng nhập tối đa " +
                                format_money(available) + ".");
  return std::min(requested, available);
}

void require_customer(db::Tx& tx, const std::string& customer_id) {
  if (tx.exec("SELECT 1 FROM customers WHERE id = $1 FOR KEY SHARE", {customer_id}).empty())
    throw AppError::not_found("Không tìm thấy khách hàng");
}

void require_supplier(db::Tx& tx, const std::string& supplier_id) {
  if (tx.exec("SELECT 1 FROM suppliers WHERE id = $1 FOR KEY SHARE", {supplier_id}).empty())
    throw AppError::not_found("Không tìm thấy nhà cung cấp");
}

void judge_voucher_date(db::Tx& tx, std::string_view user_id, std::string_view voucher_id, std::int64_t date) {
  rules::check_period_lock(tx, date);
  rules::check_daily_lock(tx, user_id, kNettingVoucherType, voucher_id, date);
}

// A stored stamp of 1000 edited at 1000 gives 1001, and one of 1005 edited at 1000 gives 1006, so
// a clock running behind does not move it back. The largest value stays as it is, because adding 1
// would overflow.
std::int64_t next_edit_stamp(std::int64_t stored_stamp, std::int64_t now) {
  const std::int64_t bumped =
      stored_stamp == std::numeric_limits<std::int64_t>::max() ? stored_stamp : stored_stamp + 1;
  return std::max(now, bumped);
}

}  // namespace korvani::debt
