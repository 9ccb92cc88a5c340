// Receipts and payments as documents: the header rules both share, the write of a new voucher
// with its lines and allocations, the header-only voucher that orders write when they are paid
// at creation, and the delete that undoes a voucher exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cash/voucher_lines.h"

namespace korvani::db {
class Executor;
class Pool;
class Tx;
}  // namespace korvani::db

namespace korvani::cash {

// ---- header rules ----

// A new voucher sent without lines needs an amount above 0; its description may carry no debt tag.
void check_new_voucher_header(bool has_lines, double amount, const std::optional<std::string>& description);

// NotFound "Tài khoản quỹ không tồn tại hoặc đã ngừng dùng" unless the account exists and is active.
void check_active_account(db::Executor& db, std::string_view account_id);
// BadRequest "Loại phiếu chi không hợp lệ" / "Loại phiếu thu không hợp lệ" for a type not of the kind.
void check_voucher_type(VoucherKind kind, std::string_view type);
// The header code of a payment without lines, trimmed; the type is checked first.
std::optional<std::string> check_payment_type_and_code(db::Executor& db, std::string_view type,
                                                       const std::optional<std::string>& code);
// The header code of a receipt without lines, trimmed.
std::optional<std::string> check_receipt_code(db::Executor& db, const std::optional<std::string>& code);
// New vouchers never carry a debt tag; a stored tagged voucher may keep one.
void reject_debt_tag_voucher(const std::optional<std::string>& previous, const std::optional<std::string>& description);
// A customer or supplier voucher names an existing party: NotFound "Không tìm thấy khách hàng" /
// "Không tìm thấy nhà cung cấp".
void check_voucher_party(db::Executor& db, std::string_view type, const std::optional<std::string>& entity_id);
// NeedsConfirm "supplier_overpay" when `amount` exceeds what is owed to the supplier (plus what
// this voucher already took off) by more than 0.5 ₫, unless confirmed or the setting is off.
void check_supplier_overpay(db::Tx& tx, std::string_view supplier_id, double amount, double add_back, bool confirmed);

// The header fields that make the single line of a voucher sent without lines.
struct HeaderLine {
  std::optional<std::string> expense_code_id;  // as the header rules returned it
  std::optional<std::string> order_id;
  double amount = 0;
  std::optional<std::vector<std::string>> allocate_to_orders;
};
// The request's lines when it has any (absent and empty mean none), else the header's line.
std::vector<VoucherLine> lines_from_request(db::Executor& db, VoucherKind kind, std::string_view type,
                                            const std::optional<std::vector<api::cash::VoucherLineInput>>& lines,
                                            const HeaderLine& header, bool fee_affects_debt,
                                            std::optional<DebtTag> tag);

// The header as read before a change, and compared again under the row lock.
struct VoucherHeaderRow {
  std::string number;
  double amount = 0;
  std::int64_t date = 0;
  std::string type;
  std::optional<std::string> entity_id;
  std::optional<std::string> description;
  bool is_opening_balance = false;
  std::optional<std::string> expense_code_id;
  std::optional<std::string> order_id;
  std::string account_id;
  std::optional<std::string> refund_deposit_id;
};
std::optional<VoucherHeaderRow> load_voucher_row(db::Executor& db, VoucherKind kind, std::string_view id);
// FOR UPDATE; NotFound when gone, Conflict when a compared field changed since `seen`.
void lock_voucher_for_update(db::Tx& tx, VoucherKind kind, std::string_view id, const VoucherHeaderRow& seen);

// ---- writing ----

struct NewVoucher {
  std::string id;
  std::int64_t date = 0;
  std::string type;
  std::optional<std::string> entity_id;
  std::string account_id;
  std::optional<std::string> description;
  std::optional<std::string> payee;
  bool is_opening_balance = false;
  bool fee_affects_debt = false;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
};

struct StoredVoucher {
  std::string id;
  std::string number;
};

// Numbers the voucher by the UTC month of its date, writes the header (amount = the sum of the
// lines; the code and order of a single line), saves the lines and allocates their debt money.
// `refund_deposit_id` names the deposit whose money the voucher gives back: such a voucher
// never moves a debt, whatever its description says.
StoredVoucher store_voucher(db::Tx& tx, VoucherKind kind, const NewVoucher& voucher, std::vector<VoucherLine>& lines,
                            const std::optional<std::string>& refund_deposit_id = std::nullopt);

// The voucher an order writes for money paid at its creation: a header without lines (the
// database gives it its mirror line) and one allocation of the whole amount to the order. The
// caller updates the order's paid amount itself.
struct OrderVoucher {
  std::int64_t date = 0;
  std::string party_id;
  std::string account_id;
  double amount = 0;
  std::string description;
  std::string order_id;
  std::optional<std::string> created_by;
  std::int64_t created_at = 0;
};
StoredVoucher write_order_voucher(db::Tx& tx, VoucherKind kind, const OrderVoucher& voucher);

// The whole delete of a receipt or payment: its refusals, locks, undo and the row. Receipts take
// their money back out of the account and so run the negative-cash guard.
void delete_voucher(db::Pool& pool, VoucherKind kind, std::string_view id, std::string_view user_id,
                    bool confirm_negative_balance);

}  // namespace korvani::cash
