// The fate of a transaction whose COMMIT got no answer, told by the database server itself once
// it answers again. A write whose commit was sent is never answered "not saved, try again" on a
// guess: the server's record of the transaction says whether it took.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "server/db/pool.h"

namespace korvani::db {

// How long a request whose commit lost its connection waits for the database server to come
// back (its supervisor restarts it) before its answer says the outcome is unknown.
inline constexpr std::chrono::seconds kCommitJudgedWithin{30};

// What names a transaction to its server across a crash: its id (as pg_current_xact_id gives
// it) and when the server that gave the id started (pg_postmaster_start_time, as text).
struct CommitMark {
  std::string xid;
  std::string server_started;
};

// The mark of the transaction `tx` holds, read through it; nothing when it wrote nothing.
std::optional<CommitMark> commit_mark(Tx& tx);

// Asks the server, through `pool`, the fate of the transaction `mark` names: true when it
// committed, false when it was rolled back (a crash rolls back what had not committed),
// nothing when the server cannot tell or did not answer within `within`. While the server is
// away or still starting, it is asked again until `within` runs out; with no time at all it is
// asked once.
//
// A server that crashed gives again the ids whose first records never reached its disk: after
// a restart a committed id may be another transaction's. A transaction that committed before
// the crash is committed after it, and its id is never given again, so "rolled back" is sure
// either way, but "committed" is taken only from the server that gave the id.
std::optional<bool> transaction_committed(Pool& pool, const CommitMark& mark,
                                          std::chrono::milliseconds within = std::chrono::milliseconds{0});

// Builds a write's answer from the rows its own transaction holds, then commits it: once the
// COMMIT is sent nothing of the request needs another connection, and a commit whose
// connection was lost is judged by the server (see Tx::commit).
template <class F>
auto commit_with_answer(Tx& tx, F&& answer) -> decltype(answer(tx)) {
  auto out = answer(tx);
  tx.commit();
  return out;
}

}  // namespace korvani::db
