// Guards that refuse a change leaving later outflows without the stock they already took.
#pragma once

#include "server/master/lookups.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
}

namespace korvani::stock {

using StockMap = std::map<StockKey, double>;

// One movement of a key, signed by its stored movement_type.
struct LedgerEntry {
  double delta = 0;
  std::int64_t time = 0;
  std::string ref_type;
  std::string ref_id;
};

struct NegativePoints {
  std::vector<std::pair<std::size_t, double>> points;  // (entry index, shortfall)
  std::size_t first_crossing = 0;
  double deficit = 0;
};

std::vector<LedgerEntry> load_stock_ledger(db::Executor& ex, const StockKey& key);
// The stock of one position now: the sum of its inventory rows.
double position_on_hand(db::Executor& ex, const StockKey& key);
std::optional<NegativePoints> find_negative_points(std::span<const double> deltas, double start);

// Master-data names as the refusals show them come from the master-data lookups.
using master::ProductLabel;
using master::product_code_name_unit;
using master::warehouse_name_or_deleted;

// After the change: Blocked when some key's ledger now falls below its start (or below zero).
void check_negative_after_edit(db::Executor& ex, std::string_view action, const StockMap& starts);

struct InboundRemovalCheck {
  StockMap on_hand;
  StockMap minimum;
};
// Before the change: the on-hand quantity and the ledger minimum of every removed key.
InboundRemovalCheck check_stock_after_inbound_removal(db::Executor& ex, const StockMap& removals);
// After the change: the replay check, then BadRequest when on-hand stock fell below zero.
void removed_inbound_refusal(db::Executor& ex, std::string_view action, const StockMap& on_hand_before,
                             const StockMap& removals);

}  // namespace korvani::stock
