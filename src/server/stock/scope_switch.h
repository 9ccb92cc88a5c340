// A change of the costing scope: the stored scope and every stock balance rebuilt under it,
// together or not at all.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvani::db {
class Pool;
class Tx;
}  // namespace korvani::db

namespace korvani::stock {

// Rebuilds every position that has movements under the scope now stored, logging its progress.
// The caller holds the whole ledger (lock_whole_ledger). The first failure ends it (AppError).
void resync_inventory(db::Tx& tx);

// Takes the whole ledger for the rest of `tx`, then, when `text` names another scope than the one
// in force, stores `text` as `cost_scope` and rebuilds every balance. True when it rebuilt; a
// failure throws AppError and the caller's transaction must be rolled back.
bool switch_cost_scope(db::Tx& tx, std::string_view text, std::int64_t now);
// The same in a transaction of its own, committed when it returns.
bool switch_cost_scope(db::Pool& pool, std::string_view text, std::int64_t now);

}  // namespace korvani::stock
