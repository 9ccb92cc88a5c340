// The guard of edits and deletes of write-offs, transfers and stocktakes: a snapshot of the
// touched positions before the change, and after it the refusal when the history or the
// current stock of a position came out worse than before.
#pragma once

#include <string_view>

#include "server/stock/guards.h"
#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::stock {

struct StockSnapshot {
  StockMap on_hand;         // SUM(quantity) of the position's inventory rows
  StockMap lowest_balance;  // lowest running balance of its ledger from zero (never above 0)
};

// lock_stock_keys over the distinct (product, warehouse) pairs of the keys.
void lock_stock_key_set(db::Tx& tx, const KeySet& keys);
StockSnapshot take_stock_snapshot(db::Executor& ex, const KeySet& keys);
// Passes at once when negative stock is allowed; else the history test (Blocked), then the
// current-stock test (BadRequest), the first failing key deciding.
void check_future_stock(db::Executor& ex, const StockSnapshot& snapshot, std::string_view action,
                        bool allow_negative_stock);

}  // namespace korvani::stock
