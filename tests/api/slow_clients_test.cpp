// Slow and idle clients against the real program: while hundreds of connections dribble
// their heads or sit idle, a new client is served at once; the slow ones are closed once
// the head timeout passes, and the thread count does not follow the connections. One machine
// of the network that floods the server holds no more than its own share.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

// The program keeps its own head timeout whatever its environment says: a variable that once
// shortened it for tests is set here to a second, and the slow senders below stay open past it.
constexpr std::chrono::milliseconds kIgnoredHeadTimeout = 1s;
KORVANI_LIVE_SERVER({{"KORVANI_HEAD_TIMEOUT_MS", std::to_string(kIgnoredHeadTimeout.count())}});

constexpr int kSlow = 500;

// A client queued behind connections that hold their heads open waits until the head timeout
// closes them: a read that took less than half of it was served beside them, however loaded
// the machine (a signed-in read takes a fraction of a second on two busy cores).
constexpr auto kServedBeside = kHeadTimeout / 2;

// Raises this process's descriptor limit to its hard limit; whether `needed` fit.
bool descriptors_for(std::size_t needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur >= needed;
}

// Connections from the addresses `from` gives (by their index), each with half a head topped
// up a byte a second from a thread of their own, until stop().
struct Flood {
  template <class From>
  Flood(std::size_t count, From from) {
    conns.reserve(count);
    thread = std::thread([this, count, from] {
      for (std::size_t i = 0; i < count; ++i) {
        conns.emplace_back(live().port(), from(i));
        if (!conns.back().connected()) ++not_connected;
        conns.back().send("GET /api/products HTTP/1.1\r\nHost: x\r\nX-Half: ");
      }
      opened = true;
      while (!stopping) {
        for (auto& c : conns) c.send("a");
        for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Flood() { stop(); }
  void stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  std::vector<RawConnection> conns;
  std::atomic<bool> opened{false}, stopping{false};
  std::atomic<std::size_t> not_connected{0};
  std::thread thread;
};
constexpr int kIdle = 500;

TEST(SlowClients, NeitherSlowNorIdleConnectionsKeepOthersWaiting) {
  EXPECT_EQ(kHeadTimeout, 10s) << "the program's own limit";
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

  // A new client, now and while the slow ones go on (their heads began with their first byte).
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(2s);
    if (round == 0) {
      EXPECT_EQ(count_closed_by_peer(slow), 0u) << "closed at the variable's deadline";
    }
    auto t0 = Clock::now();
    auto health = api("GET", "/api/health");
    auto t1 = Clock::now();
    auto products = api("GET", "/api/products?limit=20", "", token);
    auto t2 = Clock::now();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(products.status, 200);
    // The first round would wait out 8 s of the slow senders' head time.
    EXPECT_LT(t1 - t0, kServedBeside) << round;
    EXPECT_LT(t2 - t1, kServedBeside) << round;
  }
  EXPECT_EQ(proc_status(pid, "Threads"), threads_before);

  // At the head timeout every slow sender is closed; the idle ones are still served. Without the
  // timeout their heads would end only after 80 s of dribbling: the wait for the closes ends
  // half a head time past it.
  std::this_thread::sleep_until(slow_started + kHeadTimeout);
  const auto closes_by = slow_started + kHeadTimeout + kHeadTimeout / 2;
  int closed = 0;
  for (auto& c : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(closes_by - Clock::now());
    closed += c.closed_by_peer(std::max(left, std::chrono::milliseconds(1))) ? 1 : 0;
  }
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

// 2,000 connections of one machine of the network (127.0.0.2), each with half a head topped up
// a byte a second, while the window's address (127.0.0.1) reads as a signed-in user.
TEST(SlowClients, AFloodFromOneMachineIsCutAtItsCapWhileOthersAreServed) {
  constexpr std::size_t kFlood = 2000;
  ASSERT_TRUE(descriptors_for(kFlood + 200)) << "too few file descriptors for the test";
  const std::string token = owner().access_token;

  const auto flood_began = Clock::now();
  Flood flooding(kFlood, [](std::size_t) { return std::string("127.0.0.2"); });
  auto& flood = flooding.conns;
  auto& opened = flooding.opened;
  auto& not_connected = flooding.not_connected;

  int reads = 0;
  std::size_t closed_at_once = 0, flood_still_open = 0;
  auto seen_open = Clock::time_point::max();
  for (;;) {
    const auto t0 = Clock::now();
    auto r = api("GET", "/api/products?limit=20", "", token);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 200) << reads;
    EXPECT_LT(took, kServedBeside) << reads;
    ++reads;
    if (opened && seen_open == Clock::time_point::max()) seen_open = Clock::now();
    if (seen_open != Clock::time_point::max()) {
      // Once the last one opened, every one past the cap is closed and the rest wait out their
      // head time: counted until the closes are all seen, and at the latest three quarters of a
      // head time after the first one opened, before any admitted one reaches its own.
      closed_at_once = count_closed_by_peer(flood);
      flood_still_open = kFlood - closed_at_once;
      const bool all_seen = closed_at_once >= kFlood - kMaxConnectionsPerPeer;
      if ((all_seen && Clock::now() - seen_open > 3s) || Clock::now() - flood_began > kHeadTimeout * 3 / 4) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  flooding.stop();
  EXPECT_EQ(not_connected, 0u);
  EXPECT_EQ(flood_still_open, kMaxConnectionsPerPeer);
  EXPECT_EQ(closed_at_once, kFlood - kMaxConnectionsPerPeer);
  // Reads went on while the flood opened and stood (how many fit in that time is the machine's:
  // a loaded one serves fewer, each still within its bound).
  EXPECT_GE(reads, 2);
  flood.clear();
  EXPECT_EQ(api("GET", "/api/health").status, 200);
}

// 49 machines of the network (127.0.0.2 … 127.0.0.50), 255 connections each that trickle their
// heads: together more than the global count, yet they hold only the network's share of it,
// and the window's address (127.0.0.1) is served through all of it as a signed-in user. (Once
// the network could fill the whole count, every request from 127.0.0.1 was reset.)
TEST(SlowClients, NoNumberOfNetworkMachinesShutsOutTheWindow) {
  constexpr std::size_t kMachines = 49, kEach = 255, kFlood = kMachines * kEach;
  constexpr std::size_t kNetworkShare = kMaxConnections - kMaxLoopbackConnections;
  ASSERT_TRUE(descriptors_for(kFlood + 500)) << "too few file descriptors for the test";
  const std::string token = owner().access_token;

  const auto started = Clock::now();
  Flood flooding(kFlood, [](std::size_t i) { return "127.0.0." + std::to_string(2 + i % kMachines); });
  auto& flood = flooding.conns;
  while (!flooding.opened) std::this_thread::sleep_for(10ms);
  const auto all_open = Clock::now();
  // The last ones admitted or closed: waited for until the network's share is all that stays,
  // and at the latest until a second before the first ones reach their head time, when the
  // server closes admitted ones too. Where opening them took longer than that (two loaded
  // cores took 23 s for the 12,495), the share cannot be told from the head time's closes: the
  // closes past it are waited for all the same, which both rules bring.
  std::size_t closed = count_closed_by_peer(flood);
  while (closed < kFlood - kNetworkShare &&
         (Clock::now() - started < kHeadTimeout - 1s || Clock::now() - all_open < kHeadTimeout * 6)) {
    std::this_thread::sleep_for(100ms);
    closed = count_closed_by_peer(flood);
  }
  const auto counted = Clock::now();

  int slow_reads = 0;
  for (int i = 0; i < 40; ++i) {
    const auto t0 = Clock::now();
    auto r = api("GET", "/api/products?limit=20", "", token);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 200) << i;
    if (took >= kServedBeside) ++slow_reads;
  }
  const auto reads_done = Clock::now();
  flooding.stop();
  EXPECT_EQ(flooding.not_connected, 0u);
  EXPECT_EQ(slow_reads, 0);
  std::printf("[ figures  ] %zu connections opened in %lld ms; %zu closed at once; 40 reads in %lld ms\n", kFlood,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(all_open - started).count()),
              closed,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(reads_done - counted).count()));
  // The network holds its share and no more, as long as none of it reached its head time.
  EXPECT_GE(closed, kFlood - kNetworkShare);
  if (counted - started < kHeadTimeout - 1s) EXPECT_EQ(closed, kFlood - kNetworkShare);
  flood.clear();
  EXPECT_EQ(api("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace korvani::test::slow_clients_test
