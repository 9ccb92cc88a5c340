/*
 * Lets an order draw on what the customer has deposited, in two separate ways. Held prices cut a
 * line into pieces purely in memory, with the slots vector carrying what is left from one line to
 * the next. Deposit money is then applied in the database: the open deposits are locked, a plan
 * shares the line totals among them, and the plan is written to the deposits, the application rows
 * and the order. The order row has to exist by then, because the last step updates it.
 */
#include "server/sales/deposit_use.h"

#include <algorithm>
#include <cmath>

#include "server/db/deposit_data.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::sales {
namespace {

using deposits::kDepositMoneyEps;
using deposits::kHeldQuantityEps;

}  // namespace

std::vector<SaleLinePiece> split_line_by_deposit(db::Executor& ex, std::vector<deposits::DepositPriceSlot>& slots,
                                                 std::string_view product_id, double line_factor, double quantity,
                                                 double unit_price) {
  // The fallback when no slot applies: one piece at the line's own price that draws nothing.
  const std::vector<SaleLinePiece> whole{{std::nullopt, quantity, unit_price, 0}};
  const bool covered = std::any_of(slots.begin(), slots.end(), [&](const auto& s) {
    return s.product_id == product_id && s.remaining_base_qty > kHeldQuantityEps;
  });
  if (!covered || !(quantity > 0) || !(line_factor > 0)) return whole;
  // Counted in base units, since slots and line may use different units: 3 line units of factor 12
  // need 36.
  double need = line_factor * quantity;
  std::vector<SaleLinePiece> pieces;
  for (auto& slot : slots) {
    if (need <= kHeldQuantityEps) break;
    if (slot.product_id != product_id || slot.remaining_base_qty <= kHeldQuantityEps) continue;
    double item_factor = 1;
    if (slot.unit) {
      auto f = db::unit_factor_to_base(ex, slot.product_id, *slot.unit);
      // A slot whose unit has no factor is passed over with its quantity untouched.
      if (!f) continue;
      item_factor = *f;
    } else if (std::fabs(line_factor - 1) >= 1e-12) {
      continue;  // an item without a unit holds its price for the base unit only
    }
    // Goes through the base unit: a slot priced 120 for a unit of factor 12 is 10 per base unit,
    // so a line unit of factor 6 costs 60.
    const double price = slot.unit_price / item_factor * line_factor;
    const double take = std::min(slot.remaining_base_qty, need);
    slot.remaining_base_qty -= take;
    need -= take;
    pieces.push_back({slot.deposit_item_id, take / line_factor, price, take});
  }
  if (pieces.empty()) return whole;
  if (need > kHeldQuantityEps) pieces.push_back({std::nullopt, need / line_factor, unit_price, 0});
  // Dividing by the factor can leave rounding errors, so the last piece is set to whatever the
  // others leave. It also absorbs a shortfall too small for a piece of its own. A quantity of 5
  // whose first piece is 2 ends with exactly 3.
  if (pieces.size() == 1) {
    pieces[0].quantity = quantity;
  } else {
    double others = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) others += pieces[i].quantity;
    pieces.back().quantity = quantity - others;
  }
  return pieces;
}

// The row locks last until the transaction ends, so the remaining amounts read here still hold
// when apply_open_deposits writes them back. The id as last sort key makes the order, and so who
// pays first, repeatable.
std::vector<OpenDeposit> pick_open_deposits(db::Tx& tx, std::string_view customer_id) {
  std::vector<OpenDeposit> out;
  for (auto row : tx.exec("SELECT id, remaining FROM deposits WHERE entity_id = $1 AND direction = 'received' AND "
                          "status = 'active' AND remaining > 0.01 ORDER BY deposit_date, created_at, id FOR UPDATE",
                          {customer_id}))
    out.push_back({row.str(0), row.f64(1), {}});
  // A deposit without items keeps an empty product set and so pays for nothing.
  for (auto& d : out)
    for (auto row : tx.exec("SELECT DISTINCT product_id FROM deposit_items WHERE deposit_id = $1", {d.id}))
      d.products.insert(row.str(0));
  return out;
}

// Each line's value is spent once across the deposits. Take lines A 100 and B 50: a first deposit
// of 120 covering A can use 100, and a second of 80 covering A and B finds A used up and can use
// 50.
std::vector<DepositUse> plan_deposit_usage(const std::vector<OpenDeposit>& deposits,
                                           const std::vector<std::pair<std::string, double>>& lines) {
  std::vector<double> left;
  // A negative line total counts as 0, so it cannot enlarge what a deposit may pay.
  for (const auto& line : lines) left.push_back(std::max(line.second, 0.0));
  std::vector<DepositUse> plan;
  for (const auto& d : deposits) {
    double capacity = d.remaining, usable = 0;
    for (std::size_t i = 0; i < lines.size() && capacity > kDepositMoneyEps; ++i) {
      if (!d.products.contains(lines[i].first) || !(left[i] > 0)) continue;
      const double give = std::min(left[i], capacity);
      left[i] -= give;
      capacity -= give;
      usable += give;
    }
    if (usable > kDepositMoneyEps) plan.push_back({d.id, d.remaining, usable});
  }
  return plan;
}

double apply_open_deposits(db::Tx& tx, std::string_view customer_id, std::string_view order_id, double total,
                           const std::vector<std::pair<std::string, double>>& lines, std::int64_t now) {
  const auto plan = plan_deposit_usage(pick_open_deposits(tx, customer_id), lines);
  double to_cover = total, applied = 0;
  std::optional<std::string> last;
  for (const auto& use : plan) {
    if (to_cover <= kDepositMoneyEps) break;
    // The order's total can be lower than the sum of its lines, so what is still to cover caps the
    // payment as well.
    const double take = std::min({use.remaining, to_cover, use.usable});
    if (take <= kDepositMoneyEps) continue;
    const double left = use.remaining - take;
    tx.exec("UPDATE deposits SET used_amount = used_amount + $1, remaining = $2, status = $3 WHERE id = $4",
            {take, left, left <= kDepositMoneyEps ? "completed" : "active", use.deposit_id});
    tx.exec("INSERT INTO sale_deposit_apps (id, sale_order_id, deposit_id, amount) VALUES ($1, $2, $3, $4)",
            {new_ulid(), order_id, use.deposit_id, take});
    applied += take;
    to_cover -= take;
    last = use.deposit_id;
  }
  // The order row names just the last deposit used, while sale_deposit_apps holds the split that
  // deletion gives back. SQL reads the old values on the right-hand side, so the CASE tests the
  // same amount that remaining is set to.
  if (applied > kDepositMoneyEps)
    tx.exec("UPDATE sale_orders SET deposit_id = $1, deposit_applied = $2, paid = paid + $2, remaining = remaining - "
            "$2, status = CASE WHEN (remaining - $2) <= 0.01 THEN 'paid' ELSE status END, updated_at = $3 WHERE id = $4",
            {last, applied, now, order_id});
  return applied > kDepositMoneyEps ? applied : 0.0;
}

}  // namespace korvani::sales
