/*
 * Takes a transaction's id and its server's start time while the transaction is open, and later
 * polls the server with both, through the pool, until it reports an outcome or time runs out.
 */
#include "server/db/commit_outcome.h"

#include <thread>

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::db {
namespace {

constexpr std::chrono::milliseconds kAskAgainAfter{100};

}  // namespace

std::optional<CommitMark> commit_mark(Tx& tx) {
  const auto rows = tx.exec("SELECT pg_catalog.pg_current_xact_id_if_assigned()::text, "
                            "pg_catalog.pg_postmaster_start_time()::text");
  auto xid = rows[0].opt_str(0);
  // The id is given at the first write, so a transaction that only read has NULL here, and asking
  // does not assign one.
  if (!xid) return std::nullopt;
  return CommitMark{*xid, rows[0].str(1)};
}

std::optional<bool> transaction_committed(Pool& pool, const CommitMark& mark, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    try {
      auto rows = pool.query("SELECT pg_catalog.pg_xact_status($1::xid8), pg_catalog.pg_postmaster_start_time()::text",
                             {mark.xid});
      if (rows.empty() || rows[0].is_null(0)) return std::nullopt;
      const auto status = rows[0].str(0);
      if (status == "committed") {
        if (rows[0].str(1) == mark.server_started) return true;
        return std::nullopt;  // a restarted server's: perhaps the id given again
      }
      if (status == "aborted") return false;
      // "in progress": the transaction's own backend of a killed server is still finishing.
    } catch (...) {
      const auto e = Error::from_current();
      if (!e.database_unavailable() && !e.outcome_unknown() && !e.pool_timed_out()) return std::nullopt;
    }
    // Tested only between tries, so the call can overrun the deadline by one pause and one query.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kAskAgainAfter);
  }
}

}  // namespace korvani::db
