// The HTTP transport of the real program: pipelining, its own head limits, what refused or
// broken requests leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "api/api_support.h"
#include "server/http_server.h"
#include "support/h2_client.h"
#include "support/h2_frames.h"
#include "support/raw_socket.h"

namespace korvani::test::transport_test {
namespace {

using namespace std::chrono_literals;

KORVANI_LIVE_SERVER();

int port() { return live().port(); }
pid_t pid() { return live().process().pid(); }

TEST(Transport, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection c(port());
  ASSERT_TRUE(c.connected());
  c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /api/nope HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto three = c.responses(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].status, 200);
  EXPECT_EQ(three[1].status, 404);
  EXPECT_EQ(three[2].status, 200);
  EXPECT_EQ(three[2].body, R"({"status":"ok","version":"0.1.0"})");

  const std::string body = R"({"username":"khong-co","password":"sai"})";
  c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  auto two = c.responses(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].status, 200);
  EXPECT_EQ(two[1].status, 401) << two[1].body;
  EXPECT_EQ(two[1].header("content-type"), "application/json");
}

// A head that arrives in pieces, cut inside the request line and inside the fields.
TEST(Transport, AHeadInPiecesIsServed) {
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-One: " + std::string(3000, 'a') +
                           "\r\nX-Two: b\r\n\r\n";
  for (std::size_t piece : {1u, 7u, 100u, 2000u}) {
    SCOPED_TRACE(piece);
    RawConnection c(port());
    for (std::size_t at = 0; at < head.size(); at += piece) {
      c.send(head.substr(at, piece));
      if (at < 40 || at % 500 < piece) std::this_thread::sleep_for(2ms);
    }
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
  }
}

TEST(Transport, OversizedHeadsAreRefusedAndLeaveNothingBehind) {
  struct Case {
    std::string head;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"GET /" + std::string(kMaxRequestLineBytes + 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, "URI Too Long"},
      {"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeadBytes, 'b') + "\r\n\r\n", 431,
       "Request Header Fields Too Large"},
      {"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Endless: " + std::string(2 * kMaxHeadBytes, 'c'), 431,
       "Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawConnection conn(port());
    conn.send(c.head);
    auto res = conn.responses(1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].status, c.status);
    EXPECT_EQ(res[0].body, c.text);
    EXPECT_EQ(res[0].header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res[0].header("connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer(5s));
  }
  // A head just inside the limits is served.
  RawConnection fits(port());
  fits.send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Fits: " + std::string(kMaxHeadBytes - 100, 'd') + "\r\n\r\n");
  auto ok = fits.responses(1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].status, 200);

  // Sixteen at once, then the memory they took is given back.
  auto round = [] {
    std::vector<RawConnection> conns;
    for (int i = 0; i < 16; ++i) conns.emplace_back(port());
    for (auto& c : conns) c.send("GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4 * kMaxHeadBytes, 'e'));
    for (auto& c : conns) {
      auto r = c.responses(1);
      EXPECT_TRUE(!r.empty() && r[0].status == 431);
    }
  };
  round();  // the first round warms the allocator up
  std::this_thread::sleep_for(3s);
  const long before = proc_status(pid(), "VmRSS");
  round();
  std::this_thread::sleep_for(3s);  // refused connections linger for a moment
  const long after = proc_status(pid(), "VmRSS");
  EXPECT_LE(after, before + 1024) << "kB before " << before << ", after " << after;
  EXPECT_EQ(api("GET", "/api/health").status, 200);
  EXPECT_EQ(live().process().count_in_log("panicked"), 0);
}

// The head limit is exact, and the same over both protocols. Over HTTP/1.1 the head is the
// request line and the fields with every CRLF, the empty line's included; over HTTP/2 it is the
// header list size that HTTP/2 defines: each field's name and value plus 32, pseudo-fields
// included. Each size is sent as one large field and as about a hundred small ones.
TEST(Transport, TheHeadLimitIsExactOverBothProtocols) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  using Cost = std::size_t (*)(const std::string& name, std::size_t value_size);
  // Fields that cost `room` in all, each about `piece` (the whole room: one field).
  auto fill = [](std::size_t room, std::size_t piece, Cost cost) {
    Fields out;
    for (int i = 0; room > 0; ++i) {
      char name[24];
      std::snprintf(name, sizeof name, "x-fill-%04d", i);
      const std::size_t bare = cost(name, 0);
      std::size_t take = std::min(room, piece);
      if (room - take < bare + 16) take = room;  // the rest would not make a field of its own
      out.emplace_back(name, std::string(take - bare, 'a'));
      room -= take;
    }
    return out;
  };
  const Cost h1_cost = [](const std::string& name, std::size_t value) { return name.size() + 2 + value + 2; };
  const Cost h2_cost = [](const std::string& name, std::size_t value) { return name.size() + value + 32; };
  const std::string h1_start = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  const std::string authority = "127.0.0.1:" + std::to_string(port());
  const std::size_t h2_pseudo = h2_cost(":method", 3) + h2_cost(":path", 11) + h2_cost(":scheme", 4) +
                                h2_cost(":authority", authority.size());

  struct Case {
    std::ptrdiff_t off_limit;
    int status;
  };
  const Case cases[] = {{-1, 200}, {0, 200}, {1, 431}};
  for (const std::size_t piece : {kMaxHeadBytes, std::size_t{650}}) {
    for (const auto& c : cases) {
      const std::size_t size = kMaxHeadBytes + c.off_limit;
      SCOPED_TRACE("head of " + std::to_string(size) + " bytes in fields of about " + std::to_string(piece));

      std::string head = h1_start;
      for (const auto& [n, v] : fill(size - h1_start.size() - 2, piece, h1_cost)) head += n + ": " + v + "\r\n";
      head += "\r\n";
      ASSERT_EQ(head.size(), size);
      RawConnection conn(port());
      conn.send(head);
      auto r1 = conn.responses(1);
      ASSERT_EQ(r1.size(), 1u);
      EXPECT_EQ(r1[0].status, c.status) << "HTTP/1.1";

      HttpCall call{"GET", "/api/health", "", fill(size - h2_pseudo, piece, h2_cost)};
      std::size_t h2_size = h2_pseudo;
      for (const auto& [n, v] : call.headers) h2_size += h2_cost(n, v.size());
      ASSERT_EQ(h2_size, size);
      auto r2 = h2_call(port(), call);
      EXPECT_EQ(r2.status, c.status) << "HTTP/2";
      if (c.status == 431) {
        EXPECT_EQ(r2.body, "Request Header Fields Too Large");
      }
    }
  }
  EXPECT_EQ(api("GET", "/api/health").status, 200);
}

// What a client sends the moment it has an answer may be taken up by the worker that sent the
// answer; whatever it is, it gets the answer it gets on a fresh connection, and a connection
// that is kept stays usable.
TEST(Transport, WhatFollowsAnAnswerAtOnceIsServedLikeAnyRequest) {
  const std::string login = R"({"username":"khong-co","password":"sai"})";
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, 20 ms apart
    std::vector<int> statuses;
    std::string last_body;  // "" : not checked
    bool closes;
  };
  const Case cases[] = {
      {"a GET", {health}, {200}, R"({"status":"ok","version":"0.1.0"})", false},
      {"a GET of no route", {"GET /api/khong-co HTTP/1.1\r\nHost: x\r\n\r\n"}, {404}, "", false},
      {"a signed-in read",
       {"GET /api/products?limit=2 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + owner().access_token + "\r\n\r\n"},
       {200},
       "",
       false},
      {"a POST with its body",
       {"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(login.size()) + "\r\n\r\n" + login},
       {401},
       "",
       false},
      {"a POST whose body comes later",
       {"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(login.size()) + "\r\n\r\n",
        login},
       {401},
       "",
       false},
      {"a head in two pieces", {"GET /api/hea", "lth HTTP/1.1\r\nHost: x\r\n\r\n"}, {200}, "", false},
      {"two at once", {health + health}, {200, 200}, "", false},
      {"a request line too long", {"GET /" + std::string(kMaxRequestLineBytes + 10, 'a') + " HTTP/1.1\r\n\r\n"},
       {414}, "URI Too Long", true},
      {"a head too large", {"GET /api/health HTTP/1.1\r\nX-Big: " + std::string(kMaxHeadBytes, 'b') + "\r\n\r\n"},
       {431}, "Request Header Fields Too Large", true},
      {"a malformed head", {"GET /api/health NOT-HTTP\r\nHost: x\r\n\r\n"}, {400}, "Bad Request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    conn.send(health);
    ASSERT_EQ(conn.responses(1).size(), 1u);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      conn.send(c.pieces[i]);
    }
    auto got = conn.responses(c.statuses.size());
    ASSERT_EQ(got.size(), c.statuses.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].status, c.statuses[i]) << got[i].body;
    if (!c.last_body.empty()) {
      EXPECT_EQ(got.back().body, c.last_body);
    }
    if (c.closes) {
      EXPECT_EQ(got.back().header("connection"), "close");
      EXPECT_TRUE(conn.closed_by_peer(5s));
    } else {
      conn.send(health);
      auto after = conn.responses(1);
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].status, 200);
    }
  }
  EXPECT_EQ(live().process().count_in_log("panicked"), 0);
}

// A body that stops short of its declared length holds no worker, before or after the close.
TEST(Transport, ABodyCutShortHoldsNoWorker) {
  std::vector<RawConnection> conns;
  for (unsigned i = 0; i < kWorkerThreads + 8; ++i) {
    conns.emplace_back(port());
    conns.back().send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000\r\n\r\n{\"username\":");
  }
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api("GET", "/api/health").status, 200);
  EXPECT_EQ(api("GET", "/api/products?limit=5", "", owner().access_token).status, 200);
  for (auto& c : conns) c.close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(api("GET", "/api/products?limit=5", "", owner().access_token).status, 200);
  // A worker held by a stalled body is let go only at the stall timeout (60 s), or when its
  // connection's close is seen: three short reads beside them take a small part of that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStallTimeout / 4);
  EXPECT_EQ(live().process().count_in_log("panicked"), 0);
}

// HTTP/2 against the real program: the audit layer's peer is the connection's peer.
TEST(Transport, Http2RequestsReachTheRealProgram) {
  auto results = h2_calls(port(), {{"GET", "/api/health", {}, {}},
                                   {"GET", "/api/products?limit=5", {}, {{"Authorization", "Bearer " + owner().access_token}}},
                                   {"GET", "/api/products", {}, {}}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, 200);
  EXPECT_EQ(results[1].status, 200) << results[1].body;
  EXPECT_EQ(results[2].status, 401);
}

// One HTTP/2 connection that holds its hundred streams open, then sends HEADERS frames past
// them, each of 14 bytes whose :path announces 70,000 (longer than a header decoder takes, so
// each is marked for its 431), and each refused by the stream limit: the marks of streams
// that never open are not kept. (The program once kept every one and grew by about 45 bytes a
// frame, some 90 MB here; the connection's own buffers stay far below the bound.)
TEST(Transport, RefusedHttp2HeadsWithOverlongFieldsHoldNothing) {
  constexpr std::size_t kFrames = 2'000'000;
  constexpr long kRssMarginKb = 16 * 1024;
  RawConnection c(port(), "127.0.0.2");
  ASSERT_TRUE(c.connected());
  std::string opening = std::string(kH2Preface) + h2_frame(kH2Settings, 0, 0, "");
  const std::string open_block = hpack_field(":method", "POST") + hpack_field(":scheme", "http") +
                                 hpack_field(":path", "/api/customers") + hpack_field(":authority", "x") +
                                 hpack_field("content-length", "10");
  for (std::uint32_t s = 0; s < kMaxConcurrentStreams; ++s) opening += h2_frame(kH2Headers, kH2EndHeaders, 1 + 2 * s, open_block);
  ASSERT_TRUE(c.send(opening));
  // A literal field with the indexed name :path (index 4) and a value of 70,000 bytes of which
  // none follows: the block ends with the frame.
  const std::string overlong("\x04\x7f\xf1\xa1\x04", 5);
  const long before = proc_status(pid(), "VmRSS");
  std::atomic<bool> sending{true};
  std::atomic<bool> open{true};
  std::thread reader([&] {
    while (sending && open) open = c.discard(50ms);
  });
  std::uint32_t stream = 1 + 2 * kMaxConcurrentStreams;
  long highest = before;
  for (std::size_t sent = 0; sent < kFrames && open;) {
    std::string batch;
    for (int i = 0; i < 10000; ++i, ++sent, stream += 2)
      batch += h2_frame(kH2Headers, kH2EndHeaders | kH2EndStream, stream, overlong);
    if (!c.send(batch)) break;
    if (sent % 100000 == 0) highest = std::max(highest, proc_status(pid(), "VmRSS"));
  }
  sending = false;
  reader.join();
  highest = std::max(highest, proc_status(pid(), "VmRSS"));
  std::printf("[ figures  ] %u refused heads sent; resident %ld kB before, %ld kB at most\n", (stream - 201) / 2, before,
              highest);
  EXPECT_LT(highest - before, kRssMarginKb) << "kB more resident";
  // Served or closed, never grown: a connection still open answers a PING (once it has read
  // what was sent before it).
  bool served = false;
  if (open && c.send(h2_frame(kH2Ping, 0, 0, "stillok!"))) {
    std::string tail;
    for (int i = 0; i < 150 && !served; ++i) {
      tail += c.receive(200ms);
      served = tail.find("stillok!") != std::string::npos;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  }
  std::vector<RawConnection> gone;
  gone.push_back(std::move(c));
  EXPECT_TRUE(served || count_closed_by_peer(gone) == 1) << "neither served nor closed";
  EXPECT_EQ(api("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace korvani::test::transport_test
