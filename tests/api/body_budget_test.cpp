// Senders nobody judged against the real program: heads that announce large bodies, bodies that
// stop short of their end, HTTP/2 streams that send their heads and nothing more. They hold
// only a small share of the body memory: the signed-in users' writes and the sign-ins from the
// window's address are answered throughout, and the program's memory does not follow them.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "support/h2_frames.h"
#include "support/raw_socket.h"

namespace korvani::test::body_budget_test {
namespace {

using namespace std::chrono_literals;

KORVANI_LIVE_SERVER();

// Connections from two machines of the network, each announcing a body of 1 MiB: together more
// than the whole body memory (256 MiB), which once went to the heads as they arrived.
constexpr std::size_t kConnections = 260;
constexpr std::size_t kAnnounced = 1 << 20;
// Every second a byte more, well within the stall time: the connections stay theirs.
constexpr auto kTrickle = 1s;
// The program's memory may grow by no more than this while they hold on.
constexpr long kRssMarginKb = 64 * 1024;

const char* const kMachines[] = {"127.0.0.2", "127.0.0.3"};
// A route of the permission layer, a sign-in (no token taken) and one that only needs a caller.
const char* const kPaths[] = {"/api/sales", "/api/auth/login", "/api/auth/logout"};

bool descriptors_for(std::size_t needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur >= needed;
}

long rss_kb() { return proc_status(live().process().pid(), "VmRSS"); }

// Signed-in writes and sign-ins from 127.0.0.1 for a while, each answered 200; gives the
// program's highest resident size meanwhile.
long served_throughout(const TestUser& user, const std::string& label) {
  static int customer = 0;
  // The heads are in before the first write: a write that overlapped them left the room of
  // the one it kept out to every later one.
  std::this_thread::sleep_for(kTrickle);
  long highest = rss_kb();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(label + " round " + std::to_string(round));
    auto write = api("POST", "/api/customers", R"({"name":"Khách giữa dòng )" + std::to_string(++customer) + R"("})",
                     user.access_token);
    EXPECT_EQ(write.status, 200) << write.body;
    auto login = api("POST", "/api/auth/login",
                     R"({"username":")" + user.username + R"(","password":")" + user.password + R"("})");
    EXPECT_EQ(login.status, 200) << login.body;
    highest = std::max(highest, rss_kb());
    std::this_thread::sleep_for(500ms);
  }
  return highest;
}

TEST(BodyBudget, HeadsAndShortBodiesOfNoOneLeaveWritesAndSignInsServed) {
  ASSERT_TRUE(descriptors_for(kConnections + 200)) << "too few file descriptors for the test";
  const auto user = sign_in(create_user("giu.dong", "admin", "matkhau-giu-dong"));
  struct Case {
    std::string label;
    std::size_t body;  // bytes of the announced body sent before the trickle
  };
  const Case cases[] = {{"heads only", 0}, {"all but 64 bytes", kAnnounced - 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const long before = rss_kb();
    std::vector<std::pair<std::string, std::string>> opening;
    for (std::size_t i = 0; i < kConnections; ++i)
      opening.emplace_back(kMachines[i % 2], "POST " + std::string(kPaths[i % 3]) +
                                                 " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                                 "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n");
    HeldSenders holders(live().port(), opening, c.body, "x", kTrickle);
    EXPECT_EQ(holders.not_connected(), 0u);
    const long highest = served_throughout(user, c.label);
    EXPECT_LT(highest - before, kRssMarginKb) << "kB more resident while the bodies were held";
  }
}

// Over HTTP/2: three connections of one machine, a hundred streams each that send a head
// announcing 1 MiB and nothing more, the connections kept busy with PINGs alone.
TEST(BodyBudget, Http2StreamsOfHeadsAloneLeaveWritesAndSignInsServed) {
  const auto user = sign_in(create_user("giu.luong", "admin", "matkhau-giu-luong"));
  constexpr int kConns = 3, kStreams = 100;
  const std::string head_block = hpack_field(":method", "POST") + hpack_field(":scheme", "http") +
                                 hpack_field(":path", "/api/sales") + hpack_field(":authority", "x") +
                                 hpack_field("content-type", "application/json") +
                                 hpack_field("content-length", std::to_string(kAnnounced));
  std::string opening = std::string(kH2Preface) + h2_frame(kH2Settings, 0, 0, "");
  for (int s = 0; s < kStreams; ++s) opening += h2_frame(kH2Headers, kH2EndHeaders, 1 + 2 * s, head_block);
  const long before = rss_kb();
  std::vector<std::pair<std::string, std::string>> conns(kConns, {kMachines[0], opening});
  HeldSenders holders(live().port(), conns, 0, "", kTrickle,
                      [](RawConnection& c) { c.send_some(h2_frame(kH2Ping, 0, 0, "keepopen")); });
  EXPECT_EQ(holders.not_connected(), 0u);
  const long highest = served_throughout(user, "http/2");
  EXPECT_LT(highest - before, kRssMarginKb) << "kB more resident while the streams were held";
}

}  // namespace
}  // namespace korvani::test::body_budget_test
