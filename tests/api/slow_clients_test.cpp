// Slow and idle clients against the real program: while hundreds of connections dribble
// their heads or sit idle, a new client is served at once; the slow ones are closed once
// the head timeout passes, and the thread count does not follow the connections. One machine
// of the network that floods the server holds no more than its own share, and machines that
// keep the network's whole share open leave room for one more.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
// up a byte a second from a thread of their own, until stop(). A second thread notes when each
// was opened and when its close was seen, so that a close is judged by the connection's own
// age rather than by the moment a loaded test happens to look.
struct Flood {
  template <class From>
  Flood(std::size_t count, From from) : opened_at(count), closed_at(count, Clock::time_point::max()) {
    conns.reserve(count);
    const RawConnection* base = conns.data();  // reserved: the opening thread never moves them
    thread = std::thread([this, count, from] {
      for (std::size_t i = 0; i < count; ++i) {
        // Before the connect: the server may take the connection, and start its head time,
        // before this thread runs again after it.
        opened_at[i] = Clock::now();
        conns.emplace_back(live().port(), from(i));
        if (!conns.back().connected()) ++not_connected;
        made.store(i + 1, std::memory_order_release);
        conns.back().send("GET /api/products HTTP/1.1\r\nHost: x\r\nX-Half: ");
      }
      opened = true;
      while (!stopping) {
        for (auto& c : conns) c.send("a");
        for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    watcher = std::thread([this, base, count] {
      std::vector<char> closed(count, 0);
      while (!stopping) {
        const auto now_closed = watch_closes(base, made.load(std::memory_order_acquire), closed, 50ms);
        const auto seen = Clock::now();
        std::lock_guard lock(mutex);
        for (auto i : now_closed) closed_at[i] = seen;
      }
    });
  }
  ~Flood() { stop(); }
  void stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
    if (watcher.joinable()) watcher.join();
  }
  // Once opened: when the last one began to connect.
  Clock::time_point last_opened() const { return opened_at.back(); }
  // Closed before their own head time, which only the server's cuts do: the head timeout's
  // closes come a whole head time after the server took the connection, which it cannot do
  // before its client began to connect.
  std::size_t closed_before_head_time() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (std::size_t i = 0; i < closed_at.size(); ++i)
      if (closed_at[i] != Clock::time_point::max() && closed_at[i] - opened_at[i] < kHeadTimeout) ++n;
    return n;
  }
  // Opened half a head time or more after the first: the only ones that can take room the
  // head timeout freed (the first ones' closes come a head time after them, and a connection
  // the server has yet to take waits far less than half a head time for it).
  std::size_t opened_late() const {
    return static_cast<std::size_t>(std::count_if(opened_at.begin(), opened_at.end(),
                                                  [&](auto t) { return t - opened_at.front() >= kHeadTimeout / 2; }));
  }
  std::vector<RawConnection> conns;
  std::vector<Clock::time_point> opened_at;  // when each began to connect; written before `made` counts it
  std::atomic<std::size_t> made{0};
  std::atomic<bool> opened{false}, stopping{false};
  std::atomic<std::size_t> not_connected{0};
  std::mutex mutex;
  std::vector<Clock::time_point> closed_at;
  std::thread thread, watcher;
};

// A signed-in reader on a connection of its own from 127.0.0.1, opened before a flood: how long
// the server takes to answer it while the flood stands. A new connection also waits in the
// kernel's queue of connections not yet taken, which the flood fills, and a handshake dropped
// there is sent again only after 1, 3 and 7 s (a read on a new connection once waited 9.7 s
// beside the flood on two loaded cores): new connections are judged by their answers, the
// server's own pace by this one.
class KeptReader {
 public:
  explicit KeptReader(const std::string& token)
      : conn_(live().port()),
        request_("GET /api/products?limit=20 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n") {}
  // The answer's status (0 for none) and how long it took; the wait is the test client's own.
  std::pair<int, Clock::duration> read() {
    const auto t0 = Clock::now();
    auto r = conn_.send(request_) ? conn_.responses(1, 300s) : std::vector<HttpResult>{};
    return {r.size() == 1 ? r[0].status : 0, Clock::now() - t0};
  }

 private:
  RawConnection conn_;
  std::string request_;
};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// `count` connections from the addresses `from` gives hold half a head each, while 127.0.0.1
// reads as a signed-in user every 100 ms through a kept connection (each within `kept_within`)
// and a new one (each answered), until every connection of the flood is past its own head time:
// a cut that came late, or an admitted one closed early, shows by then. The flood holds `share`
// of the server's room and no more: the first `share` are taken and stay until their head time,
// and each one past them is closed at once, unless the head timeout had made room for it again.
template <class From>
void flood_while_reading(std::size_t count, From from, std::size_t share, Clock::duration kept_within) {
  ASSERT_TRUE(descriptors_for(count + 500)) << "too few file descriptors for the test";
  const std::string token = owner().access_token;
  KeptReader kept(token);
  ASSERT_EQ(kept.read().first, 200);

  Flood flooding(count, from);
  int rounds = 0;
  Clock::duration longest_kept{}, longest_new{};  // figures
  do {
    const auto [status, took] = kept.read();
    EXPECT_EQ(status, 200) << rounds;
    EXPECT_LT(took, kept_within) << rounds;
    longest_kept = std::max(longest_kept, took);
    const auto t0 = Clock::now();
    EXPECT_EQ(api("GET", "/api/products?limit=20", "", token).status, 200) << rounds;
    longest_new = std::max(longest_new, Clock::now() - t0);
    ++rounds;
    std::this_thread::sleep_for(100ms);
  } while (!flooding.opened || Clock::now() < flooding.last_opened() + kHeadTimeout + 1s);
  flooding.stop();

  EXPECT_EQ(flooding.not_connected, 0u);
  const std::size_t admitted = count - flooding.closed_before_head_time();
  EXPECT_GE(admitted, share);
  EXPECT_LE(admitted, share + flooding.opened_late());
  // Reads went on while the flood opened and stood (how many fit in that time is the machine's).
  EXPECT_GE(rounds, 2);
  std::printf("[ figures  ] %zu connections opened in %lld ms, %zu admitted; %d reads, the longest %lld ms kept, %lld ms new\n",
              count, ms(flooding.last_opened() - flooding.opened_at.front()), admitted, rounds, ms(longest_kept),
              ms(longest_new));
  flooding.conns.clear();
  EXPECT_EQ(api("GET", "/api/health").status, 200);
}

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
  // Past its cap the flood would hold the server's room until its head time: a read queued
  // behind it, once it opened (a second or two), waits most of a head time.
  flood_while_reading(2000, [](std::size_t) { return std::string("127.0.0.2"); }, kMaxConnectionsPerPeer,
                      kServedBeside);
}

// 49 machines of the network (127.0.0.2 … 127.0.0.50), 255 connections each that trickle their
// heads: together more than the global count, yet they hold only the network's share of it,
// and the window's address (127.0.0.1) is served through all of it as a signed-in user, through
// the opening (two loaded cores took 23 s for the 12,495) and the head time's closes. (Once the
// network could fill the whole count, every request from 127.0.0.1 was reset, which the answers
// show.) The kept connection is taken already, so no count keeps it waiting: its reads show the
// server's pace while it closes thousands at their head time, which two cores shared by two
// suites once stretched to 5.6 s. A server that kept it waiting past the flood's whole life
// (three head times) is shut by the flood all the same.
TEST(SlowClients, NoNumberOfNetworkMachinesShutsOutTheWindow) {
  constexpr std::size_t kMachines = 49, kEach = 255;
  flood_while_reading(
      kMachines * kEach, [](std::size_t i) { return "127.0.0." + std::to_string(2 + i % kMachines); },
      kMaxConnections - kMaxLoopbackConnections, 3 * kHeadTimeout);
}

// `machines` addresses (127.0.0.2 and on) with `each` kept-alive connections apiece that each
// ask GET /api/health once every `every`, from a thread of their own, as a client set on
// keeping them all: one the server closed after it answered is opened again at once, and
// again until it is taken (for `every`); one never answered, once every `every`.
class KeptAliveFlood {
 public:
  KeptAliveFlood(std::size_t machines, std::size_t each, Clock::duration every) {
    for (std::size_t i = 0; i < machines * each; ++i) from_.push_back("127.0.0." + std::to_string(2 + i % machines));
    opened_at_.resize(from_.size());
    lost_at_.resize(from_.size());
    answered_.resize(from_.size(), false);
    thread_ = std::thread([this, every] {
      conns_.reserve(from_.size());
      for (std::size_t i = 0; i < from_.size(); ++i) {
        opened_at_[i] = Clock::now();
        conns_.emplace_back(live().port(), from_[i]);
        conns_.back().send(kHealth);
      }
      opened_ = true;
      // Each asks once every `every`, the connections' turns spread over it, as many clients' are.
      std::vector<Clock::time_point> due(conns_.size());
      const auto start = Clock::now();
      for (std::size_t i = 0; i < due.size(); ++i) due[i] = start + every * i / due.size();
      while (!stopping_) {
        const auto now = Clock::now();
        for (std::size_t i = 0; i < conns_.size(); ++i) {
          if (!answered_[i] && !conns_[i].responses(1, 1ms).empty()) answered_[i] = true;
          if (conns_[i].discard(0ms)) continue;
          if (answered_[i]) lost_at_[i] = now;
          if (now - lost_at_[i] < every || now - opened_at_[i] >= every) open(i);
        }
        for (std::size_t i = 0; i < conns_.size(); ++i) {
          if (now < due[i]) continue;
          due[i] += every;
          if (!conns_[i].send(kHealth)) open(i);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~KeptAliveFlood() {
    stopping_ = true;
    thread_.join();
  }
  bool opened() const { return opened_; }
  std::size_t opened_again() const { return opened_again_; }

 private:
  static constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  void open(std::size_t i) {
    ++opened_again_;
    opened_at_[i] = Clock::now();
    answered_[i] = false;
    conns_[i] = RawConnection(live().port(), from_[i]);
    conns_[i].send(kHealth);
  }
  std::vector<std::string> from_;
  std::vector<RawConnection> conns_;
  std::vector<Clock::time_point> opened_at_;
  std::vector<Clock::time_point> lost_at_;  // when the server last closed it after answering on it
  std::vector<bool> answered_;             // its current connection was answered
  std::atomic<bool> opened_{false}, stopping_{false};
  std::atomic<std::size_t> opened_again_{0};
  std::thread thread_;
};

// 24 machines of the network keep 256 connections each, more than the network's whole share,
// asking a health check on each now and then (every 20 s for 80 s in the attack; here the same
// four rounds, shortened) and opening again every one that closes. A 25th machine signs in
// throughout, each time on a new connection, and is answered within the head time every time:
// its connection takes the place of a waiting one of the largest holder. (Once the share was
// full, every other machine was closed at once with nothing back for as long as they held it.)
TEST(SlowClients, MachinesHoldingTheNetworksShareLeaveRoomForAnotherToSignIn) {
  constexpr std::size_t kMachines = 24;
  static_assert(kMachines * kMaxConnectionsPerPeer > kMaxConnections - kMaxLoopbackConnections);
  constexpr auto kEvery = 2s;
  constexpr int kRounds = 4;
  ASSERT_TRUE(descriptors_for(kMachines * kMaxConnectionsPerPeer + 500)) << "too few file descriptors for the test";
  const auto& own = owner();
  const std::string login = R"({"username":")" + own.username + R"(","password":")" + own.password + R"("})";

  KeptAliveFlood flood(kMachines, kMaxConnectionsPerPeer, kEvery);
  while (!flood.opened()) std::this_thread::sleep_for(50ms);
  const auto until = Clock::now() + kRounds * kEvery;
  int sign_ins = 0;
  Clock::duration longest{};  // a figure
  do {
    const auto t0 = Clock::now();
    const auto r = api("POST", "/api/auth/login", login, "", {}, "127.0.0.26");
    const auto took = Clock::now() - t0;
    EXPECT_EQ(r.status, 200) << sign_ins << ": " << r.body;
    EXPECT_LT(took, kHeadTimeout) << sign_ins;
    longest = std::max(longest, took);
    ++sign_ins;
    std::this_thread::sleep_for(50ms);  // a moment for the flood to take back the place the sign-in left
  } while (Clock::now() < until && !HasFailure());
  EXPECT_GE(sign_ins, 2);
  std::printf("[ figures  ] %d sign-ins beside the flood, the longest %lld ms; the flood opened %zu again\n", sign_ins,
              ms(longest), flood.opened_again());
}

}  // namespace
}  // namespace korvani::test::slow_clients_test
