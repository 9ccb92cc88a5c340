// Forty writers at once over a few shared stock positions, through real HTTP against the real
// database: sales, purchases, their edits and deletes, transfers, write-offs, receipts and
// payments, 25 saves each. No request stalls behind another's transaction (none takes longer
// than a write may wait for its turn), none fails as a server error or as a deadlock, every
// answered write left its audit row, and every position equals a replay of its ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "api/stock_support.h"
#include "server/http_server.h"
#include "support/write_load.h"

namespace korvani::test::concurrent_writers_test {
namespace {

KORVANI_LIVE_SERVER();

using namespace std::chrono_literals;
using Key = std::tuple<std::string, std::string, int>;  // method, path, status

// The audit layer's own rows (they carry the client's address; rows that handlers add do not).
std::map<Key, long> audit_rows() {
  std::map<Key, long> out;
  for (auto row : pool().query("SELECT method, path, status, COUNT(*) FROM audit_logs WHERE ip IS NOT NULL GROUP BY 1, 2, 3"))
    out[{row.str(0), row.str(1), static_cast<int>(row.i64(2))}] = row.i64(3);
  return out;
}

TEST(ConcurrentWriters, FortyWritersOverSharedPositionsStayQuickLeaveEveryAuditRowAndKeepStockExact) {
  const auto shop = prepare_write_load(pool(), live().port(), token(), 3);
  const auto before = audit_rows();

  WriteLoadOptions options;
  options.clients = 40;
  // A busy counter's pace (a second and a half between one person's saves, longer after a slow
  // answer), not a tight loop: the writers then queue on the shared positions' locks without
  // saturating a loaded machine, and the run stays affordable in CI. The benchmark drives the same load without pause. The load is
  // so many saves each, however long a machine takes for them (about 40 s on a quiet one): a
  // loaded one made only 8 a writer in a fixed minute. The duration is only a net.
  options.think = 1500ms;
  options.max_calls_per_client = 25;
  options.duration = 900s;
  const auto run = run_write_load(live().port(), shop, options);
  ASSERT_GT(run.calls.size(), 400u);
  const auto summary = summarize(run);
  std::printf("%zu answers in %.1f s: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", summary.calls, run.seconds,
              summary.p50_ms, summary.p99_ms, summary.max_ms);

  // A write waits at most 30 s for its turn (then it is answered 503 busy, which counts as a
  // fault below): one answered 200 after longer than that stalled in its own transaction, behind
  // another's. Writes here take tens of milliseconds; two busy cores queued some for 15 s, all
  // of it their turn's wait, which the server bounds.
  const double slow_ms = std::chrono::duration<double, std::milli>(kWriteQueueWait).count();
  std::map<Key, long> answered;
  std::size_t saved = 0, slow = 0, failed = 0, deadlocked = 0;
  std::string examples;  // the first few faults, not thousands of lines
  for (const auto& c : run.calls) {
    const bool fault = c.status == 0 || c.status >= 500;
    if (fault) ++failed;
    // The answer of a transaction that PostgreSQL ended to break a lock cycle.
    if (c.status == 409 && c.body.find("Có thao tác khác đang lưu cùng lúc") != std::string::npos) ++deadlocked;
    if (c.ms >= slow_ms) ++slow;
    if ((fault || c.ms >= slow_ms) && failed + slow <= 10)
      examples += c.method + " " + c.path + " → " + std::to_string(c.status) + " in " + std::to_string(c.ms) +
                  " ms: " + c.body + "\n";
    if (c.status >= 200 && c.status <= 299) {
      ++answered[{c.method, c.path, c.status}];
      ++saved;
    }
  }
  EXPECT_EQ(failed, 0u) << "calls without an answer or answered 5xx:\n" << examples;
  EXPECT_EQ(slow, 0u) << "calls slower than " << slow_ms << " ms:\n" << examples;
  EXPECT_EQ(deadlocked, 0u) << "calls answered as a deadlock";
  // Most of the writes went through; refusals (stock short, edit races) are the rest.
  EXPECT_GT(saved, run.calls.size() / 2);

  // Every answered write has its one row, written before its answer went out.
  const auto after = audit_rows();
  long missing = 0;
  for (const auto& [key, n] : answered) {
    const auto was = before.contains(key) ? before.at(key) : 0;
    const auto now = after.contains(key) ? after.at(key) : 0;
    EXPECT_EQ(now - was, n) << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
    if (now - was < n) missing += n - (now - was);
  }
  EXPECT_EQ(missing, 0);

  for (const auto& p : shop.products)
    for (const auto& w : shop.warehouses) expect_replayed(p, w);
}


// A hundred writers without pause on eight positions, and one person at the window who only
// reads. Reads take no lock: they never wait for a worker behind the writers, whose answers
// take as long as the queue on the shared rows is. Were reads queued with the writes, each
// would take about as long as a write does; the bound is a quarter of that (the writes' own
// median, on whatever machine runs this).
TEST(ConcurrentWriters, ALoneReaderIsNotQueuedBehindAHundredWriters) {
  const auto shop = prepare_write_load(pool(), live().port(), token(), 4);
  WriteLoadOptions options;
  options.clients = 100;
  // Six seconds at least, and until the reader has read a few times each.
  options.duration = 6s;
  options.lone_reader_pause = 20ms;
  options.lone_reader_calls = 10;
  const auto run = run_write_load(live().port(), shop, options);
  const auto writes = summarize(run);
  const auto health = summarize(run.reader_calls, run.seconds, "/api/health");
  const auto detail = summarize(run.reader_calls, run.seconds, "/api/sales/");
  std::printf("writes p50 %.0f ms (%zu); health p50 %.1f ms, p99 %.1f ms (%zu); sale detail p50 %.1f ms, p99 %.1f ms\n",
              writes.p50_ms, writes.calls, health.p50_ms, health.p99_ms, health.calls, detail.p50_ms, detail.p99_ms);
  for (const auto& c : run.reader_calls) EXPECT_EQ(c.status, 200) << c.path << ": " << c.body;
  ASSERT_GE(health.calls, 2u);
  ASSERT_GE(detail.calls, 2u);
  const double bound = std::max(writes.p50_ms / 4, 50.0);
  EXPECT_LT(health.p50_ms, bound) << "the health check waited behind the writers";
  EXPECT_LT(detail.p50_ms, bound) << "a sale's detail waited behind the writers";
}

}  // namespace
}  // namespace korvani::test::concurrent_writers_test
