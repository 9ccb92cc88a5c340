// Deleting a deposit takes its creation voucher out of the cash book with it, so it is refused
// once orders used the deposit or money went back: cash book and deposit must never disagree.
#include <string>
#include <utility>
#include <vector>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/guards.h"
#include "server/db/pool.h"
#include "server/deposits/operations.h"
#include "server/error.h"
#include "server/json/cash_records.h"
#include "server/json/json.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/stock/blockers.h"
#include "server/text.h"

namespace korvani::deposits {
namespace {

struct DeletedDeposit {
  std::string status;
  std::int64_t date = 0;
  std::string number;
};

std::optional<DeletedDeposit> read_deposit(db::Executor& db, std::string_view id, bool lock) {
  auto rows = db.run(
      std::string("SELECT status, deposit_date, deposit_no FROM deposits WHERE id = $1") + (lock ? " FOR UPDATE" : ""),
      {id});
  if (rows.empty()) return std::nullopt;
  return DeletedDeposit{rows[0].str(0), rows[0].i64(1), rows[0].str(2)};
}

// The refusals of a delete, in their order: used up, used by orders, money given back.
void check_deletable(db::Executor& db, std::string_view id, const DeletedDeposit& d) {
  if (d.status == "completed")
    throw AppError::conflict("Cọc " + d.number + " đã dùng hết vào đơn bán — không xoá được.");
  auto orders = stock::fetch_doc_refs(db, "sale", stock::RefQuery::SalesUsingDeposit, id);
  if (orders.total > 0)
    throw AppError::blocked("Cọc " + d.number + " đã được áp vào đơn " +
                                stock::join_doc_numbers(orders.refs, orders.total) +
                                " — không xoá được. Xoá hoặc sửa các đơn dùng cọc này trước rồi mới xoá cọc.",
                            orders.refs);
  auto refunds = db.run(
      "SELECT COUNT(*), COALESCE(SUM(amount), 0) FROM (SELECT amount FROM payments WHERE refund_deposit_id = $1 "
      "UNION ALL SELECT amount FROM receipts WHERE refund_deposit_id = $1) v",
      {id});
  if (refunds[0].i64(0) > 0 || d.status == "refunded")
    throw AppError::conflict("Cọc " + d.number + " đã hoàn " + format_money(refunds[0].f64(1)) +
                             "đ cho khách/NCC — không xoá được (xoá sẽ làm lệch quỹ). Xoá phiếu hoàn cọc trước nếu "
                             "thật sự muốn huỷ cọc.");
}

// "#DEP:" and the id, ended by the end of the text or a character no id holds, so that the
// marker of seed_dep_1 is not found inside the one of seed_dep_10.
bool carries_marker(std::string_view description, std::string_view id) {
  const std::string marker = "#DEP:" + std::string(id);
  for (auto at = description.find(marker); at != std::string_view::npos; at = description.find(marker, at + 1)) {
    const auto end = at + marker.size();
    if (end == description.size()) return true;
    const char c = description[end];
    const bool id_char =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!id_char) return true;
  }
  return false;
}

struct CreationVoucher {
  std::string id;
  std::string account_id;
  double amount = 0;
};

// The creation vouchers of one kind: the text search narrows, the marker test decides.
std::vector<CreationVoucher> creation_vouchers(db::Executor& db, std::string_view table, std::string_view type_column,
                                               std::string_view id) {
  std::vector<CreationVoucher> out;
  for (auto row : db.run("SELECT id, account_id, amount, description FROM " + std::string(table) + " WHERE " +
                             std::string(type_column) + " = 'deposit' AND strpos(description, '#DEP:' || $1) > 0",
                         {id})) {
    if (carries_marker(row.view(3), id)) out.push_back({row.str(0), row.str(1), row.f64(2)});
  }
  return out;
}

}  // namespace

http::Response delete_deposit(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<api::cash::ConfirmNegativeQuery>(req);
  const std::string id(req.param("id"));

  auto seen = read_deposit(*app.pool, id, false);
  if (!seen) throw AppError::not_found(std::string(kDepositGone));
  check_deletable(*app.pool, id, *seen);

  auto tx = app.pool->begin();
  // Creation vouchers never change after creation, so their accounts can be locked first.
  const auto receipts = creation_vouchers(tx, "receipts", "receipt_type", id);
  const auto payments = creation_vouchers(tx, "payments", "payment_type", id);
  std::vector<std::string> accounts;
  for (const auto& r : receipts) accounts.push_back(r.account_id);
  cash::lock_money_accounts(tx, accounts);
  // Judged again under the row lock: a refund or an order that got in meanwhile wins.
  auto locked = read_deposit(tx, id, true);
  if (!locked) throw AppError::not_found(std::string(kDepositGone));
  check_deletable(tx, id, *locked);
  rules::check_period_lock(tx, locked->date);
  rules::check_daily_lock(tx, caller.sub, "deposit", id, locked->date);

  // Deleting a receipt takes its money back out of the account; deleting a payment only gives.
  std::vector<std::pair<std::optional<std::string>, double>> changes;
  for (const auto& r : receipts) changes.emplace_back(r.account_id, -r.amount);
  cash::check_negative_cash_deltas(tx, changes, q.confirm_negative_balance.value_or(false));
  for (const auto& r : receipts) tx.exec("DELETE FROM receipts WHERE id = $1", {r.id});
  for (const auto& p : payments) tx.exec("DELETE FROM payments WHERE id = $1", {p.id});
  tx.exec("DELETE FROM deposits WHERE id = $1", {id});
  tx.commit();
  return http::Response::json(200, json::write(json::Value::object({{"message", "Đã xoá"}})));
}

}  // namespace korvani::deposits
