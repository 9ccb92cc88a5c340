// Slow and idle clients against the real program: while hundreds of connections dribble
// their heads or sit idle, a new client is served at once; the slow ones are closed once
// the head timeout passes, and the thread count does not follow the connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/api_support.h"
#include "server/http_server.h"
#include "support/raw_socket.h"

namespace korvani::test::slow_clients_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's head timeout, shortened through its setting so that the test sits out 15 s
// instead of the real 30; the rounds below (about 10 s) still run while the slow ones go on.
constexpr std::chrono::milliseconds kTestHeadTimeout = 15s;
KORVANI_LIVE_SERVER({{"KORVANI_HEAD_TIMEOUT_MS", std::to_string(kTestHeadTimeout.count())}});

constexpr int kSlow = 500;
constexpr int kIdle = 500;

TEST(SlowClients, NeitherSlowNorIdleConnectionsKeepOthersWaiting) {
  EXPECT_EQ(kHeadTimeout, 30s) << "the program's own limit, when nothing sets another";
  const int port = live().port();
  const pid_t pid = live().process().pid();
  const std::string token = owner().access_token;
  ASSERT_EQ(api("GET", "/api/products?limit=20", "", token).status, 200);
  const long threads_before = proc_status(pid, "Threads");

  std::vector<RawConnection> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(port);
    idle.back().send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : idle) {
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].status, 200);
  }

  const std::string head = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n";
  std::vector<RawConnection> slow;
  for (int i = 0; i < kSlow; ++i) slow.emplace_back(port);
  const auto slow_started = Clock::now();
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    for (std::size_t at = 0; at < head.size() && !stop; ++at) {
      for (auto& c : slow) c.send(head.substr(at, 1));
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // A new client, now and while the slow ones go on.
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(2s);
    auto t0 = Clock::now();
    auto health = api("GET", "/api/health");
    auto t1 = Clock::now();
    auto products = api("GET", "/api/products?limit=20", "", token);
    auto t2 = Clock::now();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(products.status, 200);
    EXPECT_LT(t1 - t0, 1s) << round;
    EXPECT_LT(t2 - t1, 1s) << round;
  }
  EXPECT_EQ(proc_status(pid, "Threads"), threads_before);

  // Past the head timeout every slow sender has been closed; the idle ones are still served.
  std::this_thread::sleep_until(slow_started + kTestHeadTimeout + 2s);
  int closed = 0;
  for (auto& c : slow) closed += c.closed_by_peer(100ms) ? 1 : 0;
  EXPECT_EQ(closed, kSlow);
  stop = true;
  dribble.join();
  for (int i = 0; i < kIdle; i += 50) {
    idle[i].send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = idle[i].responses(1);
    ASSERT_EQ(r.size(), 1u) << i;
    EXPECT_EQ(r[0].status, 200);
  }
  EXPECT_EQ(proc_status(pid, "Threads"), threads_before);
}

}  // namespace
}  // namespace korvani::test::slow_clients_test
