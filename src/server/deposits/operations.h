// The deposit routes' handlers, one file per operation, and what they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/cash/voucher_lines.h"
#include "server/json/value.h"
#include "server/router.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::deposits {

http::Response create_deposit(const http::Request& req, const AppState& app);
http::Response refund_deposit(const http::Request& req, const AppState& app);
http::Response cancel_deposit(const http::Request& req, const AppState& app);
http::Response delete_deposit(const http::Request& req, const AppState& app);
http::Response list_deposits(const http::Request& req, const AppState& app);
http::Response get_deposit(const http::Request& req, const AppState& app);
http::Response preview_sale_deposits(const http::Request& req, const AppState& app);

inline constexpr std::string_view kDepositGone = "Phiếu cọc không tồn tại (có thể đã bị xoá)";

// BadRequest "Tài khoản nhận tiền cọc không tồn tại hoặc đã ngừng sử dụng" unless the account
// exists and is active.
void check_deposit_account(db::Executor& db, std::string_view account_id);

// A deposit's money voucher, written through the voucher engine: one line of the whole amount,
// numbered by the UTC month of `date`. Gives the voucher's number.
struct DepositVoucher {
  cash::VoucherKind kind = cash::VoucherKind::receipt;
  std::string type;  // "deposit" at creation; "customer" / "supplier" for a refund
  std::int64_t date = 0;
  std::string entity_id;
  std::string account_id;
  double amount = 0;
  std::optional<std::string> description;
  std::string created_by;
  std::int64_t created_at = 0;
  std::optional<std::string> refund_deposit_id;
};
std::string write_deposit_voucher(db::Tx& tx, const DepositVoucher& voucher);

// A JSON number as a whole number: fractions cut toward zero, the 64-bit range saturated, NaN
// as 0; nothing for an absent key or any other JSON type.
std::optional<std::int64_t> whole_number(const json::Value* value);

}  // namespace korvani::deposits
