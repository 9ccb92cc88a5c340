// Rewriting a stored receipt or payment in place: an undo of its allocations and a redo with
// the new header and lines in one transaction, behind the creation's money guards. Vouchers that
// deposits wrote only let their date, account and payee change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cash/vouchers.h"

namespace korvani::db {
class Pool;
}

namespace korvani::cash {

// The edit body, the same for both kinds (the order is the sale order of a receipt or the
// purchase order of a payment).
struct VoucherEditRequest {
  std::optional<std::int64_t> date;
  std::optional<std::string> type;
  std::optional<std::string> entity_id;
  std::string account_id;
  std::optional<std::string> expense_code_id;
  double amount = 0;
  std::optional<std::string> description;
  std::optional<std::string> order_id;
  std::optional<std::string> payee;
  std::optional<bool> is_opening_balance;
  std::optional<std::vector<std::string>> allocate_to_orders;
  const std::optional<std::vector<api::cash::VoucherLineInput>>* lines = nullptr;
  bool confirm_overpay = false;  // payments only
  bool confirm_negative_balance = false;
};

// The whole edit; answers the voucher's id and its stored number.
StoredVoucher update_voucher(db::Pool& pool, VoucherKind kind, std::string_view id, std::string_view user_id,
                             const VoucherEditRequest& request);

}  // namespace korvani::cash
