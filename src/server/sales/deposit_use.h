// How a sale order uses the customer's open deposits: the held prices cut its lines into pieces
// (the covered quantity at the deposit's price), and the deposits' money pays the order, oldest
// deposit first, each paying at most the value of the lines whose products it covers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/deposits/price_slots.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::sales {

struct SaleLinePiece {
  std::optional<std::string> deposit_item_id;
  double quantity = 0;          // in the line's unit
  double unit_price = 0;        // per line unit
  double deposit_base_qty = 0;  // drawn from the deposit item, base units
};

// The line cut by the held slots of its product, in slot order; the slots lose what the line
// takes, so later lines get only what earlier ones left. `line_factor` is base units per line
// unit. Quantities of the pieces add up exactly to the line's.
std::vector<SaleLinePiece> split_line_by_deposit(db::Executor& ex, std::vector<deposits::DepositPriceSlot>& slots,
                                                 std::string_view product_id, double line_factor, double quantity,
                                                 double unit_price);

struct OpenDeposit {
  std::string id;
  double remaining = 0;
  std::set<std::string> products;
};
// The customer's received, active deposits with money left, oldest first, locked for update.
std::vector<OpenDeposit> pick_open_deposits(db::Tx& tx, std::string_view customer_id);

struct DepositUse {
  std::string deposit_id;
  double remaining = 0;
  double usable = 0;
};
// What each deposit may pay of the lines (product, line total) of its products, in order.
std::vector<DepositUse> plan_deposit_usage(const std::vector<OpenDeposit>& deposits,
                                           const std::vector<std::pair<std::string, double>>& lines);

// Applies the plan to the order up to its total: the deposits, the application rows and the
// order's paid amount. Gives the money applied.
double apply_open_deposits(db::Tx& tx, std::string_view customer_id, std::string_view order_id, double total,
                           const std::vector<std::pair<std::string, double>>& lines, std::int64_t now);

}  // namespace korvani::sales
