// The connection pool, transactions and rows against the real database.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "support/server_process.h"

using namespace std::chrono_literals;

namespace korvani {
namespace {

[[maybe_unused]] const bool server_shared = test::share_live_server();

db::Pool& pool() { return *test::shared_live_server().pool(); }

TEST(DbPool, ParametersAndValuesRoundTrip) {
  auto r = pool().query(
      "SELECT $1::text, $2::bigint, $3::bigint, $4::float8, $5::float8, $6::boolean, $7::text IS NULL, $8::float8",
      {"Đơn 'bán' \"x\" \\ ₫", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0.1,
       1e300, true, nullptr, std::nan("")});
  auto row = r[0];
  EXPECT_EQ(row.str(0), "Đơn 'bán' \"x\" \\ ₫");
  EXPECT_EQ(row.i64(1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row.i64(2), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.f64(3), 0.1);
  EXPECT_EQ(row.f64(4), 1e300);
  EXPECT_TRUE(row.boolean(5));
  EXPECT_TRUE(row.boolean(6));
  EXPECT_TRUE(std::isnan(row.f64(7)));
  EXPECT_EQ(row.column("float8"), 3);

  auto nulls = pool().query("SELECT NULL::text, NULL::bigint");
  EXPECT_FALSE(nulls[0].opt_str(0));
  EXPECT_FALSE(nulls[0].opt_i64(1));
  EXPECT_THROW(nulls[0].i64(1), Error);
}

// The batch read hands out the same values as the per-field readers, and keeps a NULL apart
// from an empty text.
TEST(DbPool, BatchViewsMatchTheFieldReaders) {
  auto r = pool().query("SELECT 'x'::text, ''::text, NULL::text, -42::bigint, 2.5::float8, true, 'abc'::text");
  const auto f = r[0].views<7>();
  EXPECT_EQ(f[0], "x");
  EXPECT_FALSE(db::is_null_field(f[1]));
  EXPECT_TRUE(db::is_null_field(f[2]));
  EXPECT_FALSE(db::field_i64(f[2]));
  EXPECT_THROW(db::as_f64(f[2]), Error);
  EXPECT_EQ(db::as_i64(f[3]), -42);
  EXPECT_EQ(db::as_f64(f[4]), 2.5);
  EXPECT_TRUE(db::as_bool(f[5]));
  EXPECT_THROW(db::as_i64(f[6]), Error);
  EXPECT_THROW(r[0].views<8>(), Error);
}

// Columns by name fold like SQL names: unquoted names ignore case, a quoted one is taken as
// written, the first of two equal names wins, and an unknown name is an error.
TEST(DbPool, ColumnsAreFoundByName) {
  auto r = pool().query(R"(SELECT 1 AS id, 2 AS name, 3 AS "Mixed", 4 AS name, 5 AS "has space", 6 AS n)");
  const auto row = r[0];
  const std::pair<std::string_view, int> cases[] = {
      {"id", 0}, {"name", 1}, {"NAME", 1}, {"\"Mixed\"", 2}, {"\"has space\"", 4}, {"has space", 4}, {"n", 5}};
  for (const auto& [name, col] : cases) EXPECT_EQ(row.column(name), col) << name;
  for (std::string_view missing : {"Mixed", "nam", "names", "", "\"ID\""})
    EXPECT_ANY_THROW(row.column(missing)) << missing;
}

TEST(DbPool, TransactionsRollBackUnlessCommitted) {
  pool().execute_script("CREATE TABLE IF NOT EXISTS t_notes (id TEXT PRIMARY KEY, note TEXT)");
  {
    auto tx = pool().begin();
    tx.exec("INSERT INTO t_notes VALUES ($1, $2)", {"dropped", "x"});
  }
  {
    auto tx = pool().begin();
    tx.exec("INSERT INTO t_notes VALUES ($1, $2)", {"kept", "y"});
    tx.commit();
  }
  auto r = pool().query("SELECT id FROM t_notes WHERE id IN ('dropped', 'kept')");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].str(0), "kept");
}

TEST(DbPool, ASavepointKeepsTheTransactionUsableAfterAFailedRead) {
  auto tx = pool().begin();
  EXPECT_THROW(tx.savepoint([&] { tx.exec("SELECT 1 / 0"); }), std::exception);
  EXPECT_EQ(tx.exec("SELECT 2")[0].i64(0), 2);

  try {
    tx.exec("SELECT 1 / 0");
  } catch (...) {
  }
  try {
    tx.exec("SELECT 3");
    FAIL() << "PostgreSQL accepted a statement in an aborted transaction";
  } catch (...) {
    auto chain = error_chain(std::current_exception());
    EXPECT_EQ(chain.front().sqlstate, "25P02");
  }
}

TEST(DbPool, ADeadlockIsAnsweredAsARetryableConflict) {
  pool().execute_script(
      "CREATE TABLE IF NOT EXISTS t_pair (id INT PRIMARY KEY, v INT);"
      "INSERT INTO t_pair VALUES (1, 0), (2, 0) ON CONFLICT DO NOTHING");
  std::atomic<int> conflicts{0};
  std::atomic<int> locked{0};
  auto worker = [&](int first, int second) {
    auto tx = pool().begin();
    tx.exec("UPDATE t_pair SET v = v + 1 WHERE id = $1", {first});
    ++locked;
    while (locked < 2) std::this_thread::sleep_for(1ms);
    try {
      tx.exec("UPDATE t_pair SET v = v + 1 WHERE id = $1", {second});
      tx.commit();
    } catch (...) {
      auto res = AppError::internal_from_current().into_response();
      if (res.status == 409 && res.body.find("Có thao tác khác đang lưu cùng lúc") != std::string::npos) ++conflicts;
    }
  };
  std::thread a(worker, 1, 2), b(worker, 2, 1);
  a.join();
  b.join();
  EXPECT_EQ(conflicts, 1);
}

TEST(DbPool, WaitersAreServedInArrivalOrderAndGiveUpAfterTheWait) {
  auto small = test::shared_live_server().open_pool(1, 1s);
  std::vector<int> order;
  std::mutex m;
  {
    auto holder = small->begin();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, i] {
        try {
          auto tx = small->begin();
          std::lock_guard lock(m);
          order.push_back(i);
        } catch (...) {
          std::lock_guard lock(m);
          order.push_back(100 + i);
        }
      });
      // The next waiter starts only once this one stands in the queue.
      while (small->stats().waiting < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    holder.rollback();
    for (auto& w : waiters) w.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // The second lease is asked on purpose by the thread that holds the first.
  db::AllowSecondAcquisition on_purpose;
  auto holder = small->begin();
  for (int round = 0; round < 2; ++round) {
    try {
      small->begin();
      FAIL() << "a lease was handed out twice";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "pool timed out while waiting for an open connection");
      // A busy pool is a pause: 503 with a retry hint, never a 500.
      auto res = AppError::internal(e).into_response();
      EXPECT_EQ(res.status, 503);
      EXPECT_NE(res.body.find("Máy chủ đang bận, vui lòng thử lại sau giây lát"), std::string::npos) << res.body;
      ASSERT_TRUE(res.header("Retry-After"));
      EXPECT_EQ(*res.header("Retry-After"), "1");
    }
    // A wait that ran out gave back no slot it never had: the pool still counts one connection.
    EXPECT_EQ(small->stats().open, 1u);
    EXPECT_EQ(small->stats().waiting, 0u);
  }
}

// A request that holds a transaction and waits for a second connection can wait for ever (every
// connection held by requests that wait in turn): the pool refuses it at the call site.
TEST(DbPool, ASecondConnectionAskedByAThreadThatHoldsOneIsRefusedAtItsCallSite) {
  if (!db::second_acquisition_throws()) GTEST_SKIP() << "the Release build logs such a call and serves it";
  auto small = test::shared_live_server().open_pool(3, 5s);
  auto expect_refused = [&](auto&& call, int line) {
    try {
      call();
      ADD_FAILURE() << "the second connection was handed out";
    } catch (const db::SecondAcquisition& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(db::kSecondAcquisitionText), std::string::npos) << text;
      EXPECT_NE(text.find(std::string(__FILE__) + ":" + std::to_string(line)), std::string::npos) << text;
    }
  };
  {
    auto tx = small->begin();
    db::Executor& ex = *small;
    // clang-format off
    expect_refused([&] { small->query("SELECT 1"); }, __LINE__);
    expect_refused([&] { small->begin(); }, __LINE__);
    expect_refused([&] { ex.run("SELECT 1"); }, __LINE__);
    expect_refused([&] { small->query_prepared("SELECT 2"); }, __LINE__);
    // clang-format on
    // The refusals took nothing: the transaction goes on, and other threads are served.
    EXPECT_EQ(tx.exec("SELECT 3")[0].i64(0), 3);
    std::thread other([&] { EXPECT_EQ(small->query("SELECT 4")[0].i64(0), 4); });
    other.join();
    EXPECT_EQ(small->stats().waiting, 0u);
    {
      db::AllowSecondAcquisition on_purpose;
      EXPECT_EQ(small->query("SELECT 5")[0].i64(0), 5);
    }
  }
  // Given back, the thread may take connections again, one at a time.
  EXPECT_EQ(small->query("SELECT 6")[0].i64(0), 6);
  {
    auto tx = small->begin();
    tx.commit();
    EXPECT_EQ(small->query("SELECT 7")[0].i64(0), 7);
  }
  // A transaction ended on another thread than the one that began it frees its thread.
  {
    auto tx = small->begin();
    std::thread([moved = std::move(tx)]() mutable { moved.rollback(); }).join();
    EXPECT_EQ(small->query("SELECT 8")[0].i64(0), 8);
  }
}

TEST(DbPool, AConnectionTheServerEndedIsReplacedBeforeUse) {
  auto small = test::shared_live_server().open_pool(1, 5s);
  auto backend = small->query("SELECT pg_backend_pid()")[0].i64(0);
  pool().query("SELECT pg_terminate_backend($1)", {backend});
  // The backend is gone once the server no longer lists it.
  for (int i = 0; i < 500; ++i) {
    if (pool().query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {backend})[0].i64(0) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  auto again = small->query("SELECT pg_backend_pid()");
  EXPECT_NE(again[0].i64(0), backend);
}

// A prepared statement belongs to its connection: when the server ended that connection, or
// a renewal retired it, the next run prepares it again on the connection that replaced it.
TEST(DbPoolPrepared, StatementsArePreparedAgainOnTheConnectionThatReplacedTheirs) {
  auto small = test::shared_live_server().open_pool(1, 5s);
  const std::string sql = "SELECT pg_backend_pid(), $1::text || '-x'";
  auto prepared_here = [&] {
    return small->query("SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {sql})[0].i64(0);
  };
  auto first = small->query_prepared(sql, {"a"});
  EXPECT_EQ(first[0].str(1), "a-x");
  EXPECT_EQ(prepared_here(), 1);
  EXPECT_EQ(small->query_prepared(sql, {"b"})[0].str(1), "b-x");
  const auto backend = first[0].i64(0);

  pool().query("SELECT pg_terminate_backend($1)", {backend});
  for (int i = 0; i < 500; ++i) {
    if (pool().query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {backend})[0].i64(0) == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  auto again = small->query_prepared(sql, {"c"});
  EXPECT_NE(again[0].i64(0), backend);
  EXPECT_EQ(again[0].str(1), "c-x");
  EXPECT_EQ(prepared_here(), 1);

  small->renew();
  auto renewed = small->query_prepared(sql, {"d"});
  EXPECT_NE(renewed[0].i64(0), again[0].i64(0));
  EXPECT_EQ(renewed[0].str(1), "d-x");
  EXPECT_EQ(prepared_here(), 1);
}

// Past its share of prepared texts a connection runs statements unprepared, with the same
// answers; a text that fails to prepare fails each time and leaves the connection usable; a
// NUL in a parameter is refused as with any statement.
TEST(DbPoolPrepared, ManyTextsAFailingTextAndNulParameters) {
  auto small = test::shared_live_server().open_pool(1, 5s);
  for (int k = 0; k < 80; ++k) {
    auto r = small->query_prepared("SELECT $1::int + " + std::to_string(k), {1000});
    ASSERT_EQ(r[0].i64(0), 1000 + k);
  }
  EXPECT_LE(small->query("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE 'SELECT $1::int + %'")[0]
                .i64(0),
            64);
  EXPECT_EQ(small->query_prepared("SELECT $1::int + 79", {1})[0].i64(0), 80);
  for (int i = 0; i < 2; ++i) EXPECT_ANY_THROW(small->query_prepared("SELECT FROM WHERE $1", {1}));
  EXPECT_EQ(small->query_prepared("SELECT $1::text", {"vẫn dùng được"})[0].str(0), "vẫn dùng được");
  try {
    small->query_prepared("SELECT $1::text", {std::string("a\0b", 3)});
    FAIL() << "a NUL byte went through";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  }
}

TEST(DbPool, RenewRetiresIdleAndLeasedConnections) {
  auto small = test::shared_live_server().open_pool(2, 5s);
  auto idle = small->query("SELECT pg_backend_pid()")[0].i64(0);
  auto tx = small->begin();
  auto leased = tx.exec("SELECT pg_backend_pid()")[0].i64(0);
  small->renew();
  // The lease goes on until it ends, then its connection is closed rather than kept.
  EXPECT_EQ(tx.exec("SELECT pg_backend_pid()")[0].i64(0), leased);
  tx.commit();
  { auto ended = std::move(tx); }
  std::set<std::int64_t> after;
  {
    // Both connections at once, on purpose: one of them could otherwise be an old one kept.
    db::AllowSecondAcquisition on_purpose;
    auto a = small->begin();
    auto b = small->begin();
    after.insert(a.exec("SELECT pg_backend_pid()")[0].i64(0));
    after.insert(b.exec("SELECT pg_backend_pid()")[0].i64(0));
  }
  EXPECT_EQ(after.count(idle), 0u);
  EXPECT_EQ(after.count(leased), 0u);
  EXPECT_LE(small->stats().open, 2u);
}

// A loopback relay to the live cluster that passes every connection through, and, once armed,
// ends the first connection that sends a COMMIT as soon as the server answers it: the server
// has committed, the client never hears so.
class CommitCutter {
 public:
  CommitCutter() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    server_port_ = std::stoi(test::read_file(test::shared_live_server().data_dir() / "pg_port"));
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CommitCutter() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& t : relays_) t.join();
  }
  // A pool whose connections pass through here.
  std::shared_ptr<db::Pool> pool() const {
    db::PoolOptions options;
    auto password = test::read_file(test::shared_live_server().data_dir() / "pg_password");
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back()))) password.pop_back();
    options.url = "postgresql://postgres:" + password + "@127.0.0.1:" + std::to_string(port_) + "/korvani?sslmode=disable";
    options.max_connections = 2;
    options.min_connections = 0;
    options.acquire_timeout = 5s;
    return db::Pool::open(options);
  }
  void arm() { armed_ = true; }
  bool cut() const { return cut_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      bool commit_sent = false;
      char buf[65536];
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (::poll(fds, 2, -1) > 0) {
        if (fds[0].revents) {
          const auto n = ::read(client, buf, sizeof buf);
          if (n <= 0) break;
          const std::string_view piece(buf, static_cast<std::size_t>(n));
          if (piece.find(std::string_view("COMMIT\0", 7)) != std::string_view::npos && armed_.exchange(false))
            commit_sent = true;
          if (::write(server, buf, static_cast<std::size_t>(n)) != n) break;
        }
        if (fds[1].revents) {
          const auto n = ::read(server, buf, sizeof buf);
          if (n <= 0) break;
          if (commit_sent) {
            cut_ = true;  // the server answered the COMMIT: the answer goes nowhere
            break;
          }
          if (::write(client, buf, static_cast<std::size_t>(n)) != n) break;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  int listener_ = -1, port_ = 0, server_port_ = 0;
  std::atomic<bool> stopping_{false}, armed_{false}, cut_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// A commit whose connection is lost is judged by what the server recorded of the transaction:
// one that committed returns as a commit does (its answer stands), one that was rolled back,
// or lost before its COMMIT, throws an unavailable server's error ("try again" is true), and
// none is ever told "unknown" when the server can tell.
TEST(DbPoolCommit, AConnectionLostAtTheCommitIsJudgedByTheServer) {
  pool().execute_script(
      "CREATE TABLE IF NOT EXISTS t_fates (id TEXT PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS t_fates_dying (id TEXT PRIMARY KEY);"
      "CREATE OR REPLACE FUNCTION t_fates_die() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); RETURN NULL; END $$;"
      "DROP TRIGGER IF EXISTS t_fates_die ON t_fates_dying;"
      "CREATE CONSTRAINT TRIGGER t_fates_die AFTER INSERT ON t_fates_dying DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION t_fates_die()");
  enum class Loss { before_commit, commit_rolled_back, committed_unanswered };
  struct Case {
    Loss loss;
    const char* table;
    bool stored;
  };
  const Case cases[] = {{Loss::before_commit, "t_fates", false},
                        {Loss::commit_rolled_back, "t_fates_dying", false},
                        {Loss::committed_unanswered, "t_fates", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.loss));
    CommitCutter cutter;
    auto own = cutter.pool();
    const auto id = "fate-" + std::to_string(static_cast<int>(c.loss)) + "-" + std::to_string(::getpid());
    bool returned = false;
    {
      auto tx = own->begin();
      const auto backend = tx.exec("SELECT pg_backend_pid()")[0].i64(0);
      tx.exec("INSERT INTO " + std::string(c.table) + " VALUES ($1)", {id});
      if (c.loss == Loss::before_commit) pool().query("SELECT pg_terminate_backend($1)", {backend});
      if (c.loss == Loss::committed_unanswered) cutter.arm();
      try {
        tx.commit();
        returned = true;
      } catch (...) {
        const auto e = Error::from_current();
        EXPECT_TRUE(e.database_unavailable()) << e.debug();
        EXPECT_FALSE(e.outcome_unknown()) << e.debug();
      }
    }
    EXPECT_EQ(returned, c.stored);
    EXPECT_EQ(cutter.cut(), c.loss == Loss::committed_unanswered);
    EXPECT_EQ(pool().query("SELECT COUNT(*) FROM " + std::string(c.table) + " WHERE id = $1", {id})[0].i64(0),
              c.stored ? 1 : 0);
  }
}

TEST(LockRowForUpdate, MissingRowsAreNotFoundAndLockedRowsWait) {
  pool().execute_script(
      "CREATE TABLE IF NOT EXISTS t_docs (id TEXT PRIMARY KEY);"
      "INSERT INTO t_docs VALUES ('d1') ON CONFLICT DO NOTHING");
  {
    auto tx = pool().begin();
    try {
      lock_row_for_update(tx, "t_docs", "gone", "Đơn bán");
      FAIL();
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.message(), "Đơn bán không còn (có thể vừa bị người khác xoá) — tải lại danh sách.");
    }
  }
  // Two sessions of one thread on purpose: the second only tries the lock, briefly.
  db::AllowSecondAcquisition on_purpose;
  auto first = pool().begin();
  lock_row_for_update(first, "t_docs", "d1", "Đơn bán");
  auto second = pool().begin();
  second.exec("SET LOCAL lock_timeout = '100ms'");
  try {
    lock_row_for_update(second, "t_docs", "d1", "Đơn bán");
    FAIL() << "the row was not locked";
  } catch (...) {
    EXPECT_EQ(error_chain(std::current_exception()).front().sqlstate, "55P03");
  }
}

TEST(RequireLineWarehouse, AMissingWarehouseIsRefused) {
  EXPECT_EQ(require_line_warehouse(std::string("wh1")), "wh1");
  try {
    require_line_warehouse(std::nullopt);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Mỗi dòng hàng phải chọn kho");
  }
}

}  // namespace
}  // namespace korvani
