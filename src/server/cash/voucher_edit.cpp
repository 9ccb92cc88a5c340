#include "server/cash/voucher_edit.h"

#include <cmath>
#include <string>

#include "server/cash/allocation.h"
#include "server/cash/guards.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/customer_credit.h"
#include "server/error.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/json/voucher_records.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::cash {
namespace {

// A deposit's voucher keeps its amount; a difference up to this is the client's rounding.
constexpr double kDepositAmountLeeway = 0.5;

bool has_lines(const VoucherEditRequest& r) { return r.lines && *r.lines && !(*r.lines)->empty(); }

double sent_amount(const VoucherEditRequest& r) {
  if (!has_lines(r)) return r.amount;
  double sum = 0;
  for (const auto& line : **r.lines) sum += line.amount;
  return sum;
}

std::string_view daily_lock_type(VoucherKind kind) { return kind == VoucherKind::receipt ? "receipt" : "payment"; }

void check_both_dates(db::Tx& tx, VoucherKind kind, std::string_view id, std::string_view user_id,
                      std::int64_t stored_date, std::int64_t new_date) {
  rules::check_period_lock(tx, stored_date);
  rules::check_period_lock(tx, new_date);
  rules::check_daily_lock(tx, user_id, daily_lock_type(kind), id, stored_date);
  if (new_date != stored_date) rules::check_daily_lock(tx, user_id, daily_lock_type(kind), id, new_date);
}

// The same account only has to exist; a new one must be in use.
void check_voucher_account(db::Tx& tx, std::string_view new_account, std::string_view stored_account) {
  if (trimmed(new_account) == trimmed(stored_account)) {
    if (tx.exec("SELECT 1 FROM accounts WHERE id = $1", {new_account}).empty())
      throw AppError::not_found("Tài khoản quỹ không tồn tại");
    return;
  }
  if (tx.exec("SELECT 1 FROM accounts WHERE id = $1 AND is_active = TRUE", {new_account}).empty())
    throw AppError::not_found("Tài khoản quỹ không tồn tại hoặc đã ngừng dùng — chọn tài khoản đang sử dụng");
}

bool blank(const std::optional<std::string>& text) { return !text || trimmed(*text).empty(); }

// The order that the single line of a voucher sent without lines names: the one the request
// names, else the stored one while the voucher still pays the same party's debt the same way.
std::optional<std::string> single_line_order(VoucherKind kind, const VoucherEditRequest& r, const VoucherHeaderRow& stored,
                                             std::string_view type, std::optional<DebtTag> tag, bool expense_line,
                                             bool opening) {
  if (!blank(r.order_id)) return r.order_id;
  if (tag || expense_line || opening) return std::nullopt;
  if (type != voucher_names(kind).allocating_type) return std::nullopt;
  if (!r.entity_id || !stored.entity_id || *r.entity_id != *stored.entity_id) return std::nullopt;
  if (!stored.order_id) return std::nullopt;
  if (r.allocate_to_orders && !r.allocate_to_orders->empty() &&
      !(r.allocate_to_orders->size() == 1 && r.allocate_to_orders->front() == *stored.order_id))
    return std::nullopt;
  return stored.order_id;
}

// Date, account and payee only; the amount, lines and allocations stay as stored.
void edit_deposit_voucher(db::Tx& tx, VoucherKind kind, std::string_view id, const VoucherHeaderRow& stored,
                          std::int64_t new_date, const VoucherEditRequest& r) {
  const auto& n = voucher_names(kind);
  // Money in: the stored account gives the money back and the new one takes it.
  const double in = kind == VoucherKind::receipt ? stored.amount : -stored.amount;
  check_negative_cash_deltas(tx, {{stored.account_id, -in}, {r.account_id, in}}, r.confirm_negative_balance);
  tx.exec("UPDATE " + std::string(n.vouchers) + " SET " + std::string(n.date_column) +
              " = $1, account_id = $2, payee = $3 WHERE id = $4",
          {new_date, r.account_id, r.payee, id});
}

void refuse_deposit_amount(const VoucherEditRequest& r, const VoucherHeaderRow& stored) {
  if (std::fabs(sent_amount(r) - stored.amount) > kDepositAmountLeeway)
    throw AppError::bad_request(
        "Phiếu này sinh tự động từ phiếu đặt cọc — ở đây chỉ sửa được ngày, tài khoản quỹ, người nộp/nhận. Muốn đổi "
        "số tiền hay khách/NCC: vào màn Đặt cọc (hoàn, huỷ hoặc xoá phiếu cọc rồi lập lại).");
}

// A voucher that a deposit wrote: its own type, or the refund of a deposit's money, whose
// lines were written not to move any debt and must stay so.
bool written_by_deposit(const VoucherHeaderRow& stored) { return stored.type == "deposit" || stored.refund_deposit_id; }

}  // namespace

StoredVoucher update_voucher(db::Pool& pool, VoucherKind kind, std::string_view id, std::string_view user_id,
                             const VoucherEditRequest& r) {
  const auto& n = voucher_names(kind);
  const bool receipt = kind == VoucherKind::receipt;
  const bool lines_sent = has_lines(r);
  auto tx = pool.begin();

  if (!lines_sent && !(r.amount > 0)) throw AppError::bad_request("Số tiền phải lớn hơn 0");
  std::optional<std::string> code = r.expense_code_id;
  if (receipt && !lines_sent) code = check_receipt_code(tx, r.expense_code_id);

  auto fee_affects_debt = [&] {
    const auto is_expense = debt::voucher_fee_is_expense(tx, receipt ? "receipts" : "payments", id);
    return !is_expense.value_or(db::get_config_flag_nonblank(tx, "supplier_fee_is_expense", true));
  };
  std::optional<bool> receipt_fee;
  if (receipt) receipt_fee = fee_affects_debt();

  auto seen = load_voucher_row(tx, kind, id);
  if (!seen) throw AppError::not_found(receipt ? "Không tìm thấy phiếu thu" : "Không tìm thấy phiếu chi");
  const auto& stored = *seen;
  // The party as stored has its orders released, the party asked for has them settled.
  lock_voucher_parties(tx, kind,
                       {{stored.type, stored.entity_id},
                        {r.type.value_or(std::string(voucher_names(kind).allocating_type)), r.entity_id}});
  lock_money_accounts(tx, {stored.account_id, r.account_id});
  lock_voucher_for_update(tx, kind, id, stored);
  const std::int64_t new_date = r.date.value_or(stored.date);
  const StoredVoucher answer{std::string(id), stored.number};

  // A payment that a deposit wrote takes the short road before any other rule.
  if (!receipt && written_by_deposit(stored)) {
    refuse_deposit_amount(r, stored);
    check_both_dates(tx, kind, id, user_id, stored.date, new_date);
    check_voucher_account(tx, r.account_id, stored.account_id);
    edit_deposit_voucher(tx, kind, id, stored, new_date, r);
    tx.commit();
    return answer;
  }

  const bool affects_debt = receipt ? *receipt_fee : fee_affects_debt();
  const std::string type = r.type.value_or(std::string(n.allocating_type));
  auto order_request = r;
  if (!receipt) {
    if (lines_sent) {
      check_voucher_type(kind, type);
    } else {
      code = check_payment_type_and_code(tx, type, r.expense_code_id);
      // A fee paid as an expense settles no purchase order.
      if (code && !affects_debt && !debt_tag_of(r.description)) {
        order_request.order_id.reset();
        order_request.allocate_to_orders.reset();
      }
    }
  }
  reject_debt_tag_voucher(stored.description, r.description);
  check_both_dates(tx, kind, id, user_id, stored.date, new_date);
  check_voucher_account(tx, r.account_id, stored.account_id);

  if (receipt && written_by_deposit(stored)) {
    refuse_deposit_amount(r, stored);
    edit_deposit_voucher(tx, kind, id, stored, new_date, r);
    tx.commit();
    return answer;
  }

  // No edit turns a voucher into a deposit's: the normal road takes the creation's types.
  if (receipt) check_voucher_type(kind, type);
  check_voucher_party(tx, type, r.entity_id);
  const auto tag = debt_tag_of(r.description);
  const bool opening = r.is_opening_balance.value_or(false);
  std::optional<std::string> header_order;
  if (!lines_sent) {
    const bool expense_line = !affects_debt && !blank(r.expense_code_id);
    header_order = single_line_order(kind, order_request, stored, type, tag, expense_line, opening);
  }
  static const std::optional<std::vector<api::cash::VoucherLineInput>> kNoLines;
  auto lines = lines_from_request(tx, kind, type, r.lines ? *r.lines : kNoLines,
                                  {code, header_order, r.amount, order_request.allocate_to_orders}, affects_debt, tag);
  check_line_orders_exist(tx, kind, lines);
  const double total = voucher_total(lines);
  const auto now = unix_now();

  const auto stored_lines = load_voucher_lines(tx, kind, id);
  const auto stored_tag = debt_tag_of(stored.description);
  if (!receipt && !tag && type == "supplier" && r.entity_id) {
    if (auto debt_total = unassigned_debt_total(lines)) {
      double add_back = 0;
      if (stored.type == "supplier" && stored.entity_id && *stored.entity_id == *r.entity_id && !stored_tag)
        for (const auto& line : stored_lines)
          if (line.affects_debt) add_back += line.amount;
      check_supplier_overpay(tx, *r.entity_id, *debt_total, add_back, r.confirm_overpay);
    }
  }
  // Money in is positive: a receipt's stored money leaves its account again, a payment's comes back.
  const double sign = receipt ? 1 : -1;
  check_negative_cash_deltas(tx, {{stored.account_id, -sign * stored.amount}, {r.account_id, sign * total}},
                             r.confirm_negative_balance);

  std::optional<AutoCreditContext> auto_credit;
  if (receipt) {
    AutoCreditContext context;
    for (auto row : tx.exec("SELECT sale_order_id FROM receipt_allocations WHERE receipt_id = $1 AND auto_credit = TRUE",
                            {id}))
      context.order_ids.push_back(row.str(0));
    context.created_at = tx.exec("SELECT created_at FROM receipts WHERE id = $1", {id})[0].i64(0);
    auto_credit = std::move(context);
  }
  undo_voucher_allocations(tx, kind,
                           {stored.entity_id, std::string(id), stored.type, stored.amount, stored_tag,
                            stored.is_opening_balance},
                           stored_lines, now);
  const VoucherLine* only = lines.size() == 1 ? &lines.front() : nullptr;
  tx.exec("UPDATE " + std::string(n.vouchers) + " SET " + std::string(n.date_column) + " = $1, " +
              std::string(n.type_column) + " = $2, entity_id = $3, account_id = $4, expense_code_id = $5, amount = $6, "
              "description = $7, " + std::string(n.order_column) + " = $8, is_opening_balance = $9, payee = $10 WHERE "
              "id = $11",
          {new_date, type, r.entity_id, r.account_id, only ? only->expense_code_id : std::nullopt, total,
           r.description, only ? only->order_id : std::nullopt, opening, r.payee, id});
  save_voucher_lines(tx, kind, id, r.entity_id, lines);
  allocate_voucher(tx, kind, {r.entity_id, std::string(id), type, total, tag, opening}, lines, now, auto_credit);
  tx.commit();
  return answer;
}

}  // namespace korvani::cash
