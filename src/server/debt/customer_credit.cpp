/*
 * Turns a customer's surplus money into payments on open sale orders, and undoes those payments
 * for one order. Applying derives the credit from the open remainders less the current debt, then
 * spends it in two passes that share one cursor over the open orders: free receipt lines first,
 * then allocations on overpaid orders. Each payment changes the order, an allocation row and the
 * customer's opening_remaining by the same amount inside the caller's transaction, so these writes
 * belong together. Taking credit back relies on the auto_credit mark and the line id that applying
 * stores.
 */
#include "server/debt/customer_credit.h"

#include <algorithm>
#include <string>
#include <vector>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
#include "server/ids.h"

namespace korvani::debt {
namespace {

constexpr double kTolerance = 0.01;       // an order is open, and credit is worth moving, above this
constexpr double kEmptyAllocation = 0.001;  // an allocation at or below this is gone

struct OpenOrder {
  std::string id;
  // Lowered by hand after each payment, because the rows are not read again once loaded.
  double remaining = 0;
};

// The open orders in the order credit pays them, with a cursor past those already settled.
class OpenOrders {
 public:
  explicit OpenOrders(std::vector<OpenOrder> orders) : orders_(std::move(orders)) {}
  // The next order still open, or null when none is left.
  OpenOrder* current() {
    while (next_ < orders_.size() && orders_[next_].remaining <= kTolerance) ++next_;
    // Points into orders_, which never grows after construction, so the pointer stays valid as
    // long as this object lives.
    return next_ < orders_.size() ? &orders_[next_] : nullptr;
  }
  // Sums settled orders too, so it gives the full open amount only when read before the first
  // payment.
  double total() const {
    double sum = 0;
    for (const auto& o : orders_) sum += o.remaining;
    return sum;
  }

 private:
  std::vector<OpenOrder> orders_;
  std::size_t next_ = 0;
};

void pay_order(db::Tx& tx, const std::string& order_id, double amount, std::int64_t now) {
  // Every expression sees the row as it was before the update, so remaining - $1 in the CASE is
  // the new remainder. With paid 30 and remaining 70, an amount of 70 gives 100, 0 and 'paid'; an
  // amount of 20 gives 50, 50 and 'partial'. The 0.01 matches kTolerance, so what the cursor
  // passes as settled is also stored as paid.
  tx.exec("UPDATE sale_orders SET paid = paid + $1, remaining = GREATEST(0, remaining - $1), status = CASE WHEN "
          "(remaining - $1) <= 0.01 THEN 'paid' WHEN (paid + $1) > 0 THEN 'partial' ELSE 'pending' END, updated_at = "
          "$2 WHERE id = $3",
          {amount, now, order_id});
}

void insert_allocation(db::Tx& tx, const std::string& receipt_id, const std::string& order_id, double amount,
                       bool auto_credit, const std::optional<std::string>& line_id) {
  // The line id ties the money to its receipt line: the search for free money subtracts
  // allocations by line_id, and would offer the same money again without it.
  tx.exec("INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount, auto_credit, line_id) VALUES ($1, "
          "$2, $3, $4, $5, $6)",
          {new_ulid(), receipt_id, order_id, amount, auto_credit, line_id});
}

// A positive amount goes with applying credit, a negative one with taking it back.
void move_opening(db::Tx& tx, std::string_view customer_id, double amount) {
  tx.exec("UPDATE customers SET opening_remaining = opening_remaining + $1 WHERE id = $2", {amount, customer_id});
}

}  // namespace

double apply_customer_credit(db::Tx& tx, std::string_view customer_id, std::int64_t now) {
  if (!db::get_config_flag_nonblank(tx, "auto_apply_customer_credit", true)) return 0;
  // Locked first: what is read next stays true until the caller commits.
  std::vector<OpenOrder> rows;
  // The id as last sort key settles ties on both dates, so the same orders are paid in the same
  // sequence each time.
  for (auto row : tx.exec("SELECT id, remaining::float8 FROM sale_orders WHERE customer_id = $1 AND remaining > 0.01 "
                          "ORDER BY order_date ASC, created_at ASC, id ASC FOR UPDATE",
                          {customer_id}))
    rows.push_back({row.str(0), row.f64(1)});
  if (rows.empty()) return 0;
  const double debt = customer_current_debt(tx, customer_id);
  OpenOrders orders(std::move(rows));
  // Open remainders of 100 against a debt of 60 mean 40 of credit. A negative debt counts as zero,
  // so the credit never exceeds what the open orders can take.
  double credit = orders.total() - std::max(debt, 0.0);
  if (credit <= kTolerance) return 0;
  double applied = 0;

  // Free receipt money: lines that name no order and still hold money no allocation took.
  auto lines = tx.exec(
      "SELECT r.id, l.id, (l.amount - COALESCE((SELECT SUM(a.amount) FROM receipt_allocations a WHERE a.line_id = "
      "l.id), 0))::float8 AS free FROM receipts r JOIN receipt_lines l ON l.voucher_id = r.id WHERE r.receipt_type = "
      "'customer' AND r.entity_id = $1 AND l.sale_order_id IS NULL AND COALESCE(r.is_opening_balance, FALSE) = FALSE "
      "AND l.affects_debt AND r.refund_deposit_id IS NULL AND COALESCE(r.description, '') NOT ILIKE '%#TANGNO%' AND "
      "COALESCE(r.description, '') NOT ILIKE '%#GIAMNO%' ORDER BY r.receipt_date ASC, r.created_at ASC, l.line_no ASC",
      {customer_id});
  for (auto row : lines) {
    if (credit <= kTolerance || !orders.current()) break;
    const auto receipt_id = row.str(0);
    const auto line_id = row.str(1);
    double free = row.opt_f64(2).value_or(0);
    while (free > kTolerance && credit > kTolerance) {
      auto* order = orders.current();
      if (!order) break;
      // With 50 free, 30 remaining on the order and 40 of credit, 30 is paid; 20 free and 10
      // credit are left, so the next order gets at most 10.
      const double amount = std::min({free, order->remaining, credit});
      pay_order(tx, order->id, amount, now);
      insert_allocation(tx, receipt_id, order->id, amount, true, line_id);
      move_opening(tx, customer_id, amount);
      free -= amount;
      credit -= amount;
      // Without this the cursor would stay on an order that is already paid.
      order->remaining -= amount;
      applied += amount;
    }
  }

  // Money on orders paid beyond their total, newest allocation first.
  if (credit <= kTolerance || !orders.current()) return applied;
  auto overpaid = tx.exec("SELECT id, (paid - total)::float8 AS excess FROM sale_orders WHERE customer_id = $1 AND "
                          "paid - total > 0.01 ORDER BY order_date ASC, created_at ASC",
                          {customer_id});
  for (auto x : overpaid) {
    const auto from_id = x.str(0);
    double excess = x.f64(1);
    auto allocations = tx.exec("SELECT id, receipt_id, line_id, amount::float8 FROM receipt_allocations WHERE "
                               "sale_order_id = $1 AND amount > 0.01 ORDER BY id DESC",
                               {from_id});
    bool stop = false;
    for (auto a : allocations) {
      const auto allocation_id = a.str(0);
      const auto receipt_id = a.str(1);
      const auto line_id = a.opt_str(2);
      // Only the surplus may leave the order. With an excess of 20 and allocations of 15 and 50,
      // the first gives 15 and the second 5.
      double take = std::min(a.f64(3), excess);
      while (take > kTolerance && credit > kTolerance) {
        auto* order = orders.current();
        if (!order) break;
        const double amount = std::min({take, order->remaining, credit});
        tx.exec("UPDATE receipt_allocations SET amount = amount - $1 WHERE id = $2", {amount, allocation_id});
        // The remainder is recomputed from total, not raised by the amount: an order of 100 paid
        // 120 that gives up 20 still owes 0.
        tx.exec("UPDATE sale_orders SET paid = paid - $1, remaining = GREATEST(0, total - (paid - $1)), updated_at = "
                "$2 WHERE id = $3",
                {amount, now, from_id});
        pay_order(tx, order->id, amount, now);
        // The new row keeps the old receipt and line, which is how the money's home order is found
        // when it is taken back.
        insert_allocation(tx, receipt_id, order->id, amount, true, line_id);
        move_opening(tx, customer_id, amount);
        take -= amount;
        excess -= amount;
        credit -= amount;
        order->remaining -= amount;
        applied += amount;
      }
      // Clears a row the loop has emptied; one that gave up only part of its money stays with the
      // rest.
      tx.exec("DELETE FROM receipt_allocations WHERE id = $1 AND amount <= $2", {allocation_id, kEmptyAllocation});
      if (credit <= kTolerance || !orders.current()) {
        stop = true;
        break;
      }
      if (excess <= kTolerance) break;
    }
    if (stop) break;
  }
  return applied;
}

double rehome_auto_credit_allocations(db::Tx& tx, std::string_view sale_order_id, std::int64_t now) {
  // The left join keeps allocations without a receipt line; their home is NULL and they are not
  // moved to another order.
  auto rows = tx.exec(
      "SELECT ra.id, ra.amount::float8, so.customer_id, ra.receipt_id, ra.line_id, l.sale_order_id AS home FROM "
      "receipt_allocations ra JOIN receipts r ON r.id = ra.receipt_id JOIN sale_orders so ON so.id = ra.sale_order_id "
      "LEFT JOIN receipt_lines l ON l.id = ra.line_id WHERE ra.sale_order_id = $1 AND ra.auto_credit = TRUE ORDER BY "
      "ra.id",
      {sale_order_id});
  double removed = 0;
  for (auto row : rows) {
    const double amount = row.f64(1);
    const auto customer_id = row.opt_str(2);
    const auto home = row.opt_str(5);
    tx.exec("DELETE FROM receipt_allocations WHERE id = $1", {row.str(0)});
    // Both figures are clamped between 0 and total. A fully paid order of 100 losing 40 ends at
    // paid 60, remaining 40, 'partial'.
    tx.exec("UPDATE sale_orders SET paid = GREATEST(0, paid - $1), remaining = LEAST(total, remaining + $1), status = "
            "CASE WHEN (paid - $1) <= 0.01 THEN 'pending' ELSE 'partial' END, updated_at = $2 WHERE id = $3",
            {amount, now, sale_order_id});
    // Reverses the raise made when the credit was applied, also for money that returns to another
    // order below.
    if (customer_id) move_opening(tx, *customer_id, -amount);
    if (home && *home != sale_order_id) {
      auto moved = tx.exec("UPDATE sale_orders SET paid = paid + $1, remaining = GREATEST(0, total - (paid + $1)), "
                           "status = CASE WHEN total - (paid + $1) <= 0.01 THEN 'paid' ELSE 'partial' END, updated_at "
                           "= $2 WHERE id = $3",
                           {amount, now, *home});
      // No row updated means the home order is gone, so no allocation is written for it. The false
      // mark makes this an ordinary allocation, which a later call for the home order leaves
      // alone.
      if (moved.affected_rows() > 0) insert_allocation(tx, row.str(3), *home, amount, false, row.opt_str(4));
    }
    removed += amount;
  }
  return removed;
}

std::optional<bool> voucher_fee_is_expense(db::Tx& tx, std::string_view table, std::string_view voucher_id) noexcept {
  try {
    // The table name only picks one of two fixed statements and never enters the SQL text.
    const std::string sql = table == "receipts" ? "SELECT fee_affects_debt FROM receipts WHERE id = $1"
                                                : "SELECT fee_affects_debt FROM payments WHERE id = $1";
    // PostgreSQL refuses further statements in a transaction after an error; the savepoint
    // confines a failed read so the caller can go on.
    return tx.savepoint([&]() -> std::optional<bool> {
      auto rows = tx.exec(sql, {voucher_id});
      if (rows.empty()) return std::nullopt;
      auto stored = rows[0].opt_bool(0);
      if (!stored) return std::nullopt;
      return !*stored;
    });
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the process.
    return std::nullopt;
  }
}

}  // namespace korvani::debt
