// The database server dies under the running program: the supervisor brings it back, the
// API answers 503 in the gap and never hangs or fails with 500, and nothing acknowledged is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "api/api_support.h"
#include "server/db/pool.h"
#include "server/db/supervisor.h"
#include "server/logging.h"
#include "support/pattern.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace korvani::test {
namespace {

// Its log, piped to a file, keeps the colour codes (NO_COLOR empty counts as unset): the lines
// below are read through them.
const bool registered = (use_live_server({{"NO_COLOR", ""}}), true);

constexpr std::string_view kLossLine = "exited while the program was running — restarting it";
constexpr std::string_view kRestartLine = "Embedded PostgreSQL restarted on port ";
// The program judges a start of its database server failed after 120 s ("the server did not
// accept connections within 120 s") and only then starts it again: writes that resume within
// half of that came back with the first start, which takes about 10 s on two loaded cores.
constexpr auto kStartGiveUp = 120s;
constexpr auto kWritesAgainBy = kStartGiveUp / 2;
// A request that waited on a connection to the ended server, or for a pool connection, would
// wait out the pool's acquire limit (30 s) whole, or longer: every answer through the gap comes
// before it. (Half of it was too little for two cores that a second suite shares: one answer
// took 17.8 s there while writes were back within a second.)
const auto kAnsweredBy = db::PoolOptions{}.acquire_timeout;

pid_t spawn_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

struct LogLines {
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> lines;
  int count(log::Level level, std::string_view part) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& [l, text] : lines) n += l == level && text.find(part) != std::string::npos;
    return n;
  }
};

// The watcher on its own, with an ordinary process standing in for the postmaster: a start
// that fails is tried again until one succeeds, and each loss is reported once.
TEST(ServerSupervisor, EveryLossIsReportedOnceAndFailedStartsAreRetried) {
  LogLines log_lines;
  log::set_observer([&](std::string_view target, log::Level level, std::string_view text) {
    if (target != log::kDb) return;
    std::lock_guard lock(log_lines.mutex);
    log_lines.lines.emplace_back(level, std::string(text));
  });
  std::mutex mutex;
  std::vector<pid_t> children = {spawn_sleeper()};
  std::atomic<int> attempts{0};
  {
    db::ServerSupervisor supervisor({.postmaster = children[0],
                                     .port = 5999,
                                     .restart =
                                         [&] {
                                           // Every second attempt fails, as a start on a busy machine may.
                                           if (attempts++ % 2 == 0) throw Error("the server exited during start-up");
                                           std::lock_guard lock(mutex);
                                           children.push_back(spawn_sleeper());
                                           return children.back();
                                         },
                                     .retry_delay = 20ms});
    EXPECT_TRUE(supervisor.server_running());
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      auto victim = supervisor.postmaster();
      ::kill(victim, SIGKILL);
      ::waitpid(victim, nullptr, 0);  // our own child: reaped, as init reaps a real postmaster
      auto deadline = Clock::now() + 10s;
      while (supervisor.restarts() < round && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(supervisor.restarts(), round);
      EXPECT_TRUE(supervisor.server_running());
      EXPECT_NE(supervisor.postmaster(), victim);
      EXPECT_EQ(log_lines.count(log::Level::error, kLossLine), round);
      EXPECT_EQ(log_lines.count(log::Level::error, "PID " + std::to_string(victim) + ")"), 1);
      EXPECT_EQ(log_lines.count(log::Level::warn, "Restarting embedded PostgreSQL failed, trying again in"), round);
      EXPECT_EQ(log_lines.count(log::Level::info, std::string(kRestartLine) + "5999 (PID " +
                                                      std::to_string(supervisor.postmaster()) + ")"),
                1);
    }
  }  // stopping the supervisor leaves the running server alone
  EXPECT_EQ(::waitpid(children.back(), nullptr, WNOHANG), 0);
  log::set_observer(nullptr);
  for (auto pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

pid_t postmaster_of(const fs::path& data_dir) {
  auto text = read_file(data_dir / "pgdata" / "postmaster.pid");
  return static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
}

// The log as its text reads: a log written with colours has an escape sequence ("\x1b[...m")
// around each level name, between the level and the target.
std::string without_colour_codes(const std::string& log) {
  std::string out;
  out.reserve(log.size());
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\x1b' && i + 1 < log.size() && log[i + 1] == '[') {
      const auto end = log.find('m', i + 2);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out += log[i];
  }
  return out;
}

int lines_matching(const std::string& log, const std::string& pattern) {
  return static_cast<int>(test::Pattern(pattern).find_all(without_colour_codes(log)).size());
}

// The program's lines of its database server and of the refusals it answered (what each met).
std::string database_lines(const std::string& log) {
  std::string out;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    auto line = log.substr(start, end - start);
    if (line.find("korvani_desktop::server::db:") != std::string::npos ||
        line.find("korvani_desktop::server::error:") != std::string::npos)
      out += line + "\n";
    start = end + 1;
  }
  return out;
}

std::string tail(const std::string& text, std::size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

struct Answer {
  int status;
  std::string error, message;
  Clock::time_point started, finished;
  std::string code;  // the code the request wrote
};

// Eight clients write expense codes while the postmaster is killed, twice over.
TEST(DatabaseSupervision, KilledPostmasterMeansShort503sThenWritesAgainWithNothingLost) {
  auto& server = live();
  auto pool = server.pool();
  pool->query("DELETE FROM app_config WHERE key = 'allow_manual_master_codes'");
  pool->query("INSERT INTO app_config (key, value, updated_at) VALUES ('allow_manual_master_codes', 'true', 0)");
  const auto token = owner().access_token;
  int unavailable_total = 0;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A server that has run a while has written its files out; a cluster made moments ago has
    // not, and the crash recovery would first spend seconds syncing every file of it.
    pool->query("CHECKPOINT");
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Answer> answers;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; !stop.load(); ++n) {
          Answer a;
          a.code = "R" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(n);
          a.started = Clock::now();
          auto r = api("POST", "/api/expense-codes", R"({"code":")" + a.code + R"(","name":"Chi phí thử"})", token);
          a.finished = Clock::now();
          a.status = r.status;
          if (r.status != 200) {
            auto v = parse_json(r.body);
            if (auto e = v.find("error"); e && e->is_string()) a.error = e->as_string();
            if (auto m = v.find("message"); m && m->is_string()) a.message = m->as_string();
            // A client that waits as the answer's Retry-After asks: coming back every 20 ms, eight
            // of them sent 400 calls a second at the server while its database recovered, which
            // on two busy cores kept it from recovering within the test's minute.
            if (r.status == 503) std::this_thread::sleep_for(1s);
          }
          std::lock_guard lock(mutex);
          answers.push_back(std::move(a));
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    const auto killed_at = Clock::now();
    ASSERT_EQ(::kill(postmaster_of(server.data_dir()), SIGKILL), 0);

    // The health route keeps its answer through the gap.
    auto health = server.process().get("/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0"})");

    // A backend of the killed server may still finish a write or two before it notices: writing
    // "again" means a write that began after the gap was seen. The gap is seen by the first
    // refusal that came after the kill, whenever its request began: on loaded cores every client
    // may have been caught in flight by the kill, and then waits out the refusal's Retry-After
    // while the server comes back, so that no request begun after the kill is refused at all.
    auto gap_seen_at = [&] {
      std::lock_guard lock(mutex);
      auto first = Clock::time_point::max();
      for (const auto& a : answers)
        if (a.status != 200 && a.finished > killed_at) first = std::min(first, a.finished);
      return first;
    };
    auto written_again = [&] {
      auto gap = gap_seen_at();
      std::lock_guard lock(mutex);
      return std::any_of(answers.begin(), answers.end(),
                         [&](const Answer& a) { return a.status == 200 && a.started > gap; });
    };
    while (!written_again() && Clock::now() - killed_at < kWritesAgainBy) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& t : clients) t.join();

    const auto gap = gap_seen_at();
    std::vector<std::string> acknowledged;
    int unavailable = 0;
    auto first_write_again = Clock::time_point::max();
    auto longest = Clock::duration::zero();
    const Answer* slowest = nullptr;
    for (const auto& a : answers) {
      if (a.finished - a.started > longest) {
        longest = a.finished - a.started;
        slowest = &a;
      }
      if (a.status == 200) {
        acknowledged.push_back(a.code);
        if (a.started > gap) first_write_again = std::min(first_write_again, a.finished);
        continue;
      }
      ASSERT_EQ(a.status, 503) << a.code << ": " << a.error;
      ++unavailable;
      EXPECT_FALSE(a.error.empty());
      EXPECT_EQ(a.error, a.message);
      EXPECT_TRUE(a.error == "Cơ sở dữ liệu đang tạm ngưng để khởi động lại, vui lòng thử lại sau giây lát" ||
                  a.error.rfind("Mất kết nối cơ sở dữ liệu đúng lúc đang lưu", 0) == 0)
          << a.error;
    }
    EXPECT_GT(unavailable, 0) << "the gap was never met";
    ASSERT_NE(first_write_again, Clock::time_point::max())
        << "no write succeeded within " << kWritesAgainBy.count() << " s of the kill\n"
        << database_lines(server.process().log()) << "\nserver.log:\n"
        << tail(read_file(server.data_dir() / "pgdata" / "server.log"), 3000);
    EXPECT_LT(first_write_again - killed_at, kWritesAgainBy);
    std::printf("round %d: %zu writes acknowledged, %d answered 503, writing again %lld ms after the kill\n", round,
                acknowledged.size(), unavailable,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(first_write_again - killed_at).count()));
    if (slowest) {
      EXPECT_LT(longest, kAnsweredBy)
          << "a request hung: " << slowest->code << " answered " << slowest->status << " " << slowest->error << ", begun "
          << std::chrono::duration_cast<std::chrono::milliseconds>(slowest->started - killed_at).count()
          << " ms after the kill";
    }

    // An orphaned backend of the killed server can acknowledge a write before the restart; the
    // test's own reads go to the database once the program reports it back.
    const auto restart_pattern = "info korvani_desktop::server::db: " + std::string(kRestartLine) + "[0-9]+";
    while (lines_matching(server.process().log(), restart_pattern) < round && Clock::now() - killed_at < kWritesAgainBy)
      std::this_thread::sleep_for(10ms);

    // Everything acknowledged is stored, read through a pool that lived through the restart.
    auto stored = pool->query("SELECT COUNT(*) FROM expense_codes WHERE code = ANY($1)", {acknowledged})[0].i64(0);
    EXPECT_EQ(stored, static_cast<std::int64_t>(acknowledged.size()));

    const auto log = server.process().log();
    EXPECT_EQ(lines_matching(log, "error korvani_desktop::server::db: Embedded PostgreSQL \\(PID [0-9]+\\) " +
                                      std::string(kLossLine)),
              round)
        << log;
    EXPECT_EQ(lines_matching(log, restart_pattern), round);
    EXPECT_EQ(lines_matching(log, "Internal error"), 0);
    // Each 503 is told once, by its own WARN; the request trace adds no ERROR of its own.
    unavailable_total += unavailable;
    EXPECT_EQ(lines_matching(log, "warning korvani_desktop::server::error: Database unavailable"), unavailable_total);
    EXPECT_EQ(lines_matching(log, "response failed classification=Status code: 503"), 0);
    EXPECT_NE(log.find("\x1b["), std::string::npos) << "a log piped to a file without NO_COLOR has colours";
  }
  pool->query("DELETE FROM app_config WHERE key = 'allow_manual_master_codes'");
}

}  // namespace
}  // namespace korvani::test
