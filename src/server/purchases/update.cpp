// PUT /api/purchases/:id: a stored purchase order corrected after the goods arrived. Without
// `items` only the header changes (its total re-derived from the stored line amounts); with
// them the lines and their stock are rewritten. Either may record an extra supplier payment,
// and the supplier's credit limit is judged on the result. Checks that only read run first;
// everything that writes is one transaction.
#include <cmath>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/audit/audit_store.h"
#include "server/cash/guards.h"
#include "server/cash/vouchers.h"
#include "server/db/commit_outcome.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/purchases/credit.h"
#include "server/purchases/lines.h"
#include "server/purchases/read.h"
#include "server/purchases/routes.h"
#include "server/purchases/update.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/stock/blockers.h"
#include "server/stock/cost_mode.h"
#include "server/stock/future_guard.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/ledger.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::purchases {
namespace {

namespace rec = api::purchases;

constexpr double kTolerance = 0.01;
// Finer than kTolerance: a fee going from 50 to 50.005 already counts as changed, 50.003 does not.
constexpr double kFeeChange = 0.004;

// Handed to refuse_when_returned, which supplies the count and the document numbers. An edit with
// `items` meets this text first, even if it also changes the supplier.
std::string returns_block_lines(std::int64_t count, const std::string& numbers) {
  return "Đơn đã có " + std::to_string(count) + " phiếu trả hàng (" + numbers +
         ") — không sửa được dòng hàng. Xoá các phiếu trả hàng trước rồi mới sửa đơn.";
}
std::string returns_block_supplier(std::int64_t count, const std::string& numbers) {
  return "Đơn đã có " + std::to_string(count) + " phiếu trả hàng (" + numbers +
         ") — không đổi được nhà cung cấp. Xoá các phiếu trả hàng trước rồi mới sửa đơn.";
}

bool supplier_changes(const rec::UpdatePurchaseOrderRequest& r, const StoredOrder& stored) {
  return r.supplier_id && *r.supplier_id != stored.supplier_id;
}

// A paid order keeps its supplier: its vouchers and nettings are booked against the old one.
void refuse_paid_supplier_change(db::Executor& ex, std::string_view id) {
  // Reached only with more than 0.01 paid, and it throws on every path; the two searches only
  // serve to name the documents in the way.
  auto payments = stock::find_payments_for_purchase_order(ex, id);
  auto nettings = stock::find_nettings_for_order(ex, "purchase", id);
  std::string named;
  if (!payments.refs.empty()) named = "phiếu chi " + stock::join_doc_numbers(payments.refs, payments.total);
  if (!nettings.refs.empty()) {
    if (!named.empty()) named += " và ";
    named += "phiếu đối trừ công nợ " + stock::join_doc_numbers(nettings.refs, nettings.total);
  }
  // Paid money with neither kind of document found is still refused, just in general words.
  if (named.empty()) named = "phiếu chi / phiếu đối trừ";
  // Moved only now, because join_doc_numbers above still had to read the list.
  std::vector<DocRef> refs = std::move(payments.refs);
  refs.insert(refs.end(), nettings.refs.begin(), nettings.refs.end());
  // Payments come first and the cut applies to both lists together: 8 payments and 5 nettings
  // leave all 8 and 2 nettings.
  if (refs.size() > 10) refs.resize(10);
  throw AppError::blocked("Không đổi được nhà cung cấp của đơn mua đã có " + named +
                              " (công nợ đã gắn NCC cũ). Hãy xoá các phiếu này trước, hoặc xoá đơn và tạo lại.",
                          std::move(refs));
}

// The refusals that depend on the stored order; run on the pool and again under the row lock.
void check_against_stored(db::Executor& ex, const OrderEdit& edit) {
  const auto& r = *edit.request;
  if (r.items) refuse_when_returned(ex, edit.id, returns_block_lines);
  if (!supplier_changes(r, edit.stored)) return;
  refuse_when_returned(ex, edit.id, returns_block_supplier);
  if (edit.stored.paid > kTolerance) refuse_paid_supplier_change(ex, edit.id);
  if (ex.run("SELECT COUNT(*) FROM suppliers WHERE id = $1 AND is_active = TRUE", {*r.supplier_id})[0].i64(0) == 0)
    throw AppError::not_found("Nhà cung cấp mới không tồn tại hoặc đã ngừng giao dịch");
}

// Moving an order takes it out of one day and into another, so the stored date and the new one
// must both pass; the stored date used here is the one read under the row lock.
void check_dates(db::Tx& tx, const OrderEdit& edit) {
  const auto& r = *edit.request;
  rules::check_period_lock(tx, edit.stored.order_date);
  rules::check_daily_lock(tx, edit.user, "purchase", edit.id, edit.stored.order_date);
  if (r.order_date && *r.order_date != edit.stored.order_date) {
    rules::check_period_lock(tx, *r.order_date);
    rules::check_daily_lock(tx, edit.user, "purchase", edit.id, *r.order_date);
  }
}

double new_fee(std::optional<double> sent, double stored) { return sent.value_or(stored); }

bool fee_changed(std::optional<double> sent, double stored) {
  return sent && std::fabs(*sent - stored) > kFeeChange;
}

// Writes the header from the stored line amounts, leaving the item rows alone. Stock is touched in
// two cases only, a moved date and a changed fee that is part of the cost; for other edits
// `touched` stays empty.
void update_header(db::Tx& tx, const OrderEdit& edit) {
  const auto& r = *edit.request;
  const auto& s = edit.stored;
  // Moving the date moves the order's movements in every replay of its positions: those are
  // rebuilt, and the guard refuses when a later outflow loses the stock it took, under the same
  // switch as a line edit or a deletion of the order.
  const bool date_moves = r.order_date && *r.order_date != s.order_date;
  stock::KeySet touched;
  std::optional<stock::StockSnapshot> snapshot;
  if (date_moves) {
    auto stored_stock = stored_purchase_stock(tx, edit.id, s.warehouse_id);
    // edit.locked was collected before the transaction began, so the pairs read now are checked
    // against it before their stock is rebuilt.
    require_pairs_locked(stored_stock.pairs, edit.locked);
    touched = stored_stock.keys;
    // Has to precede the UPDATE: it holds the positions as they were under the old date, for
    // check_future_stock to compare with at the end.
    snapshot = stock::take_stock_snapshot(tx, touched);
  }
  // Only this mode subtracts returns, since an edit with `items` is refused as soon as the order
  // has any.
  const double returned =
      tx.exec("SELECT COALESCE(SUM(total), 0)::FLOAT8 FROM purchase_returns WHERE purchase_order_id = $1", {edit.id})[0]
          .f64(0);
  const double total = s.subtotal + s.vat_total + new_fee(r.extra_fee_1, s.extra_fee_1) +
                       new_fee(r.extra_fee_2, s.extra_fee_2) + new_fee(r.extra_fee_3, s.extra_fee_3) - returned;
  require_total_covers_paid(total, s.paid);
  // The test for nothing paid comes first, so an order with total 0 and paid 0 is pending, not
  // paid. With a total of 1000, 400 paid gives partial.
  const char* status = s.paid <= 0 ? "pending" : total - s.paid <= kTolerance ? "paid" : "partial";
  tx.exec("UPDATE purchase_orders SET supplier_id = COALESCE($1, supplier_id), order_date = COALESCE($2, order_date), "
          "supplier_invoice_no = COALESCE($3, supplier_invoice_no), supplier_invoice_date = COALESCE($4, "
          "supplier_invoice_date), note = COALESCE($5, note), extra_fee_1 = COALESCE($6, extra_fee_1), extra_fee_2 = "
          "COALESCE($7, extra_fee_2), extra_fee_3 = COALESCE($8, extra_fee_3), total = $9, remaining = $10, status = "
          "$11, updated_by = $12, updated_at = $13 WHERE id = $14",
          {r.supplier_id, r.order_date, r.supplier_invoice_no, r.supplier_invoice_date, r.note, r.extra_fee_1,
           r.extra_fee_2, r.extra_fee_3, total, std::max(total - s.paid, 0.0), status, edit.user, edit.stamp, edit.id});
  // `s` still holds the fees from before the UPDATE, so the comparison works here.
  const bool fees_move = fee_changed(r.extra_fee_1, s.extra_fee_1) || fee_changed(r.extra_fee_2, s.extra_fee_2) ||
                         fee_changed(r.extra_fee_3, s.extra_fee_3);
  if (fees_move && edit.fee_in_cost) touched.merge(stock::restamp_purchase_inbound_costs(tx, edit.id, true));
  stock::recompute_stock_cost_for_keys(tx, touched);
  if (snapshot) stock::check_future_stock(tx, *snapshot, "đổi ngày đơn mua", edit.guard_skipped);
}

// More paid than before is an extra payment voucher; less is refused, since money paid is
// changed through its own vouchers (an overpaid order may be sent what still covers its total).
void apply_purchase_paid_change(db::Tx& tx, const OrderEdit& edit, const std::optional<std::string>& account) {
  const auto& r = *edit.request;
  const double target = *r.paid;
  // Read again rather than taken from edit.stored, because the line or header step has just
  // written a new total.
  auto row = tx.exec("SELECT total, paid, order_no, supplier_id FROM purchase_orders WHERE id = $1", {edit.id});
  const double total = row[0].f64(0), paid = row[0].f64(1);
  const double delta = target - paid;
  if (delta < -kTolerance) {
    if (std::min(total, paid) > target + kTolerance)
      throw AppError::bad_request("Không giảm được số đã thanh toán (" + format_vnd(paid) +
                                  ") khi sửa đơn. Muốn giảm thì sửa hoặc xoá phiếu chi của đơn.");
    return;
  }
  if (delta <= kTolerance) return;
  // delta is now above 0.01. With a total of 1000, a target of 1000.005 passes and 1000.02 is
  // refused.
  if (target > total + kTolerance)
    throw AppError::bad_request("Số tiền thanh toán (" + format_vnd(target) + ") vượt quá tổng đơn (" +
                                format_vnd(total) + ").");
  const std::string account_id = account ? *account : cash::resolve_payment_account(tx, r.payment_account_id);
  cash::check_negative_cash(tx, account_id, delta, r.confirm_negative_balance.value_or(false));
  // The voucher is dated now, not on the order's date, so the current period needs its own check.
  const auto now = unix_now();
  rules::check_period_lock(tx, now);
  // The voucher carries only delta, while the UPDATE below stores the whole target as paid.
  cash::write_order_voucher(tx, cash::VoucherKind::payment,
                            {now, row[0].str(3), account_id, delta, "Chi bổ sung khi sửa đơn mua " + row[0].str(2),
                             edit.id, edit.user, now});
  const double left = total - target;
  tx.exec("UPDATE purchase_orders SET paid = $1, remaining = $2, status = $3, updated_at = $4 WHERE id = $5",
          {target, left, left <= kTolerance ? "paid" : target > 0 ? "partial" : "pending", edit.stamp, edit.id});
}

// Gives the order's answer, read inside the edit's transaction before the commit.
std::string update_purchase_order(const AppState& app, const std::string& user, const std::string& id,
                                  const rec::UpdatePurchaseOrderRequest& r, std::optional<std::int64_t> expected) {
  auto& pool = *app.pool;
  if (r.items) validate_purchase_lines(*r.items);
  validate_purchase_fees(r.extra_fee_1, r.extra_fee_2, r.extra_fee_3);

  OrderEdit edit;
  edit.id = id;
  edit.user = user;
  // A borrowed pointer: `r` belongs to the caller and outlives `edit`, which stays inside this
  // call.
  edit.request = &r;
  // A read without the row lock, to refuse early and to learn which locks are needed; the version,
  // dates and supplier are checked again once the row is locked.
  auto stored = read_stored_order(pool, id, false);
  if (!stored) throw AppError::not_found(std::string(kOrderNotFound));
  if (expected && *expected != stored->updated_at) throw AppError::conflict(std::string(kOrderChanged));
  edit.stored = *stored;
  rules::check_period_lock(pool, stored->order_date);
  if (r.order_date && *r.order_date != stored->order_date) rules::check_period_lock(pool, *r.order_date);
  check_against_stored(pool, edit);

  edit.header_warehouse = stored->warehouse_id;
  if (r.items)
    edit.header_warehouse =
        resolve_purchase_order_warehouse(r.warehouse_id, *r.items, stored->warehouse_id).value_or(stored->warehouse_id);
  edit.guard_skipped = removal_guard_skipped(pool);
  edit.specific_cost = stock::read_cost_method(pool) == stock::CostMethod::Specific;
  // The choice saved with the order wins over the current setting, so changing the setting does
  // not alter how an order that carries its own is costed here.
  edit.fee_in_cost = stored->fee_in_cost.value_or(db::get_config_flag(pool, "phi_mua_vao_gia_von", true));
  // Old and new positions together, as both get rebuilt: product A moved from W1 to W2 needs (A,
  // W1) and (A, W2) locked. The set must be complete before the locks are taken, because
  // rebook_purchase_lines refuses a new line whose pair is outside it.
  edit.locked = stored_purchase_stock(pool, id, stored->warehouse_id).pairs;
  if (r.items)
    for (const auto& line : *r.items)
      edit.locked.insert({line.product_id, purchase_line_warehouse(line, edit.header_warehouse)});

  // Locks in the order every document takes them: stock keys, the suppliers' order locks (the
  // order's own and, when it moves, the new one's), the money account, then the order row.
  auto effective_supplier = [&](const StoredOrder& o) {
    return r.supplier_id && !trimmed(*r.supplier_id).empty() ? *r.supplier_id : o.supplier_id;
  };
  const std::string supplier = effective_supplier(*stored);
  auto tx = pool.begin();
  stock::lock_stock_keys(tx, edit.locked);
  debt::lock_debt_parties(tx, {}, {stored->supplier_id, supplier});
  std::optional<std::string> account;
  if (r.paid && *r.paid > stored->paid + kTolerance) {
    account = cash::resolve_payment_account(tx, r.payment_account_id);
    cash::lock_money_accounts(tx, {*account});
  }
  auto locked = read_stored_order(tx, id, true);
  if (!locked) {
    // The order disappeared after the first read. A caller that sent a version was editing a known
    // state of it, so it gets the conflict instead of not found.
    if (expected) throw AppError::conflict(std::string(kOrderChanged));
    throw AppError::not_found(std::string(kOrderNotFound));
  }
  if (expected && *expected != locked->updated_at) throw AppError::conflict(std::string(kOrderChanged));
  // A supplier changed meanwhile would leave the credit lock on the wrong supplier.
  if (effective_supplier(*locked) != supplier) throw AppError::conflict(std::string(kOrderChanged));
  edit.stored = *locked;
  // The header or line step and the payment step write this same stamp, so one edit leaves one
  // version.
  edit.stamp = next_version_stamp(locked->updated_at);
  check_dates(tx, edit);
  check_against_stored(tx, edit);

  // Must be read before the order is rewritten: the credit check below needs the debt without this
  // edit's effect.
  const double debt_before = debt::supplier_current_debt(tx, supplier);
  if (r.items)
    rebook_purchase_lines(tx, edit);
  else
    update_header(tx, edit);
  // After the rewrite, so the target is held against the new total, and before the credit check,
  // so that check runs with the payment already booked.
  if (r.paid) apply_purchase_paid_change(tx, edit, account);
  auto override_text = check_supplier_credit_limit(tx, supplier, debt_before, user, r.confirm_over_limit.value_or(false),
                                                   r.over_limit_reason);
  // Written through the same transaction, so a rollback removes the record together with the edit.
  audit::write_override_audit(tx, user, "PUT", "/api/purchases/" + id, "purchase_orders", id, edit.stored.order_no,
                              override_text);
  return db::commit_with_answer(tx, [&](db::Tx& t) { return plain_order_answer(t, id); });
}

http::Response put_purchase_order(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto value = json::read_body_value(req);
  // Taken from the raw value, as UpdatePurchaseOrderRequest has no field for a version.
  const auto expected = expected_version(value);
  auto body = json::from_value<rec::UpdatePurchaseOrderRequest>(value, "Dữ liệu đơn mua không hợp lệ: ");
  const std::string id(req.param("id"));
  return http::Response::json(200, update_purchase_order(app, caller.sub, id, body, expected));
}

}  // namespace

// Shared by the header and line modes. With 500 paid, a new total of 499.995 passes and 499.98 is
// refused.
void require_total_covers_paid(double total, double paid) {
  if (paid > total + kTolerance)
    throw AppError::bad_request("Tổng đơn mới (" + format_vnd(total) + ") nhỏ hơn số đã chi (" + format_vnd(paid) +
                                "). Huỷ/sửa phiếu chi trước khi giảm đơn.");
}

std::vector<Route> purchase_update_routes() {
  return {{"PUT", "/api/purchases/:id", put_purchase_order}};
}

}  // namespace korvani::purchases
