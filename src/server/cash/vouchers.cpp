/*
 * Checks, stores and deletes receipts and payments, with the rules shared by both kinds. The
 * header checks run first and return cleaned values, and lines_from_request then makes the lines
 * that store_voucher writes and allocates. Changing a stored voucher starts with an unlocked read,
 * whose result lock_voucher_for_update later compares with the locked row. The functions that take
 * a transaction leave the commit to their caller, while delete_voucher opens and commits its own.
 */
#include "server/cash/vouchers.h"

#include <algorithm>
#include <cmath>

#include "server/cash/allocation.h"
#include "server/cash/codes.h"
#include "server/cash/guards.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/voucher_records.h"
#include "server/rules/daily_lock.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::cash {
namespace {

// A payment may exceed the debt by up to this much without a question, which absorbs rounding.
constexpr double kOverpayLeeway = 0.5;
// Amounts are doubles, so two reads count as equal within this distance instead of exactly.
constexpr double kSameAmount = 0.001;

bool is_receipt(VoucherKind kind) { return kind == VoucherKind::receipt; }

// One column list for the plain read and the locked read, so both rows can be compared field by
// field. read_header_row reads by position and must change with it. The COALESCE calls let a null
// flag read as false and a null account as empty text.
std::string header_columns(VoucherKind kind) {
  const auto& n = voucher_names(kind);
  return std::string(n.number_column) + ", amount, " + std::string(n.date_column) + ", " + std::string(n.type_column) +
         ", entity_id, description, COALESCE(is_opening_balance, FALSE), expense_code_id, " +
         std::string(n.order_column) + ", COALESCE(account_id, ''), refund_deposit_id";
}

VoucherHeaderRow read_header_row(const db::Row& row) {
  VoucherHeaderRow h;
  h.number = row.str(0);
  h.amount = row.f64(1);
  h.date = row.i64(2);
  h.type = row.str(3);
  h.entity_id = row.opt_str(4);
  h.description = row.opt_str(5);
  h.is_opening_balance = row.boolean(6);
  h.expense_code_id = row.opt_str(7);
  h.order_id = row.opt_str(8);
  h.account_id = row.str(9);
  h.refund_deposit_id = row.opt_str(10);
  return h;
}

// Decides whether someone changed the voucher between two reads. The number and the refund deposit
// are not part of the comparison.
bool same_header(const VoucherHeaderRow& a, const VoucherHeaderRow& b) {
  return std::fabs(a.amount - b.amount) <= kSameAmount && a.date == b.date && a.type == b.type &&
         a.entity_id == b.entity_id && a.description == b.description &&
         a.is_opening_balance == b.is_opening_balance && a.expense_code_id == b.expense_code_id &&
         a.order_id == b.order_id && a.account_id == b.account_id;
}

std::string voucher_word(VoucherKind kind) { return is_receipt(kind) ? "thu" : "chi"; }

}  // namespace

// ---- header rules ----

void check_new_voucher_header(bool has_lines, double amount, const std::optional<std::string>& description) {
  // With lines the header amount is not tested, because store_voucher takes the total from the
  // lines. The negated form also refuses NaN.
  if (!has_lines && !(std::isfinite(amount) && amount > 0)) throw AppError::bad_request("Số tiền phải lớn hơn 0");
  // A new voucher has no previous description, so either debt tag is refused.
  reject_debt_tag_voucher(std::nullopt, description);
}

std::vector<VoucherLine> lines_from_request(db::Executor& db, VoucherKind kind, std::string_view type,
                                            const std::optional<std::vector<api::cash::VoucherLineInput>>& lines,
                                            const HeaderLine& header, bool fee_affects_debt,
                                            std::optional<DebtTag> tag) {
  // An empty list counts as no list, and the voucher then gets one line from its header. That path
  // does not look the code up, so the header code must have been checked before.
  if (lines && !lines->empty()) return build_voucher_lines(db, kind, type, *lines, fee_affects_debt, tag.has_value());
  return {legacy_voucher_line(kind, type, header.expense_code_id, header.order_id, header.amount,
                              header.allocate_to_orders, fee_affects_debt, tag.has_value())};
}

void check_active_account(db::Executor& db, std::string_view account_id) {
  // COUNT gives one row even when nothing matches, so the first row can be read directly. A
  // missing account and an inactive one get the same answer.
  if (db.run("SELECT COUNT(*) FROM accounts WHERE id = $1 AND is_active = TRUE", {account_id})[0].i64(0) == 0)
    throw AppError::not_found("Tài khoản quỹ không tồn tại hoặc đã ngừng dùng");
}

// The type "deposit", which delete_voucher meets on stored vouchers, is refused here for both
// kinds; "expense" is valid for payments only.
void check_voucher_type(VoucherKind kind, std::string_view type) {
  if (is_receipt(kind)) {
    if (type != "customer" && type != "supplier" && type != "other")
      throw AppError::bad_request("Loại phiếu thu không hợp lệ");
  } else if (type != "supplier" && type != "customer" && type != "expense" && type != "other") {
    throw AppError::bad_request("Loại phiếu chi không hợp lệ");
  }
}

std::optional<std::string> check_payment_type_and_code(db::Executor& db, std::string_view type,
                                                       const std::optional<std::string>& code) {
  check_voucher_type(VoucherKind::payment, type);
  // Returns the trimmed code, and callers should store that result, not their input. A blank code
  // counts as none, which only the type "expense" forbids.
  if (auto trimmed_code = trimmed_text(code)) {
    if (db.run("SELECT 1 FROM expense_codes WHERE id = $1", {*trimmed_code}).empty())
      throw AppError::bad_request("Mã chi phí không tồn tại — chọn lại mã chi phí trong danh mục.");
    return trimmed_code;
  }
  if (type == "expense") throw AppError::bad_request("Phiếu chi loại Chi phí bắt buộc chọn mã chi phí.");
  return std::nullopt;
}

// No receipt type requires a code, so a blank one simply gives nothing.
std::optional<std::string> check_receipt_code(db::Executor& db, const std::optional<std::string>& code) {
  auto trimmed_code = trimmed_text(code);
  if (trimmed_code && db.run("SELECT id FROM expense_codes WHERE id = $1", {*trimmed_code}).empty())
    throw AppError::bad_request("Mã thu/chi không tồn tại — chọn lại mã trong danh mục.");
  return trimmed_code;
}

void reject_debt_tag_voucher(const std::optional<std::string>& previous, const std::optional<std::string>& description) {
  if (!debt_tag_of(description)) return;
  // A voucher that already carried a tag may keep one when its description is edited; only adding
  // a tag to an untagged voucher is refused.
  if (previous && debt_tag_of(previous)) return;
  throw AppError::bad_request(
      "Thẻ #TANGNO / #GIAMNO chỉ dùng để chỉnh số nợ (không có tiền thật) — hãy lập \"Phiếu điều chỉnh công nợ\" ở "
      "Thu chi → Đối trừ / điều chỉnh công nợ (quỹ không đổi).");
}

// Only customer and supplier vouchers need a party that exists. For other types the id is not
// looked at, even when one is given.
void check_voucher_party(db::Executor& db, std::string_view type, const std::optional<std::string>& entity_id) {
  if (type == "customer") {
    if (!entity_id || db.run("SELECT 1 FROM customers WHERE id = $1", {*entity_id}).empty())
      throw AppError::not_found("Không tìm thấy khách hàng");
  } else if (type == "supplier") {
    if (!entity_id || db.run("SELECT 1 FROM suppliers WHERE id = $1", {*entity_id}).empty())
      throw AppError::not_found("Không tìm thấy nhà cung cấp");
  }
}

void check_supplier_overpay(db::Tx& tx, std::string_view supplier_id, double amount, double add_back, bool confirmed) {
  if (confirmed) return;
  if (!db::get_config_flag(tx, "confirm_supplier_overpay", true)) return;
  const double debt = debt::supplier_current_debt(tx, supplier_id);
  // The added amount raises the debt before the comparison: a debt of 300 with 700 added back
  // allows 1000. A negative result counts as 0, so when the supplier is in credit the whole
  // payment is over.
  const double owed = std::max(debt + add_back, 0.0);
  const double over = amount - owed;
  // With 1000 owed, a payment of 1000.4 passes and one of 1200 asks for confirmation of the 200
  // above the debt.
  if (!(over > kOverpayLeeway)) return;
  throw AppError::needs_confirm("supplier_overpay", "Cần xác nhận: Đang nợ NCC " + format_money(owed) + " ₫, chi " +
                                                        format_money(amount) + " ₫ — số chi vượt nợ " +
                                                        format_money(over) +
                                                        " ₫. Ghi phần vượt là tiền trả trước cho NCC?");
}

// Takes no lock, so the row can change right after the read. Keep the result and pass it to
// lock_voucher_for_update before writing.
std::optional<VoucherHeaderRow> load_voucher_row(db::Executor& db, VoucherKind kind, std::string_view id) {
  auto rows = db.run(
      "SELECT " + header_columns(kind) + " FROM " + std::string(voucher_names(kind).vouchers) + " WHERE id = $1", {id});
  if (rows.empty()) return std::nullopt;
  return read_header_row(rows[0]);
}

// Locks the row until the transaction ends and checks that it still matches what the caller read
// earlier. Without this, decisions based on the first read could be applied to a voucher that was
// edited or deleted in the meantime.
void lock_voucher_for_update(db::Tx& tx, VoucherKind kind, std::string_view id, const VoucherHeaderRow& seen) {
  auto rows = tx.exec("SELECT " + header_columns(kind) + " FROM " + std::string(voucher_names(kind).vouchers) +
                          " WHERE id = $1 FOR UPDATE",
                      {id});
  const auto word = voucher_word(kind);
  if (rows.empty()) throw AppError::not_found("Phiếu " + word + " vừa bị người khác xoá — tải lại danh sách.");
  if (!same_header(read_header_row(rows[0]), seen))
    throw AppError::conflict("Phiếu " + word + " vừa được người khác sửa — tải lại phiếu rồi thao tác lại.");
}

// ---- writing ----

StoredVoucher store_voucher(db::Tx& tx, VoucherKind kind, const NewVoucher& v, std::vector<VoucherLine>& lines,
                            const std::optional<std::string>& refund_deposit_id) {
  const auto& n = voucher_names(kind);
  // Comes before any write, so an unknown order is answered with a clear message.
  check_line_orders_exist(tx, kind, lines);
  const double total = voucher_total(lines);
  // The header repeats the order and the code only when there is a single line. With several lines
  // no one value fits, and both stay null.
  const VoucherLine* only = lines.size() == 1 ? &lines.front() : nullptr;
  StoredVoucher out{v.id, rules::next_document_number(tx, n.number_prefix, v.date)};
  tx.exec("INSERT INTO " + std::string(n.vouchers) + " (id, " + std::string(n.number_column) + ", " +
              std::string(n.date_column) + ", " + std::string(n.type_column) +
              ", entity_id, account_id, amount, description, " + std::string(n.order_column) +
              ", is_opening_balance, expense_code_id, created_by, created_at, payee, fee_affects_debt, "
              "refund_deposit_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
          {v.id, out.number, v.date, v.type, v.entity_id, v.account_id, total, v.description,
           only ? only->order_id : std::nullopt, v.is_opening_balance, only ? only->expense_code_id : std::nullopt,
           v.created_by, v.created_at, v.payee, v.fee_affects_debt, refund_deposit_id});
  // The lines must be saved before they are allocated, because saving gives them their ids.
  save_voucher_lines(tx, kind, v.id, v.entity_id, lines);
  // On a voucher that refunds a deposit, a tag in the description has no effect on the allocation.
  const auto tag = refund_deposit_id ? std::nullopt : debt_tag_of(v.description);
  allocate_voucher(tx, kind, {v.entity_id, v.id, v.type, total, tag, v.is_opening_balance}, lines, v.created_at);
  return out;
}

// The short path for a voucher that pays exactly one order: the whole amount goes to that order,
// and the type is the allocating type of the kind, customer for receipts and supplier for
// payments. It checks neither the party, the account nor the order, so the caller must have done
// so.
StoredVoucher write_order_voucher(db::Tx& tx, VoucherKind kind, const OrderVoucher& v) {
  const auto& n = voucher_names(kind);
  StoredVoucher out{new_ulid(), rules::next_document_number(tx, n.number_prefix, v.date)};
  tx.exec("INSERT INTO " + std::string(n.vouchers) + " (id, " + std::string(n.number_column) + ", " +
              std::string(n.date_column) + ", " + std::string(n.type_column) +
              ", entity_id, account_id, amount, description, " + std::string(n.order_column) +
              ", created_by, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
          {out.id, out.number, v.date, n.allocating_type, v.party_id, v.account_id, v.amount, v.description, v.order_id,
           v.created_by, v.created_at});
  // The allocation names no line: the database gives it the voucher's mirror line.
  tx.exec("INSERT INTO " + std::string(n.allocations) + " (id, " + std::string(n.allocation_voucher) + ", " +
              std::string(n.order_column) + ", amount) VALUES ($1, $2, $3, $4)",
          {new_ulid(), out.id, v.order_id, v.amount});
  return out;
}

void delete_voucher(db::Pool& pool, VoucherKind kind, std::string_view id, std::string_view user_id,
                    bool confirm_negative_balance) {
  const auto& n = voucher_names(kind);
  // Read before the transaction because the party and the account in it say what to lock. The row
  // is compared again once those locks are held.
  auto row = load_voucher_row(pool, kind, id);
  if (!row) throw AppError::not_found("Không tìm thấy phiếu " + voucher_word(kind));
  // A deposit's voucher goes with the deposit, never on its own.
  if (row->type == "deposit" || row->refund_deposit_id)
    throw AppError::bad_request("Phiếu này sinh tự động từ phiếu đặt cọc — không xoá ở đây được. Vào màn Đặt cọc "
                                "(hoàn, huỷ hoặc xoá phiếu cọc).");
  const auto now = unix_now();
  auto tx = pool.begin();
  // Parties are locked first, then the account, then the voucher. Code that takes the same locks
  // in another order could deadlock with this.
  lock_voucher_parties(tx, kind, {{row->type, row->entity_id}});
  lock_money_accounts(tx, {row->account_id});
  lock_voucher_for_update(tx, kind, id, *row);
  // The date is used only after the locked row was found unchanged, so the lock rules judge the
  // date that is really stored.
  rules::check_period_lock(tx, row->date);
  rules::check_daily_lock(tx, user_id, is_receipt(kind) ? "receipt" : "payment", id, row->date);
  // Deleting a receipt takes its money back out of the account; deleting a payment only gives.
  if (is_receipt(kind)) check_negative_cash(tx, row->account_id, row->amount, confirm_negative_balance);
  // The lines and allocations must be undone while the voucher still exists, so the delete comes
  // last. The tag is read straight from the description, since refund vouchers were refused above.
  auto lines = load_voucher_lines(tx, kind, id);
  undo_voucher_allocations(
      tx, kind, {row->entity_id, std::string(id), row->type, row->amount, debt_tag_of(row->description),
                 row->is_opening_balance},
      lines, now);
  tx.exec("DELETE FROM " + std::string(n.vouchers) + " WHERE id = $1", {id});
  // Any error thrown before this point leaves the transaction uncommitted, so allocations are not
  // undone without the voucher being deleted.
  tx.commit();
}

}  // namespace korvani::cash
