/*
 * Holds what the deposit operations share: the check of a money account, the writing of a
 * deposit's voucher and the reading of whole numbers from JSON.
 */
#include <cmath>
#include <limits>

#include "server/cash/vouchers.h"
#include "server/db/pool.h"
#include "server/deposits/operations.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/text.h"

namespace korvani::deposits {

void check_deposit_account(db::Executor& db, std::string_view account_id) {
  if (db.run("SELECT COUNT(*) FROM accounts WHERE id = $1 AND is_active = TRUE", {account_id})[0].i64(0) == 0)
    throw AppError::bad_request("Tài khoản nhận tiền cọc không tồn tại hoặc đã ngừng sử dụng");
}

std::string write_deposit_voucher(db::Tx& tx, const DepositVoucher& v) {
  std::vector<cash::VoucherLine> lines = {
      cash::legacy_voucher_line(v.kind, v.type, std::nullopt, std::nullopt, v.amount, std::nullopt, false, false)};
  const cash::NewVoucher header{new_ulid(),   v.date, v.type, v.entity_id,  v.account_id, v.description,
                                std::nullopt, false,  false,  v.created_by, v.created_at};
  // The refund link goes to the voucher engine beside the header; it is empty for the voucher of a
  // new deposit.
  return cash::store_voucher(tx, v.kind, header, lines, v.refund_deposit_id).number;
}

std::optional<std::int64_t> whole_number(const json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_i64()) return value->as_i64();
  // Values that fit the signed range have returned above, so 2^63 lands here and gives 2^63 - 1.
  if (value->type() == json::Value::Type::uint) return std::numeric_limits<std::int64_t>::max();
  return saturating_i64(value->as_f64());
}

}  // namespace korvani::deposits
