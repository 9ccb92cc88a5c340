// Senders nobody judged against the real program: heads that announce large bodies, bodies that
// stop short of their end, HTTP/2 streams that send their heads and nothing more. They hold
// only a small share of the body memory: the signed-in users' writes and the sign-ins from the
// window's address are answered throughout, and the program's memory does not follow them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <numeric>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "server/http.h"
#include "server/http_server.h"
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

// Signed-in writes and reads, token renewals and sign-ins from 127.0.0.1 and from a machine
// that holds nothing for a while, each answered 200; gives the program's highest resident size
// meanwhile.
long served_throughout(TestUser user, const std::string& label) {
  static int customer = 0;
  // The heads are in before the first write: a write that overlapped them left the room of
  // the one it kept out to every later one.
  std::this_thread::sleep_for(kTrickle);
  long highest = rss_kb();
  user = sign_in(user);  // a token pair of its own to renew
  const std::string credentials = R"({"username":")" + user.username + R"(","password":")" + user.password + R"("})";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(label + " round " + std::to_string(round));
    auto write = api("POST", "/api/customers", R"({"name":"Khách giữa dòng )" + std::to_string(++customer) + R"("})",
                     user.access_token);
    EXPECT_EQ(write.status, 200) << write.body;
    auto read = api("GET", "/api/customers", "", user.access_token);
    EXPECT_EQ(read.status, 200) << read.body;
    auto login = api("POST", "/api/auth/login", credentials);
    EXPECT_EQ(login.status, 200) << login.body;
    auto fresh = api("POST", "/api/auth/login", credentials, "", {}, "127.0.9." + std::to_string(1 + round));
    EXPECT_EQ(fresh.status, 200) << fresh.body;
    auto renewed = api("POST", "/api/auth/refresh", R"({"refresh_token":")" + user.refresh_token + R"("})");
    EXPECT_EQ(renewed.status, 200) << renewed.body;
    if (renewed.status == 200) {
      const auto pair = parse_json(renewed.body);
      if (auto t = pair.find("access_token")) user.access_token = t->as_string();
      if (auto t = pair.find("refresh_token")) user.refresh_token = t->as_string();
    }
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

// Sign-ins that announce their whole body and send one byte, from machines of the network:
// three of them with eleven HTTP/2 connections of a hundred streams each, twelve more with all
// the HTTP/1.1 connections a machine may open; and a user with no rights at all, from one more
// machine, sending one byte on eleven hundred streams to the routes that any account passes at
// the head. Each holds the bytes it sent, within its share: everyone's sign-ins, renewals,
// writes and reads are answered throughout (for less than the head time, which ends such a
// sign-in's body), and the program's memory does not follow them.
TEST(BodyBudget, SignInsAndStreamsOfAnyoneLeaveEverySignInAndWriteServed) {
  constexpr int kH2Machines = 3, kH2Conns = 11, kStreams = 100, kH1Machines = 12, kH1Conns = 256;
  ASSERT_TRUE(descriptors_for(kH1Machines * kH1Conns + kH2Machines * kH2Conns + 400))
      << "too few file descriptors for the test";
  const auto user = sign_in(create_user("giu.cua", "admin", "matkhau-giu-cua"));
  const auto nobody = sign_in(create_user("khong.quyen", "khong_quyen", "matkhau-khong-quyen"), "127.0.8.1");
  const long before = rss_kb();
  // Streams of one body byte each, on connections of their own.
  const auto streams = [](const std::vector<std::pair<std::string, std::string>>& routes, std::size_t length,
                          const std::string& token) {
    std::string opening = std::string(kH2Preface) + h2_frame(kH2Settings, 0, 0, "");
    for (int s = 0; s < kStreams; ++s) {
      const auto& [method, path] = routes[static_cast<std::size_t>(s) % routes.size()];
      std::string block = hpack_field(":method", method) + hpack_field(":scheme", "http") + hpack_field(":path", path) +
                          hpack_field(":authority", "x") + hpack_field("content-type", "application/json") +
                          hpack_field("content-length", std::to_string(length));
      if (!token.empty()) block += hpack_field("authorization", "Bearer " + token);
      opening += h2_frame(kH2Headers, kH2EndHeaders, 1 + 2 * s, block) + h2_frame(kH2Data, 0, 1 + 2 * s, "{");
    }
    return opening;
  };
  std::vector<std::pair<std::string, std::string>> h2;
  const auto sign_ins = streams({{"POST", "/api/auth/login"}}, kUnjudgedBodyLimit, "");
  for (int m = 0; m < kH2Machines; ++m)
    for (int c = 0; c < kH2Conns; ++c) h2.emplace_back("127.0.7." + std::to_string(1 + m), sign_ins);
  const auto writes = streams({{"POST", "/api/active-toggle"},
                               {"POST", "/api/auth/change-password"},
                               {"POST", "/api/auth/logout"},
                               {"POST", "/api/daily-lock/requests"},
                               {"POST", "/api/daily-lock/requests/x/approve"},
                               {"POST", "/api/daily-lock/requests/x/deny"},
                               {"POST", "/api/documents/rename"},
                               {"POST", "/api/roles"},
                               {"POST", "/api/tools/vat-repair/apply"},
                               {"PUT", "/api/roles/k"}},
                              kSmallBodyLimit, nobody.access_token);
  for (int c = 0; c < kH2Conns; ++c) h2.emplace_back("127.0.8.1", writes);
  HeldSenders streaming(live().port(), h2, 0, "", kTrickle,
                        [](RawConnection& c) { c.send_some(h2_frame(kH2Ping, 0, 0, "keepopen")); });
  EXPECT_EQ(streaming.not_connected(), 0u);
  std::vector<std::pair<std::string, std::string>> h1;
  const std::string sign_in_head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(kUnjudgedBodyLimit) + "\r\n\r\n{";
  for (int m = 0; m < kH1Machines; ++m)
    for (int c = 0; c < kH1Conns; ++c) h1.emplace_back("127.0.6." + std::to_string(1 + m), sign_in_head);
  HeldSenders connections(live().port(), h1, 0, "", kTrickle);
  EXPECT_EQ(connections.not_connected(), 0u);
  const long highest = served_throughout(user, "sign-in streams and connections");
  EXPECT_LT(highest - before, kRssMarginKb) << "kB more resident while they were held";
}

// The sizes of the bodies the live program has staged now: its open files in the data folder
// (unnamed, each a request's).
std::vector<std::uintmax_t> staged_sizes() {
  std::vector<std::uintmax_t> sizes;
  const std::string folder = live().data_dir().string() + "/";
  const auto fds = "/proc/" + std::to_string(live().process().pid()) + "/fd";
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (link_ec || target.rfind(folder, 0) != 0 || target.find(" (deleted)") == std::string::npos) continue;
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) sizes.push_back(static_cast<std::uintmax_t>(st.st_size));
  }
  return sizes;
}

// A sales account from three machines, fourteen connections each announcing an attachment of
// 26 MiB and sending all but 1 MiB of it: more than the whole staging budget together. The
// account stages no more than its share, and the owner's upload of 20 MB and an uploaded backup
// of 50 MB from the window are let in while it holds on.
TEST(BodyBudget, OneAccountsStagedUploadsLeaveTheOwnersUploadsRoom) {
  using namespace std::chrono_literals;
  const auto sales = sign_in(create_user("ban.hang.giu", "sales", "matkhau-ban-hang-giu"));
  constexpr std::size_t kAnnounced = 26u << 20, kSent = 25u << 20;
  const std::string head = "POST /api/attachments?entity_type=sale&entity_id=S-giu HTTP/1.1\r\nHost: x\r\n"
                           "Authorization: Bearer " + sales.access_token +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                           std::to_string(kAnnounced) + "\r\n\r\n";
  std::vector<std::pair<std::string, std::string>> opening;
  for (int m = 0; m < 3; ++m)
    for (int c = 0; c < 14; ++c) opening.emplace_back("127.0.5." + std::to_string(1 + m), head);
  HeldSenders holders(live().port(), opening, kSent, "", kTrickle);
  EXPECT_EQ(holders.not_connected(), 0u);
  // Held once all of it went out and every body still staged has all its bytes (those that
  // found no room were answered before or as they passed it).
  std::vector<std::uintmax_t> sizes;
  const auto by = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    sizes = staged_sizes();
    const bool settled = holders.body_sent() && !sizes.empty() &&
                         std::all_of(sizes.begin(), sizes.end(), [&](std::uintmax_t s) { return s == kSent; });
    if (settled || std::chrono::steady_clock::now() >= by) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(sizes.empty()) << "nothing of the uploads was staged";
  const auto staged = std::accumulate(sizes.begin(), sizes.end(), std::uintmax_t{0});
  EXPECT_LE(staged, kStagingDiskPerAccount) << "bytes staged for one account";
  const std::string boundary = "----korvani-held-upload";
  const auto form = [&](std::size_t size, const std::string& name) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\nContent-Type: application/pdf\r\n\r\n" + std::string(size, 'd') + "\r\n--" + boundary + "--\r\n";
  };
  auto attachment = http_call(live().port(), {"POST", "/api/attachments?entity_type=purchase&entity_id=P-chu",
                                              form(20u * 1000 * 1000, "chu.pdf"),
                                              {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                               {"Authorization", "Bearer " + token()}}});
  EXPECT_EQ(attachment.status, 200) << attachment.body;
  // Not a backup: refused by the restore for what it holds, once it was let in whole.
  auto restore = restore_by_upload(std::string(50u * 1000 * 1000, 'z'));
  EXPECT_NE(restore.status, 503) << restore.body;
  EXPECT_NE(restore.status, 507) << restore.body;
  EXPECT_NE(restore.status, 413) << restore.body;
}

}  // namespace
}  // namespace korvani::test::body_budget_test
