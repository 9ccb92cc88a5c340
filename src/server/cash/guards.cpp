/*
 * Decides whether a document may take money out of an account, and which account a payment uses.
 * An edit's changes are netted per account, and each net loss past the threshold goes through the
 * same check as a single amount. That check locks the account, reads its balance and either
 * returns or throws. The balance read must not yet include the change being judged, or it would be
 * subtracted twice.
 */
#include "server/cash/guards.h"

#include <algorithm>
#include <map>

#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/text.h"

namespace korvani::cash {

void lock_money_account(db::Tx& tx, std::string_view account_id) {
  tx.exec("SELECT pg_advisory_xact_lock(hashtext('acct:' || $1))", {account_id});
}

// Trimming comes before sorting, so that two spellings of one id become neighbours and unique can
// drop the repeat.
void lock_money_accounts(db::Tx& tx, std::vector<std::string> ids) {
  for (auto& id : ids) id = trimmed(id);
  std::erase_if(ids, [](const std::string& id) { return id.empty(); });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) lock_money_account(tx, id);
}

void check_negative_cash(db::Tx& tx, std::string_view account_id, double amount, bool confirmed) {
  if (!(amount > kUncheckedAmount)) return;
  if (!db::get_config_flag_nonblank(tx, "block_negative_cash", true)) return;
  // The lock precedes the balance read, so no other document using this lock can spend the same
  // money in between. Taking it again in one transaction does not block.
  lock_money_account(tx, account_id);
  auto account = account_name_type_balance(tx, account_id);
  const double before = account.balance;
  const double after = before - amount;
  if (after >= kCashFloor) return;
  // An account already below the floor can be confirmed even when it is a cash fund; this test
  // must stay ahead of the cash refusal.
  if (before < kCashFloor) {
    if (confirmed) return;
    throw AppError::needs_confirm("negative_balance", "Cần xác nhận: Quỹ '" + account.name + "' đang âm " +
                                                          format_money(before) + " ₫, sau phiếu này còn " +
                                                          format_money(after) +
                                                          " ₫ — kiểm tra số dư đầu quỹ (Danh mục → Tài khoản). Vẫn lưu?");
  }
  // Here confirmation is ignored: a fund of 100 paying 150 is refused either way.
  if (account.type == "cash") {
    throw AppError::bad_request("Quỹ tiền mặt '" + account.name + "' chỉ còn " + format_money(before) +
                                " ₫ — thao tác này làm quỹ giảm " + format_money(amount) + " ₫ và âm " +
                                format_money(after) + " ₫. Không được chi vượt quỹ tiền mặt.");
  }
  if (confirmed) return;
  throw AppError::needs_confirm("negative_balance", "Cần xác nhận: Tài khoản '" + account.name + "' còn " +
                                                        format_money(before) + " ₫ — thao tác này làm giảm " +
                                                        format_money(amount) + " ₫, sẽ âm " + format_money(after) +
                                                        " ₫ (thấu chi). Vẫn lưu?");
}

void check_negative_cash_deltas(db::Tx& tx, const std::vector<std::pair<std::optional<std::string>, double>>& changes,
                                bool confirmed) {
  std::map<std::string, double> nets;  // ordered by id, byte order
  for (const auto& [id, change] : changes) {
    if (!id) continue;
    auto key = trimmed(*id);
    if (key.empty()) continue;
    // Old and new entries on one account cancel out: a receipt cut from 500 to 300 adds -500 and
    // +300, so only 200 is checked.
    nets[key] += change;
  }
  for (const auto& [id, net] : nets) {
    if (net < kDeltaThreshold) check_negative_cash(tx, id, -net, confirmed);
  }
}

std::string resolve_payment_account(db::Tx& tx, const std::optional<std::string>& account_id) {
  // A blank id falls through and is treated like an absent one.
  if (account_id) {
    auto id = trimmed(*account_id);
    if (!id.empty()) {
      auto n = tx.exec("SELECT COUNT(*) FROM accounts WHERE id = $1 AND is_active = TRUE", {id})[0].i64(0);
      if (n == 0) throw AppError::not_found("Tài khoản quỹ không tồn tại hoặc đã ngừng dùng");
      return id;
    }
  }
  if (db::get_config_flag_nonblank(tx, "require_payment_account", true))
    throw AppError::bad_request(
        "Có nhập số tiền đã thanh toán thì phải chọn tài khoản (tiền mặt hay ngân hàng) — vui lòng chọn tài khoản.");
  auto chosen = tx.exec("SELECT id FROM accounts WHERE is_active = TRUE ORDER BY (type = 'cash') DESC, created_at ASC LIMIT 1");
  if (chosen.empty()) throw AppError::bad_request("Chưa có tài khoản quỹ nào đang dùng — tạo tài khoản trước.");
  return chosen[0].str(0);
}

}  // namespace korvani::cash
