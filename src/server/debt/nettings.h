// Debt vouchers: nettings (DTR) set a customer's receivable against a supplier's payable;
// adjustments (DCN) raise or lower one party's debt with a written reason. Both kinds share
// the table debt_nettings, whose signed netted_amount every debt expression subtracts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::debt {

inline constexpr std::string_view kNettingVoucherType = "netting";  // of the daily lock
inline constexpr std::string_view kNoNettingVoucher = "Không tìm thấy phiếu đối trừ";

// A stored voucher is an adjustment exactly when its number begins with "DCN-".
bool is_adjustment_number(std::string_view netting_no);

// The party's current debt floored at 0; 0 for an id that matches no party.
double customer_receivable_balance(db::Executor& db, std::string_view customer_id);
double supplier_payable_balance(db::Executor& db, std::string_view supplier_id);

// How much a netting may take: the smaller asked amount, refused when it passes the smaller
// balance by more than 0.01, cut down to that balance otherwise; BadRequest when the balances
// leave nothing to net.
double netting_amount(double receivable, double payable, double asked_receivable, double asked_payable);

// NotFound "Không tìm thấy khách hàng" / "Không tìm thấy nhà cung cấp" unless the party row
// exists; the row is held (FOR KEY SHARE) so it cannot go before the transaction ends.
void require_customer(db::Tx& tx, const std::string& customer_id);
void require_supplier(db::Tx& tx, const std::string& supplier_id);

// The closed month and the daily lock of a voucher date, judged in the transaction.
void judge_voucher_date(db::Tx& tx, std::string_view user_id, std::string_view voucher_id, std::int64_t date);

// The stamp of an edit: it grows by at least 1, also for two edits within one second.
std::int64_t next_edit_stamp(std::int64_t stored_stamp, std::int64_t now);

}  // namespace korvani::debt
