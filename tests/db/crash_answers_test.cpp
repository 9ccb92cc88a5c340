// The database server is killed again and again under writers that create sales and purchases:
// a create answered "try again" is never stored, and every stored create was answered as saved,
// or as not knowing whether it was. A user who follows "try again" books nothing twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "support/write_load.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvani::test {
namespace {

const bool registered = (use_live_server(), true);

constexpr std::string_view kRestartLine = "Embedded PostgreSQL restarted on port ";
constexpr std::string_view kTryAgain = "thử lại";
constexpr std::string_view kOutcomeUnknown = "Mất kết nối cơ sở dữ liệu đúng lúc đang lưu — chưa rõ";
constexpr int kKills = 20;
constexpr std::size_t kWriters = 30;

pid_t postmaster_of(const fs::path& data_dir) {
  auto text = read_file(data_dir / "pgdata" / "postmaster.pid");
  return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
}

std::size_t occurrences(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// A statement through a pool whose connections may have died with the server: each dead one
// fails once and is dropped, so a few tries reach a live connection.
db::Result query_after_restarts(db::Pool& pool, std::string_view sql, const db::Params& params) {
  for (int attempt = 0;; ++attempt) {
    try {
      return pool.query(sql, params);
    } catch (...) {
      if (attempt >= 50 || !Error::from_current().database_unavailable()) throw;
      std::this_thread::sleep_for(20ms);
    }
  }
}

TEST(CrashAnswers, NoCreateAnsweredTryAgainIsStoredAndEveryStoredOneWasAnsweredSaved) {
  auto& server = live();
  auto pool = server.pool();
  const auto shop = prepare_write_load(*pool, server.port(), owner().access_token, 3);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> saved{0};
  WriteLoadOptions options;
  options.clients = kWriters;
  options.duration = 30min;  // a bound only: the kills end the run
  options.creates_only = true;
  options.stop = &stop;
  // As a 503's Retry-After asks. Writers that came back every 20 ms sent the server about 140
  // calls a second while its database was down, and on two busy cores that stretched each
  // restart until twenty of them outlasted the program's 30 minutes.
  options.rest_after_unavailable = 1s;
  options.on_answer = [&](const WriteLoadCall& call) {
    if (call.status == 200) ++saved;
  };
  WriteLoadRun run;
  std::thread load([&] { run = run_write_load(server.port(), shop, options); });
  // The writers are writing: a round of creates saved since `from`.
  auto wait_for_writes = [&](std::size_t from) {
    while (saved.load() < from + kWriters) std::this_thread::sleep_for(5ms);
  };

  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    wait_for_writes(saved.load());
    // Crash recovery syncs every file of the data folder: written out beforehand, that is quick.
    query_after_restarts(*pool, "CHECKPOINT", {});
    const auto restarts = occurrences(server.process().log(), kRestartLine);
    ASSERT_EQ(::kill(postmaster_of(server.data_dir()), SIGKILL), 0);
    while (occurrences(server.process().log(), kRestartLine) == restarts) std::this_thread::sleep_for(20ms);
  }
  wait_for_writes(saved.load());
  stop = true;
  load.join();

  std::vector<std::string> markers;
  for (const auto& call : run.calls)
    if (!call.marker.empty()) markers.push_back(call.marker);
  std::set<std::string> stored;
  for (auto row : query_after_restarts(*pool,
                                       "SELECT note FROM sale_orders WHERE note = ANY($1) UNION ALL "
                                       "SELECT note FROM purchase_orders WHERE note = ANY($1)",
                                       {markers}))
    stored.insert(row.str(0));

  std::size_t try_again = 0, unknown = 0, unanswered = 0, acknowledged = 0;
  for (const auto& call : run.calls) {
    if (call.marker.empty()) continue;
    const bool is_stored = stored.contains(call.marker);
    const bool told_try_again = call.status != 200 && call.body.find(kTryAgain) != std::string::npos;
    const bool told_unknown = call.status == 503 && call.body.find(kOutcomeUnknown) != std::string::npos;
    try_again += told_try_again;
    unknown += told_unknown;
    unanswered += call.status == 0;
    acknowledged += call.status == 200;
    EXPECT_FALSE(told_try_again && is_stored)
        << call.method << " " << call.path << " was answered " << call.status << " " << call.body
        << " and is stored (" << call.marker << ")";
    EXPECT_TRUE(!is_stored || call.status == 200 || told_unknown)
        << call.method << " " << call.path << " is stored (" << call.marker << ") but was answered " << call.status
        << " " << call.body;
    if (call.status == 200) {
      EXPECT_TRUE(is_stored) << call.path << " answered as saved is not stored: " << call.marker;
    }
  }
  std::printf("%d kills: %zu creates, %zu saved, %zu answered try again, %zu outcome unknown, %zu unanswered\n",
              kKills, markers.size(), acknowledged, try_again, unknown, unanswered);
  EXPECT_GT(try_again + unknown + unanswered, 0u) << "no create met a crash";
}

}  // namespace
}  // namespace korvani::test
