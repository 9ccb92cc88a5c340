// Money accounts: the one balance formula of the system and the remark that an account
// still holds money.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {
class Executor;
}

namespace korvani::cash {

// opening + receipts − payments + transfers in − transfers out, every voucher counted, or with
// `before` only the vouchers dated before it. A failed read is an error, never a balance of 0.
double account_balance(db::Executor& db, std::string_view account_id, double opening_balance,
                       std::optional<std::int64_t> before = std::nullopt);

// The money of every account together: the balance formula summed over all accounts.
double total_cash_balance(db::Executor& db);

struct AccountNameTypeBalance {
  std::string name;
  std::string type;
  double balance = 0;
};
// NotFound "Tài khoản quỹ không tồn tại" when there is no such account.
AccountNameTypeBalance account_name_type_balance(db::Executor& db, std::string_view account_id);

// "Tài khoản '{}' vẫn còn số dư {} ₫" when |balance| ≥ 0.5, else nothing;
// NotFound "Không tìm thấy tài khoản" for an unknown account.
std::optional<std::string> ensure_account_empty(db::Executor& db, std::string_view account_id);

struct NegativeCashFund {
  std::string id;
  std::string name;
  double balance = 0;
};
// Active accounts of type exactly "cash" whose balance is below −0.5, in code order.
std::vector<NegativeCashFund> negative_cash_funds(db::Executor& db);

}  // namespace korvani::cash
