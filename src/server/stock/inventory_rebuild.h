// The rebuild of every stock balance from the whole stock ledger, streamed: the one pass that
// the cost-scope switch and the administrators' cost tools share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/stock/keys.h"
#include "server/stock/ledger.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::stock {

// Company averages of every product's closed months, in month order: the unlotted snapshot rows
// weighted by their positive quantities, else the largest snapshot average, else 0.
std::map<std::string, std::vector<CostAnchor>> all_company_anchors(db::Executor& ex);

struct RebuildDetail {
  StockKey key;
  double old_quantity = 0, new_quantity = 0;
  double old_avg_cost = 0, new_avg_cost = 0;
};
struct RebuildReport {
  std::int64_t keys_scanned = 0;
  std::int64_t rows_changed = 0;
  double total_abs_cost_diff = 0;
  std::int64_t orphans_removed = 0;
  std::vector<RebuildDetail> details;  // at most kRebuildDetailsShown, in key order
};
inline constexpr std::size_t kRebuildDetailsShown = 500;

// A balance counts as changed when its average moved by more than 0.005 or its quantity by more
// than 1e-6.
bool balance_moved(double old_quantity, double old_avg_cost, double new_quantity, double new_avg_cost);

// Rewrites every inventory row that has movements to a full replay of its ledger under the
// scope in force, and deletes the rows no movement has. The caller holds the whole ledger
// (lock_whole_ledger). Progress goes to the log under `log_label`. Failures are AppError.
RebuildReport recompute_inventory_from_movements(db::Tx& tx, std::string_view log_label = "Dựng lại tồn kho");

}  // namespace korvani::stock
