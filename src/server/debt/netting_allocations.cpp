/*
 * Spreads one netted amount over a customer's and a supplier's open orders and opening debts, and
 * later gives it back. Two constants hold what differs between the sides, so one routine serves
 * both. Each piece changes a balance through the cash functions and is recorded in the same
 * transaction with a ref_type, from which the undo picks the reverse call. Applying a netting
 * again without undoing it first would take the amount twice.
 */
#include "server/debt/netting_allocations.h"

#include <algorithm>
#include <string_view>

#include "server/cash/allocation.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::debt {
namespace {

// Both open-order queries spell out the same 0.01, so change them together with this constant.
constexpr double kOpenAbove = 0.01;  // an order, or what is left, counts only above this

// One side of a netting: its order table, the party column, the allocation types.
struct Side {
  cash::VoucherKind order_kind;
  std::string_view open_orders_sql;
  std::string_view order_ref;
  std::string_view party_table;
  std::string_view opening_ref;
};

// The id at the end of the sort breaks ties between orders of equal date and creation time, so
// transactions lock them in one fixed order.
constexpr Side kCustomerSide{
    cash::VoucherKind::receipt,
    "SELECT id, remaining FROM sale_orders WHERE customer_id = $1 AND remaining > 0.01 "
    "ORDER BY order_date ASC, created_at ASC, id ASC FOR UPDATE",
    "sale", "customers", "customer_opening"};
constexpr Side kSupplierSide{
    cash::VoucherKind::payment,
    "SELECT id, remaining FROM purchase_orders WHERE supplier_id = $1 AND remaining > 0.01 "
    "ORDER BY order_date ASC, created_at ASC, id ASC FOR UPDATE",
    "purchase", "suppliers", "supplier_opening"};

void insert_piece(db::Tx& tx, const std::string& netting_id, std::string_view ref_type, const std::string& order_id,
                  double amount) {
  tx.exec("INSERT INTO netting_allocations (id, netting_id, ref_type, order_id, amount) VALUES ($1, $2, $3, $4, $5)",
          {new_ulid(), netting_id, ref_type, order_id, amount});
}

// With 100 to net and orders open for 60 and 30, the loop takes 60, then 30, and the last 10 comes
// off the opening debt. With 70 it takes 60 and 10, and the opening debt is not touched.
void apply_side(db::Tx& tx, const Side& side, const std::string& netting_id, const std::string& party_id,
                double amount, std::int64_t now) {
  // Written as a negated test so that a NaN amount is turned away too.
  if (!(amount > kOpenAbove)) return;
  double left = amount;
  for (auto row : tx.exec(side.open_orders_sql, {party_id})) {
    if (left <= kOpenAbove) break;
    const auto order_id = row.str(0);
    const double take = std::min(left, row.f64(1));
    cash::settle_order_amount(tx, side.order_kind, order_id, take, now);
    insert_piece(tx, netting_id, side.order_ref, order_id, take);
    left -= take;
  }
  if (left > kOpenAbove) {
    // The minus lowers the unpaid opening debt; the row keeps the positive amount, which the undo
    // passes back unchanged. Its order_id column holds the party's id here.
    cash::move_opening_remaining(tx, side.party_table, party_id, -left);
    insert_piece(tx, netting_id, side.opening_ref, party_id, left);
  }
}

}  // namespace

void apply_netting_allocations(db::Tx& tx, const std::string& netting_id, const std::string& customer_id,
                               const std::string& supplier_id, double amount, std::int64_t now) {
  apply_side(tx, kCustomerSide, netting_id, customer_id, amount, now);
  apply_side(tx, kSupplierSide, netting_id, supplier_id, amount, now);
}

// Opening pieces match neither join, so their dates are null and sort after the orders of their
// own side.
void undo_netting_allocations(db::Tx& tx, const std::string& netting_id, std::int64_t now) {
  // In the order apply locks the orders (customer side first, oldest first), so that an undo
  // and a voucher settling the same orders queue instead of deadlocking.
  for (auto row : tx.exec("SELECT a.ref_type, a.order_id, a.amount FROM netting_allocations a "
                          "LEFT JOIN sale_orders so ON a.ref_type = 'sale' AND so.id = a.order_id "
                          "LEFT JOIN purchase_orders po ON a.ref_type = 'purchase' AND po.id = a.order_id "
                          "WHERE a.netting_id = $1 ORDER BY a.ref_type IN ('purchase', 'supplier_opening'), "
                          "COALESCE(so.order_date, po.order_date), COALESCE(so.created_at, po.created_at), a.order_id",
                          {netting_id})) {
    const auto ref_type = row.str(0);
    const auto target = row.str(1);
    const double amount = row.f64(2);
    if (ref_type == kCustomerSide.opening_ref)
      cash::move_opening_remaining(tx, kCustomerSide.party_table, target, amount);
    else if (ref_type == kSupplierSide.opening_ref)
      cash::move_opening_remaining(tx, kSupplierSide.party_table, target, amount);
    else if (ref_type == kSupplierSide.order_ref)
      cash::release_order_amount(tx, kSupplierSide.order_kind, target, amount, now);
    else
      cash::release_order_amount(tx, kCustomerSide.order_kind, target, amount, now);
  }
  // Deleted only after the loop has given every piece back; a repeated undo then finds no rows and
  // changes nothing.
  tx.exec("DELETE FROM netting_allocations WHERE netting_id = $1", {netting_id});
}

}  // namespace korvani::debt
