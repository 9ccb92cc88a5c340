// Purchase lines from request to stock: each line checked against its product, unit and lot,
// priced, and booked as its line row, its inventory position and its inbound movement. Order
// creation and the line edit share these steps; the edit knows which positions the order already
// had, where a product or warehouse deactivated since may stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/purchases/lines.h"
#include "server/purchases/records.h"
#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::purchases {

struct PreparedLine {
  const CreatePurchaseItemRequest* line = nullptr;
  std::string unit;  // the declared unit name the line is in
  std::string warehouse_id;
  std::optional<std::string> lot;  // normalised once: keys, row, stock and movement
  double base_quantity = 0;
  LineAmounts amounts;
  std::int32_t sort_order = 0;
  double unit_cost = 0;  // per line unit
  stock::StockKey key() const { return {line->product_id, warehouse_id, lot.value_or("")}; }
};

struct LineChecks {
  bool cost_includes_vat = false;
  bool specific_cost = false;  // costing method "specific": every line needs a lot
  // Creation: none, every product must be active. An edit: the (product, warehouse) pairs the
  // order had, on which an inactive product may stay.
  const stock::PairSet* known_pairs = nullptr;
};

// Units, whole base quantities, products, lots, amounts and unit costs of the lines, in request
// order; the first failing check refuses. Reads only.
std::vector<PreparedLine> prepare_purchase_lines(db::Executor& ex, const std::vector<CreatePurchaseItemRequest>& items,
                                                 const std::string& order_warehouse, const LineChecks& checks);

// Books one line into its position at moving-average cost: the line row, the inventory row and
// the inbound movement stamped `movement_time`. Lines of one position read the row the previous
// one wrote.
void book_purchase_line(db::Tx& tx, const PreparedLine& p, const std::string& order_id, std::int64_t movement_time);

}  // namespace korvani::purchases
