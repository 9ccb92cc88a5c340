// The whole stock ledger read at once, in replay order, and the rebuild of every stock balance
// from it: the one pass that the cost-scope switch and the administrators' cost tools share.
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

// One movement of the ledger with its business date and effective direction.
struct WholeLedgerMove {
  std::string id;
  std::string product_id;
  std::string warehouse_id;
  std::string lot;  // "" for no lot
  std::string ref_type;
  std::string ref_id;
  std::int64_t date = 0;
  std::int64_t created_at = 0;
  double quantity = 0;  // signed: negated on reverse rows
  double unit_cost = 0;
  bool written_in = false;  // the stored movement_type is "in"
  bool reversal = false;
  bool inbound = false;  // the effective direction is "in"
  bool repaired = false;  // stored beyond the ledger's bounds: quantity and cost are as replayed (sound_movement)
};

// Every movement in replay order: business date, document, plain before reverse rows, stored
// "out" before "in", creation time, id (texts in byte order).
std::vector<WholeLedgerMove> read_whole_ledger(db::Executor& ex);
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
// The same over the ledger the caller read under that lock (read_whole_ledger), with the unit
// costs it has since rewritten, so a tool that just read the ledger need not read it again.
RebuildReport recompute_inventory_from_ledger(db::Tx& tx, std::vector<WholeLedgerMove> moves, std::string_view log_label);

}  // namespace korvani::stock
