// The tunnel against a relay and a local HTTP server written here: connecting, the greeting,
// TLS verification, forwarding, keep-alive, reconnection with back-off, and stopping.
#include <cctype>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <httplib.h>

#include "server/error.h"
#include "server/logging.h"
#include "server/relay_mark.h"
#include "server/tunnel/forward.h"
#include "server/tunnel/frames.h"
#include "server/tunnel/relay_connection.h"
#include "server/tunnel/supervisor.h"
#include "server/tunnel/tunnel.h"
#include "tunnel/json_parse.h"
#include "tunnel/test_relay.h"

namespace korvani::tunnel {
namespace {

using namespace std::chrono_literals;
using test::RelayEvent;
using test::TestRelay;
using Clock = std::chrono::steady_clock;

// Log lines of the tunnel, as the observer saw them.
class LogLines {
 public:
  LogLines() {
    log::set_observer([this](std::string_view target, log::Level level, std::string_view text) {
      if (target != "korvani_desktop::server::tunnel") return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(level)) + " " + std::string(text));
    });
  }
  ~LogLines() { log::set_observer(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  int count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // A give-up, not a bound: as long as the test relay waits for its events.
  bool wait_for(const std::string& line, std::chrono::milliseconds wait = 20s) {
    for (auto until = Clock::now() + wait; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (count(line) > 0) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The local HTTP server the tunnel forwards to.
class LocalServer {
 public:
  LocalServer() {
    server_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      std::string dump;
      for (const auto& [name, value] : req.headers) dump += name + ": " + value + "\n";
      res.set_content(dump, "text/plain");
    });
    auto method = [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.method, "text/plain"); };
    server_.Get("/method", method);
    server_.Post("/method", method);
    server_.Patch("/method", method);
    server_.Put("/method", method);
    server_.Delete("/method", method);
    server_.Options("/method", method);
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++echoes_;
      res.set_content(req.body, "application/octet-stream");
    });
    server_.Get("/non-ascii", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Name", "Tiếng Việt");
      res.set_header("X-Plain", "ok\tfine");
      res.set_content("x", "text/plain");
    });
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("part one,", 9);
        sink.write("part two", 8);
        sink.done();
        return true;
      });
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("slow", "text/plain");
    });
    server_.Get("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("fast", "text/plain"); });
    server_.Get("/to-local", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/method"); });
    server_.Get("/to-own-address", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/method");
    });
    server_.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/method", 303); });
    server_.Get("/to-elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://example.invalid/steal");
    });
    server_.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    // Held until release_holds(): the requests that the forwarder has under way at once.
    server_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(hold_mutex_);
      ++held_;
      most_held_ = std::max(most_held_, held_);
      hold_changed_.notify_all();
      hold_changed_.wait(lock, [this] { return released_; });
      --held_;
      res.set_content("held", "text/plain");
    });
    // Room for every request the forwarder may have under way, and more.
    server_.new_task_queue = [] { return new httplib::ThreadPool(2 * kMaxForwardsInFlight); };
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  int echoes() const { return echoes_; }  // bodies that reached /echo whole

  // /hold holds its requests from now on, until release_holds().
  void hold() {
    std::lock_guard lock(hold_mutex_);
    released_ = false;
    most_held_ = 0;
  }
  void release_holds() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_changed_.notify_all();
  }
  // Waits until `count` requests are held; false when they were not within the give-up.
  bool wait_held(std::size_t count) {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, 60s, [&] { return held_ >= count; });
  }
  std::size_t most_held() {
    std::lock_guard lock(hold_mutex_);
    return most_held_;
  }

 private:
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  std::size_t held_ = 0, most_held_ = 0;
  bool released_ = true;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::atomic<int> echoes_{0};
};

LocalServer& local_server() {
  static LocalServer server;
  return server;
}

// As a program should, this one stops the tunnel's loop and joins its threads before main
// returns, so that none of them runs on into the destruction of the statics.
class JoinTheTunnelThreads : public ::testing::Environment {
 public:
  void TearDown() override { stop_runtime(); }
};
[[maybe_unused]] ::testing::Environment* const kJoinTheTunnelThreads =
    ::testing::AddGlobalTestEnvironment(new JoinTheTunnelThreads);

std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A port nothing listens on (a moment ago).
int test_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  ::close(fd);
  return ntohs(at.sin_port);
}

WsRequest request_for(std::string method, std::string uri, HeaderPairs headers = {}, std::string body = {}) {
  return WsRequest{"r1", std::move(method), std::move(uri), std::move(headers), std::move(body)};
}

std::string header_of(const WsResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

// A header of a reply as the relay reads it: [name, value] pairs.
std::string header_of_json(const nlohmann::json& reply, const std::string& name) {
  for (const auto& pair : reply["headers"])
    if (pair[0] == name) return pair[1].get<std::string>();
  return "<none>";
}

TEST(Forwarding, MapsMethodsAndSendsTheTargetAsGiven) {
  LocalClient client(local_server().port());
  struct Case {
    const char* relayed;
    const char* seen;
  };
  const Case cases[] = {{"TRACE", "GET"}, {"PATCH", "PATCH"}, {"get", "GET"}, {"DELETE", "DELETE"},
                        {"OPTIONS", "OPTIONS"}, {"CONNECT", "GET"}};
  for (const auto& c : cases) {
    auto reply = forward_relay_request(request_for(c.relayed, "/method"), client);
    EXPECT_EQ(reply.status, 200) << c.relayed;
    EXPECT_EQ(reply.body, c.seen) << c.relayed;
    EXPECT_EQ(reply.id, "r1");
  }
}

TEST(Forwarding, RemovesTheFourFieldsAndKeepsRepeatedOnes) {
  LocalClient client(local_server().port());
  auto reply = forward_relay_request(request_for("GET", "/headers",
                                                 {{"HOST", "t1.relay.test"},
                                                  {"Content-Length", "99"},
                                                  {"Connection", "upgrade"},
                                                  {"Transfer-Encoding", "chunked"},
                                                  {"Cookie", "a=1"},
                                                  {"cookie", "b=2"},
                                                  {"X-Forwarded-For", "203.0.113.7"}}),
                                     client);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto& seen = reply.body;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(local_server().port()) + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("t1.relay.test"), std::string::npos) << seen;
  // The local server lists its own REMOTE_PORT too, which may hold "99": look for the field.
  std::string lower = seen;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(lower.find("content-length: 99\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("upgrade"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("chunked"), std::string::npos) << seen;
  EXPECT_NE(seen.find("a=1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("b=2"), std::string::npos) << seen;
  EXPECT_NE(seen.find("x-forwarded-for: 203.0.113.7"), std::string::npos) << seen;
  EXPECT_NE(seen.find("accept: */*"), std::string::npos) << seen;

  auto own_accept = forward_relay_request(request_for("GET", "/headers", {{"Accept", "text/html"}}), client);
  EXPECT_EQ(own_accept.body.find("*/*"), std::string::npos) << own_accept.body;
}

TEST(Forwarding, AddsOurMarkAndNoClientNameOfItsOwn) {
  LocalClient client(local_server().port());
  // The relayed request had no User-Agent, and a visitor's copy of the mark.
  auto reply = forward_relay_request(request_for("GET", "/headers", {{"X-Korvani-Relay-Mark", "forged"}}), client);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string seen = lower_ascii(reply.body);
  EXPECT_EQ(seen.find("user-agent"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("forged"), std::string::npos) << seen;
  EXPECT_NE(seen.find("x-korvani-relay-mark: " + relay_mark() + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("x-korvani-relay-mark"), seen.rfind("x-korvani-relay-mark")) << "one mark only\n" << seen;

  auto named = forward_relay_request(request_for("GET", "/headers", {{"User-Agent", "Mozilla/5.0 (khách)"}}), client);
  EXPECT_NE(lower_ascii(named.body).find("user-agent: mozilla/5.0 (khách)\n"), std::string::npos) << named.body;
  EXPECT_EQ(lower_ascii(named.body).find("user-agent"), lower_ascii(named.body).rfind("user-agent")) << named.body;
}

TEST(Forwarding, CopiesTheAnswerAsTheServerSentIt) {
  LocalClient client(local_server().port());
  auto odd = forward_relay_request(request_for("GET", "/non-ascii"), client);
  EXPECT_EQ(header_of(odd, "x-name"), "");
  EXPECT_EQ(header_of(odd, "x-plain"), "ok\tfine");
  for (const auto& [name, value] : odd.headers) EXPECT_EQ(name, lower_ascii(name));

  auto chunked = forward_relay_request(request_for("GET", "/chunked"), client);
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "part one,part two");
  EXPECT_EQ(header_of(chunked, "transfer-encoding"), "chunked");

  auto empty = forward_relay_request(request_for("GET", "/empty"), client);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(write_ws_response(empty).find(R"("status":204)"), write_ws_response(empty).find("\"status\""));
}

TEST(Forwarding, FollowsOnlyRedirectsToTheLocalServer) {
  LocalClient client(local_server().port());
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* body_start;
  };
  const Case cases[] = {
      {"GET", "/to-local", 200, "GET"},
      {"GET", "/to-own-address", 200, "GET"},
      {"POST", "/see-other", 200, "GET"},
      {"GET", "/to-elsewhere", 302, ""},
      {"GET", "/loop/0", 502, "Local server error: "},
  };
  for (const auto& c : cases) {
    auto reply = forward_relay_request(request_for(c.method, c.uri), client);
    EXPECT_EQ(reply.status, c.status) << c.uri;
    EXPECT_EQ(reply.body.substr(0, std::strlen(c.body_start)), c.body_start) << c.uri << ": " << reply.body;
  }
  auto away = forward_relay_request(request_for("GET", "/to-elsewhere"), client);
  EXPECT_EQ(header_of(away, "location"), "http://example.invalid/steal");
}

TEST(Forwarding, RequestsThatCannotBeBuiltOrSentGetTheFailureReply) {
  LogLines logs;
  LocalClient client(local_server().port());
  const int before = local_server().requests();
  const WsRequest cases[] = {
      request_for("GET", "api/health"),
      request_for("GET", "//"),  // accepted form, for contrast below
      request_for("GET", "/method", {{"X-Bad", "a\r\nInjected: yes"}}),
      request_for("GET", "/method", {{"Bad Name", "x"}}),
      request_for("GET", "/method with space"),
  };
  for (const auto& request : cases) {
    auto reply = forward_relay_request(request, client);
    if (request.uri == "//") continue;
    EXPECT_EQ(reply.status, 502) << request.uri;
    EXPECT_EQ(reply.headers, (HeaderPairs{{"content-type", "text/plain"}}));
    EXPECT_EQ(reply.body.rfind("Local server error: ", 0), 0u) << reply.body;
  }
  // Only "//" reached the server: the others were refused before anything was sent.
  EXPECT_EQ(local_server().requests(), before + 1);
  EXPECT_GE(logs.take().size(), 4u);

  LocalClient nobody(test_free_port());
  auto refused = forward_relay_request(request_for("GET", "/api/health"), nobody);
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.rfind("Local server error: ", 0), 0u) << refused.body;
}

// --- The relay connection ---

class RelayEnv {
 public:
  explicit RelayEnv(const std::string& url, const std::string& domain = "relay.test") {
    ::setenv("KORVANI_RELAY_URL", url.c_str(), 1);
    ::setenv("KORVANI_RELAY_DOMAIN", domain.c_str(), 1);
  }
  ~RelayEnv() {
    ::unsetenv("KORVANI_RELAY_URL");
    ::unsetenv("KORVANI_RELAY_DOMAIN");
  }
};

// The message of connect_relay's failure, or "" when it connected.
std::string connect_failure(std::string* cause = nullptr) {
  try {
    run_blocking(connect_relay()).connection->drop();
    return "";
  } catch (const Error& e) {
    if (cause)
      for (const auto& link : e.causes()) *cause += link.text + "; ";
    return e.message();
  }
}

TEST(RelayConnection, SkipsEverythingBeforeAValidGreetingAndSendsAPlainHandshake) {
  TestRelay relay;
  RelayEnv env(relay.url());
  relay.set_preamble(true);
  relay.set_greeting("t1");
  auto connected = run_blocking(connect_relay());
  EXPECT_EQ(connected.tunnel_id, "t1");
  auto session = relay.next_session();
  ASSERT_TRUE(session);
  auto head = lower_ascii(session->handshake());
  EXPECT_NE(head.find("host: 127.0.0.1:" + std::to_string(relay.port()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("sec-websocket-version: 13"), std::string::npos) << head;
  EXPECT_NE(head.find("get /ws/tunnel http/1.1"), std::string::npos) << head;
  for (const char* absent : {"user-agent", "sec-websocket-extensions", "sec-websocket-protocol", "authorization", "cookie"})
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << head;
  connected.connection->drop();
  auto end = session->wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, RelayEvent::Kind::Dropped) << end->data;
}

TEST(RelayConnection, FailuresNameTheirStep) {
  TestRelay relay;
  struct Case {
    const char* name;
    std::string url;
    bool close_at_once;
    const char* expected;
  };
  const int nobody = test_free_port();
  const Case cases[] = {
      {"closes at once", relay.url(), true, "Relay đóng kết nối trước khi chào"},
      {"empty URL", "", false, "Không kết nối được máy chủ trung chuyển Korvani"},
      {"http URL", "http://127.0.0.1:" + std::to_string(relay.port()) + "/ws/tunnel", false,
       "Không kết nối được máy chủ trung chuyển Korvani"},
      {"no listener", "ws://127.0.0.1:" + std::to_string(nobody) + "/ws/tunnel", false,
       "Không kết nối được máy chủ trung chuyển Korvani"},
      {"no such host", "ws://no-such-host.invalid/ws/tunnel", false, "Không kết nối được máy chủ trung chuyển Korvani"},
  };
  for (const auto& c : cases) {
    RelayEnv env(c.url);
    relay.set_close_at_once(c.close_at_once);
    relay.set_greeting("t1");
    std::string cause;
    EXPECT_EQ(connect_failure(&cause), c.expected) << c.name;
    if (std::string(c.expected) == "Không kết nối được máy chủ trung chuyển Korvani") {
      EXPECT_FALSE(cause.empty()) << c.name;
    }
  }
}

// The tunnel's own limits on a relay's greeting and on the connection's handshake.
constexpr auto kGreetingLimit = 10s;
constexpr auto kHandshakeLimit = 20s;

TEST(RelayConnection, ASilentRelayTimesOutAfterTenSeconds) {
  TestRelay relay;
  RelayEnv env(relay.url());
  relay.set_greeting(std::nullopt);
  const auto began = Clock::now();
  EXPECT_EQ(connect_failure(), "Quá hạn chờ tin chào từ relay");
  const auto took = Clock::now() - began;
  EXPECT_GE(took, kGreetingLimit);
  // The greeting's own 10 s and no more: in its place the handshake's 20 s, or the wait started
  // over, would come to 20 s; a loaded machine adds a second or two.
  EXPECT_LT(took, kGreetingLimit + kGreetingLimit / 2);
  auto session = relay.next_session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->wait_end(kGreetingLimit)) << "the connection is dropped after the time limit";
}

TEST(RelayConnection, AHandshakeThatNeverAnswersGivesUpAfterTwentySeconds) {
  // A listener that never accepts: the system completes TCP, nobody answers the upgrade.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  RelayEnv env("ws://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/ws/tunnel");
  const auto began = Clock::now();
  std::string cause;
  EXPECT_EQ(connect_failure(&cause), "Không kết nối được máy chủ trung chuyển Korvani");
  const auto took = Clock::now() - began;
  EXPECT_GE(took, kHandshakeLimit);
  // The handshake's own 20 s and no more: the greeting's 10 s added after it, or the wait started
  // over, would come to 30 s or more; a loaded machine adds a second or two.
  EXPECT_LT(took, kHandshakeLimit + kGreetingLimit / 2);
  EXPECT_NE(cause.find("20 s"), std::string::npos) << cause;
  ::close(fd);
}

TEST(RelayConnection, WssVerifiesTheCertificateAgainstTheHost) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvani-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  test::TlsIdentity right, wrong;
  const auto ca = test::make_test_ca((dir / "a").string(), "127.0.0.1", right);
  const auto other_ca = test::make_test_ca((dir / "b").string(), "other.test", wrong);
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  {
    TestRelay relay(0, right);
    RelayEnv env(relay.url());
    relay.set_greeting("secure");
    auto connected = run_blocking(connect_relay());
    EXPECT_EQ(connected.tunnel_id, "secure");
    connected.connection->drop();
  }
  {
    ::setenv("SSL_CERT_FILE", other_ca.c_str(), 1);
    TestRelay relay(0, wrong);
    RelayEnv env(relay.url());
    relay.set_greeting("secure");
    std::string cause;
    EXPECT_EQ(connect_failure(&cause), "Không kết nối được máy chủ trung chuyển Korvani");
    EXPECT_NE(cause.find("certificate"), std::string::npos) << cause;
  }
  {
    // A certificate for 127.0.0.1 from an authority that is not trusted.
    ::setenv("SSL_CERT_FILE", other_ca.c_str(), 1);
    TestRelay relay(0, right);
    RelayEnv env(relay.url());
    relay.set_greeting("secure");
    EXPECT_EQ(connect_failure(), "Không kết nối được máy chủ trung chuyển Korvani");
  }
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

// --- The supervisor, through the control operations ---

class RunningTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<TestRelay>();
    env_ = std::make_unique<RelayEnv>(relay_->url());
    relay_->set_greeting("t1");
    auto status = start_tunnel(local_server().port());
    ASSERT_TRUE(status.active);
    ASSERT_EQ(status.url, "https://t1.relay.test");
    session_ = relay_->next_session();
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // The supervisor ends on its own thread: the next test starts once its last line is written.
    const bool running = tunnel_status().active;
    stop_tunnel();
    if (running) logs_.wait_for("INFO Tunnel supervisor exited");
    session_.reset();
    relay_.reset();
  }

  // Built in one piece: a frame may carry tens of MiB, and each growth of a string that large
  // costs a copy and fresh memory.
  std::string frame(const std::string& id, const std::string& method, const std::string& uri, const std::string& body = "",
                    const std::string& headers = "[]") {
    const auto encoded = base64_encode(body);
    std::string text;
    text.reserve(64 + id.size() + method.size() + uri.size() + headers.size() + encoded.size());
    text.append(R"({"id":")").append(id).append(R"(","method":")").append(method).append(R"(","uri":")");
    text.append(uri).append(R"(","headers":)").append(headers).append(R"(,"body":")").append(encoded).append("\"}");
    return text;
  }

  LogLines logs_;
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<RelayEnv> env_;
  std::shared_ptr<test::RelaySession> session_;
};

TEST_F(RunningTunnel, RepliesGoOutInCompletionOrderWithTheirOwnIds) {
  session_->send_text(frame("slow-1", "GET", "/slow"));
  session_->send_text(frame("fast-2", "GET", "/fast"));
  auto first = session_->next_text();
  auto second = session_->next_text();
  ASSERT_TRUE(first && second);
  auto a = test::parse_json(*first), b = test::parse_json(*second);
  EXPECT_EQ(a["id"], "fast-2");
  EXPECT_EQ(base64_decode(a["body"].get<std::string>()), "fast");
  EXPECT_EQ(b["id"], "slow-1");
  EXPECT_EQ(base64_decode(b["body"].get<std::string>()), "slow");
}

TEST_F(RunningTunnel, ARelayPingIsAnsweredWithItsPayload) {
  session_->send_ping("abc");
  // A Pong that never comes is the fault; a loaded machine may take seconds to send it.
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    auto event = session_->next(1s);
    if (event && event->kind == RelayEvent::Kind::Pong) {
      EXPECT_EQ(event->data, "abc");
      return;
    }
  }
  ADD_FAILURE() << "no Pong";
}

TEST_F(RunningTunnel, FiftyMebibytesTravelBothWaysIntact) {
  std::string body(50 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) >> 3);
  session_->send_text(frame("big", "POST", "/echo", body));
  // The wait only tells a lost reply from a slow one: on a busy two-core machine, beside the
  // other test programs, the unoptimised build takes over a minute for the 100 MiB round trip.
  // How fast it goes is bench/tunnel_bench's to show.
  auto reply = session_->next_text(180s);
  ASSERT_TRUE(reply);
  auto parsed = test::parse_json(*reply);
  EXPECT_EQ(parsed["id"], "big");
  EXPECT_EQ(parsed["status"], 200);
  auto echoed = base64_decode(parsed["body"].get_ref<const std::string&>());
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(*echoed == body) << "sizes " << echoed->size() << " and " << body.size();
}

// A long message goes to the local server as it arrives, but its body is never completed there
// before the whole text proved to be a request: one that turns out unreadable at its end gets
// no reply and is handled by nothing. A long request is echoed whole whatever length its
// visitor stated (none, its own, a longer or a shorter one): that length never frames the body.
TEST_F(RunningTunnel, ALongMessageReachesTheServerWholeOnlyWhenItIsARequest) {
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 9));
  const auto good = frame("long", "POST", "/echo", body);
  const int echoes = local_server().echoes();
  const std::string unreadable[] = {
      good.substr(0, good.size() - 3) + "!" + good.substr(good.size() - 2),  // a stray character ends the body
      good.substr(0, good.size() - 1) + R"(,"id":"again"})",                  // a key given twice after it
      good.substr(0, good.size() - 1) + R"(,"body":""})",
      good + "x",                                                               // text after the object
  };
  for (const auto& text : unreadable) session_->send_text(text);
  const std::string length_of = R"([["Content-Length",")";
  int n = 0;
  for (const auto& headers : {std::string("[]"), length_of + std::to_string(body.size()) + R"("]])",
                              length_of + std::to_string(body.size() + 1) + R"("]])", length_of + "70000\"]]"}) {
    SCOPED_TRACE(headers);
    const auto id = "whole-" + std::to_string(++n);
    session_->send_text(frame(id, "POST", "/echo", body, headers));
    auto reply = session_->next_text(60s);
    ASSERT_TRUE(reply);
    auto parsed = test::parse_json(*reply);
    EXPECT_EQ(parsed["id"], id) << "the unreadable ones get no reply";
    EXPECT_EQ(parsed["status"], 200);
    EXPECT_TRUE(base64_decode(parsed["body"].get<std::string>()) == body);
  }
  EXPECT_EQ(local_server().echoes(), echoes + 4) << "only the four requests reached the handler";
}

// The relay connection lost in the middle of a long message: its forwarder gives up, the
// body it began is never completed, and the tunnel reconnects.
TEST_F(RunningTunnel, AMessageCutOffWithItsConnectionIsNeverHandled) {
  relay_->set_greeting("t4");
  const int echoes = local_server().echoes();
  const auto text = frame("cut", "POST", "/echo", std::string(300 * 1024, 'c'));
  session_->send_part(text.substr(0, text.size() / 2), false);
  session_->close();
  auto second = relay_->next_session();
  ASSERT_TRUE(second);
  second->send_text(frame("next", "POST", "/echo", "abc"));
  auto reply = second->next_text();
  ASSERT_TRUE(reply);
  EXPECT_EQ(test::parse_json(*reply)["id"], "next");
  EXPECT_EQ(local_server().echoes(), echoes + 1);
}

// A stop while a long message is coming ends its forwarder too: nothing waits for the rest of
// it (the program's end joins every forwarding thread), and the body it began is never completed.
TEST_F(RunningTunnel, AStopInTheMiddleOfALongMessageLeavesItUnhandled) {
  const int echoes = local_server().echoes();
  const int requests = local_server().requests();
  const auto text = frame("halfway", "POST", "/echo", std::string(300 * 1024, 'h'));
  session_->send_part(text.substr(0, text.size() / 2), false);
  // The head has reached the local server: the forwarder is in the middle of the body.
  for (auto until = Clock::now() + 20s; Clock::now() < until && local_server().requests() == requests;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(local_server().requests(), requests + 1);
  stop_tunnel();
  EXPECT_TRUE(logs_.wait_for("INFO Tunnel supervisor exited"));
  EXPECT_EQ(local_server().echoes(), echoes);
}

TEST_F(RunningTunnel, AReconnectPublishesTheNewUrl) {
  relay_->set_greeting("t2");
  session_->close();
  EXPECT_EQ(tunnel_status().url, "https://t1.relay.test");
  // Waited for as long as a loaded machine takes: a reconnect that never publishes its address
  // keeps the old one however long it is given.
  EXPECT_TRUE(logs_.wait_for("INFO Tunnel reconnected: https://t2.relay.test", 60s));
  std::optional<std::string> url;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    url = tunnel_status().url;
    if (url == "https://t2.relay.test") break;
  }
  EXPECT_EQ(url, "https://t2.relay.test");
  EXPECT_TRUE(tunnel_status().active);
  EXPECT_EQ(logs_.count("WARN Relay connection lost"), 1);
  EXPECT_EQ(logs_.count("INFO Tunnel reconnected: https://t2.relay.test"), 1);
  auto second = relay_->next_session();
  ASSERT_TRUE(second);
  second->send_text(frame("after", "GET", "/fast"));
  auto reply = second->next_text();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"after\""), std::string::npos);
}

TEST_F(RunningTunnel, AMessageAboveTheLimitEndsTheConnectionWhichReconnects) {
  relay_->set_greeting("t3");
  session_->send_long_message(kMaxRelayMessage + 1);
  EXPECT_TRUE(session_->wait_end(30s));
  auto second = relay_->next_session(10s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(logs_.wait_for("INFO Tunnel reconnected: https://t3.relay.test"));
}

TEST_F(RunningTunnel, StopDropsTheConnectionWithoutAClose) {
  auto answer = stop_tunnel();
  EXPECT_FALSE(answer.active);
  EXPECT_FALSE(answer.url);
  auto end = session_->wait_end(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, RelayEvent::Kind::Dropped) << end->data;
  EXPECT_TRUE(logs_.wait_for("INFO Tunnel supervisor exited"));
  EXPECT_EQ(logs_.count("INFO Tunnel stopped: https://t1.relay.test"), 1);
  EXPECT_EQ(logs_.count("INFO Tunnel shutdown requested"), 1);
  stop_tunnel();
  EXPECT_EQ(logs_.count("INFO Tunnel stopped: https://t1.relay.test"), 1);
  EXPECT_FALSE(tunnel_status().active);
}

TEST_F(RunningTunnel, TheFirstKeepAlivePingComesAfterTwentyFiveSeconds) {
  // Traffic does not move the timer: a request at once and another 10 s later still leave the
  // Ping at 25 s, where a timer that traffic moved would ping 35 s after the connection opened.
  constexpr auto kLater = 10s;
  session_->send_text(frame("x", "GET", "/fast"));
  std::this_thread::sleep_until(session_->opened + kLater);
  session_->send_text(frame("y", "GET", "/fast"));
  for (;;) {
    auto event = session_->next(kKeepAlivePeriod);
    ASSERT_TRUE(event) << "no Ping within " << kKeepAlivePeriod.count() << " s of the last event";
    if (event->kind != RelayEvent::Kind::Ping) continue;
    EXPECT_EQ(event->data, "");
    const auto after = event->at - session_->opened;
    EXPECT_GE(after, kKeepAlivePeriod);
    EXPECT_LT(after, kKeepAlivePeriod + kLater);
    return;
  }
}

// --- Back-off, with a clock and a connector of the test's own ---

class LostAtOnce final : public RelayConnection {
 public:
  Task<Incoming> read() override { co_return Incoming{Incoming::Kind::Ended, "gone"}; }
  Task<bool> send_text(std::string) override { co_return false; }
  Task<bool> send_ping() override { co_return false; }
  void drop() override {}
};

// One visitor (the address the relay states) holds at most its share of the requests under
// way; the rest of its requests are answered 503 at once, and other visitors still get through.
TEST_F(RunningTunnel, OneVisitorHoldsNoMoreThanItsShare) {
  local_server().hold();
  const std::string visitor = R"([["X-Forwarded-For","10.1.2.3, 203.0.113.5"]])";
  const int extra = 3;
  for (int i = 0; i < static_cast<int>(kForwardsPerVisitor) + extra; ++i)
    session_->send_text(frame("hold-" + std::to_string(i), "GET", "/hold", "", visitor));
  ASSERT_TRUE(local_server().wait_held(kForwardsPerVisitor));
  session_->send_text(frame("other", "GET", "/fast", "", R"([["X-Forwarded-For","203.0.113.6"]])"));
  std::map<int, int> statuses;
  std::string other;
  for (int i = 0; i < extra + 1; ++i) {
    auto reply = session_->next_text(60s);
    ASSERT_TRUE(reply);
    auto parsed = test::parse_json(*reply);
    if (parsed["id"] == "other") other = base64_decode(parsed["body"].get<std::string>()).value_or("");
    else ++statuses[parsed["status"].get<int>()];
    if (parsed["status"] == 503) {
      EXPECT_EQ(header_of_json(parsed, "retry-after"), "1");
    }
  }
  EXPECT_EQ(other, "fast") << "another visitor gets through";
  EXPECT_EQ(statuses[503], extra);
  local_server().release_holds();
  for (std::size_t i = 0; i < kForwardsPerVisitor; ++i) {
    auto reply = session_->next_text(60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::parse_json(*reply)["status"], 200);
  }
  EXPECT_EQ(local_server().most_held(), kForwardsPerVisitor);
}

// However many visitors send at once, the forwarder has at most its bound of requests under way;
// the others wait at the relay and are all answered once there is room.
TEST_F(RunningTunnel, TheRequestsUnderWayStayWithinTheirBound) {
  local_server().hold();
  const int visitors = static_cast<int>(kMaxForwardsInFlight) + 20;
  for (int i = 0; i < visitors; ++i)
    session_->send_text(frame("v-" + std::to_string(i), "GET", "/hold", "",
                              R"([["X-Forwarded-For","203.0.)" + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                                  R"("]])"));
  ASSERT_TRUE(local_server().wait_held(kMaxForwardsInFlight));
  local_server().release_holds();
  for (int i = 0; i < visitors; ++i) {
    auto reply = session_->next_text(60s);
    ASSERT_TRUE(reply) << i << " replies";
    EXPECT_EQ(test::parse_json(*reply)["status"], 200);
  }
  EXPECT_EQ(local_server().most_held(), kMaxForwardsInFlight);
}

// A long body that comes before the keys of its head (a relay may write them in any order) is
// staged until they come, then echoed whole, whatever length its visitor stated; a text that
// turns out to be no request is handled by nothing and gets no reply.
TEST_F(RunningTunnel, ALongBodyBeforeItsHeadIsStagedUntilTheHeadComes) {
  std::string body(300 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + (i >> 10));
  const auto encoded = base64_encode(body);
  const auto body_first = [&](const std::string& rest) { return R"({"body":")" + encoded + "\"," + rest + "}"; };
  const int echoes = local_server().echoes();
  session_->send_text(body_first(R"("method":"POST","uri":"/echo","headers":[])"));  // no id
  session_->send_text(body_first(R"("headers":[["Content-Length","5"]],"uri":"/echo","method":"POST","id":"staged")"));
  auto reply = session_->next_text(60s);
  ASSERT_TRUE(reply);
  auto parsed = test::parse_json(*reply);
  EXPECT_EQ(parsed["id"], "staged") << "the one without an id gets no reply";
  EXPECT_EQ(parsed["status"], 200);
  EXPECT_TRUE(base64_decode(parsed["body"].get<std::string>()) == body);
  EXPECT_EQ(local_server().echoes(), echoes + 1);
}

TEST(Backoff, DoublesUpToThirtySecondsAndResetsAfterASuccess) {
  LogLines logs;
  auto stop = std::make_shared<StopSignal>();
  auto url = std::make_shared<PublicUrl>("https://t1.relay.test");
  RelayEnv env("ws://unused", "relay.test");
  std::vector<long> waits;
  int attempts = 0;
  SupervisorHooks hooks;
  hooks.wait = [&](std::chrono::seconds delay, const std::shared_ptr<StopSignal>& signal) -> Task<void> {
    waits.push_back(delay.count());
    if (waits.size() == 10) signal->set();  // a stop during the seventh wait after the success
    co_return;
  };
  hooks.connect = [&]() -> Task<Connected> {
    if (++attempts == 3) co_return Connected{std::make_shared<LostAtOnce>(), "t2"};
    throw Error::with_cause("Không kết nối được máy chủ trung chuyển Korvani", "Connection refused");
  };
  std::promise<void> ended;
  net::co_spawn(runtime(), tunnel_supervisor(std::make_shared<LostAtOnce>(), url, stop, 1, hooks),
                [&](std::exception_ptr) { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(url->get(), "https://t2.relay.test");
  std::vector<std::string> expected = {"WARN Relay connection lost"};
  for (int next : {2, 4})
    expected.push_back("WARN Tunnel reconnect failed: Không kết nối được máy chủ trung chuyển Korvani — thử lại sau " +
                       std::to_string(next) + "s");
  expected.push_back("INFO Tunnel reconnected: https://t2.relay.test");
  expected.push_back("WARN Relay connection lost");
  for (int next : {2, 4, 8, 16, 30, 30})
    expected.push_back("WARN Tunnel reconnect failed: Không kết nối được máy chủ trung chuyển Korvani — thử lại sau " +
                       std::to_string(next) + "s");
  // The stop came during a wait: the task ends without a line of its own.
  EXPECT_EQ(logs.take(), expected);
}

}  // namespace
}  // namespace korvani::tunnel
