// The fate of a transaction whose COMMIT got no answer, told by the database server itself once
// it answers again. A write whose commit was sent is never answered "not saved, try again" on a
// guess: the server's record of the transaction says whether it took.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace korvani::db {

class Pool;
class Tx;

// How long a request whose commit lost its connection waits for the database server to come
// back (its supervisor restarts it) before its answer says the outcome is unknown.
inline constexpr std::chrono::seconds kCommitJudgedWithin{30};

// Asks the server, through `pool`, the fate of transaction `xid` (as pg_current_xact_id gives
// it): true when it committed, false when it was rolled back (a crash rolls back what had not
// committed), nothing when the server cannot tell or did not answer within `within`. While the
// server is away or still starting, it is asked again until `within` runs out; with no time
// at all it is asked once.
std::optional<bool> transaction_committed(Pool& pool, const std::string& xid,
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
