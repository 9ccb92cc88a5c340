// The tunnel's control routes and relayed requests over real HTTP against the real program,
// with a relay written in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_support.h"
#include "server/access/login_throttle.h"
#include "server/db/pool.h"
#include "server/restore/engine.h"
#include "server/tunnel/forward.h"
#include "server/tunnel/frames.h"
#include "support/raw_socket.h"
#include "tunnel/test_relay.h"

namespace korvani::test::tunnel_test {
namespace {

using namespace std::chrono_literals;

// The program reads the relay's address from its environment, fixed when it starts: the
// relay listens on one port for the whole program, and starts before the server does.
TestRelay& relay() {
  static TestRelay* instance = [] {
    auto* r = new TestRelay();
    ::setenv("KORVANI_RELAY_URL", r->url().c_str(), 1);
    ::setenv("KORVANI_RELAY_DOMAIN", "relay.test", 1);
    r->set_greeting("t1");
    return r;
  }();
  return *instance;
}
KORVANI_LIVE_SERVER({}, [] { relay(); });

const std::string kInactive = R"({"active":false,"url":null})";

HttpResult tunnel(const std::string& action, const std::string& token) {
  return api(action == "status" ? "GET" : "POST", "/api/tunnel/" + action, "", token);
}

std::string frame(const std::string& id, const std::string& uri, const std::string& headers = "[]",
                  const std::string& body = "") {
  return R"({"id":")" + id + R"(","method":"GET","uri":")" + uri + R"(","headers":)" + headers + R"(,"body":")" +
         body + "\"}";
}

// A body in Base64 as the relay would write it.
std::string decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, value = 0;
  for (char c : text) {
    if (c == '=') break;
    value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

void stop_quietly() { tunnel("stop", owner().access_token); }

TEST(Tunnel, StartRelayStop) {
  auto& logs = live().process();
  const int sessions = relay().sessions_accepted();
  auto started = tunnel("start", owner().access_token);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"active":true,"url":"https://t1.relay.test"})");
  auto session = relay().next_session();
  ASSERT_TRUE(session);
  auto again = tunnel("start", owner().access_token);
  EXPECT_EQ(again.body, started.body);
  EXPECT_EQ(tunnel("status", owner().access_token).body, started.body);
  EXPECT_EQ(relay().sessions_accepted(), sessions + 1) << "a second start opens no connection";
  EXPECT_EQ(logs.count_in_log("Connecting to relay: " + relay().url()), 1);
  EXPECT_EQ(logs.count_in_log("Tunnel active: https://t1.relay.test"), 1);

  // A relayed health check: one reply, keys in order, lower-case names, the body in Base64.
  session->send_text(frame("r1", "/api/health", R"([["Host","t1.relay.test"],["Content-Length","0"]])"));
  auto reply = session->next_text();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"id":"r1","status":200,"headers":[[)", 0), 0u) << *reply;
  auto parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_GT(reply->find(R"(],"body":")"), reply->find(R"("headers":[)")) << *reply;
  for (const auto& pair : parsed["headers"]) {
    auto name = pair[0].get<std::string>();
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
  EXPECT_EQ(decode(parsed["body"]), live().process().get("/api/health").body);

  // A target not in origin form never reaches the server.
  const auto health_seen = [&] { return logs.count_in_log("request{method=GET uri=/api/health version"); };
  const int before = health_seen();
  session->send_text(frame("r2", "api/health"));
  reply = session->next_text();
  ASSERT_TRUE(reply);
  parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed["id"], "r2");
  EXPECT_EQ(parsed["status"], 502);
  EXPECT_EQ(parsed["headers"], nlohmann::json::parse(R"([["content-type","text/plain"]])"));
  EXPECT_EQ(decode(parsed["body"]).rfind("Local server error: ", 0), 0u);
  EXPECT_EQ(health_seen(), before);

  // Unreadable frames get no reply; the next valid one (with a key of a later protocol) does.
  for (const auto& bad : {frame("bad-1", "/api/health", "[]", "YQ"),
                          std::string(R"({"id":"bad-2","id":"x","method":"GET","uri":"/api/health","headers":[],"body":""})"),
                          frame("bad-3", "/api/health", R"([["a","b","c"]])")})
    session->send_text(bad);
  session->send_text(R"({"id":"ok","method":"GET","uri":"/api/health","headers":[],"body":"","version":2})");
  reply = session->next_text();
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(*reply)["id"], "ok");

  // Relayed requests pass the same sign-in layer as direct ones.
  auto direct = api("GET", "/api/customers");
  session->send_text(frame("anon", "/api/customers"));
  reply = session->next_text();
  ASSERT_TRUE(reply);
  parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed["status"], direct.status);
  EXPECT_EQ(direct.status, 401);
  EXPECT_EQ(decode(parsed["body"]), direct.body);
  session->send_text(frame("signed", "/api/customers",
                           R"([["Authorization","Bearer )" + owner().access_token + R"("]])"));
  reply = session->next_text();
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(*reply)["status"], 200);

  // Stop drops the connection without a Close; a second stop changes and logs nothing.
  EXPECT_EQ(tunnel("stop", owner().access_token).body, kInactive);
  auto end = session->wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, RelayEvent::Kind::Dropped) << end->data;
  EXPECT_EQ(tunnel("stop", owner().access_token).body, kInactive);
  EXPECT_EQ(tunnel("status", owner().access_token).body, kInactive);
  EXPECT_EQ(logs.count_in_log("Tunnel stopped: https://t1.relay.test"), 1);
}

// A relayed request's message; `headers` as [name, value] pairs. Its keys come out sorted, the
// body first.
nlohmann::json relayed_frame(const std::string& id, const std::string& method, const std::string& uri,
                             const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  nlohmann::json request = {{"id", id}, {"method", method}, {"uri", uri}, {"headers", nlohmann::json::array()},
                            {"body", korvani::tunnel::base64_encode(body)}};
  for (const auto& [name, value] : headers) request["headers"].push_back({name, value});
  return request;
}

// One relayed request and its reply.
nlohmann::json relayed(RelaySession& session, const std::string& id, const std::string& method, const std::string& uri,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "") {
  session.send_text(relayed_frame(id, method, uri, headers, body).dump());
  auto reply = session.next_text();
  if (!reply) return {{"status", 0}};
  auto parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed["id"], id);
  return parsed;
}

// The relay's visitor writes the first entries of x-forwarded-for himself: only the hop the
// relay saw (its last entry, or cf-connecting-ip) counts, and only on requests our own
// forwarder sent. Anything else is counted under its connection's address.
TEST(Tunnel, TheClientAddressIsTheHopTheRelaySaw) {
  const auto user = create_user("khach.qua.relay", "sales");
  ASSERT_EQ(tunnel("start", owner().access_token).status, 200);
  auto session = relay().next_session();
  ASSERT_TRUE(session);
  const std::string wrong = R"({"username":"khach.qua.relay","password":"sai-mat-khau"})";
  const std::vector<std::pair<std::string, std::string>> json_type = {{"content-type", "application/json"}};
  auto relayed_login = [&](int i, const std::string& forwarded) {
    auto headers = json_type;
    headers.emplace_back("x-forwarded-for", forwarded);
    // A visitor's own copy of the mark is dropped by the forwarder, never believed.
    headers.emplace_back("X-Korvani-Relay-Mark", std::string(64, 'a'));
    return relayed(*session, "login-" + std::to_string(i), "POST", "/api/auth/login", headers, wrong)["status"];
  };
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE("relayed attempt " + std::to_string(i));
    EXPECT_EQ(relayed_login(i, "203.0.113." + std::to_string(i) + ", 198.51.100.77"), i <= 5 ? 401 : 429);
  }
  // Another hop is another client.
  EXPECT_EQ(relayed_login(13, "203.0.113.1, 198.51.100.78"), 401);

  // Straight to the server from this machine the headers are anyone's: all count under 127.0.0.1.
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE("direct attempt " + std::to_string(i));
    auto r = api("POST", "/api/auth/login", wrong, "", {{"X-Forwarded-For", "203.0.113." + std::to_string(50 + i)}});
    EXPECT_EQ(r.status, i <= 5 ? 401 : 429) << r.body;
  }

  // The audit trail takes the same address.
  const auto bearer = std::pair<std::string, std::string>{"authorization", "Bearer " + owner().access_token};
  auto audited_ip = [&](const std::string& answer) {
    const auto id = str(data_of(HttpResult{200, {}, answer}), "id");
    auto rows = pool().query("SELECT ip FROM audit_logs WHERE path = '/api/expense-codes' AND entity_id = $1", {id});
    return rows.size() == 1 ? rows[0].opt_str(0).value_or("<null>") : "<" + std::to_string(rows.size()) + " rows>";
  };
  struct Write {
    std::string name;
    bool through_relay;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string ip;
  };
  const Write writes[] = {
      {"Phí relay một", true, {{"x-forwarded-for", "203.0.113.9, 198.51.100.21"}}, "198.51.100.21"},
      {"Phí relay hai", true, {{"cf-connecting-ip", "198.51.100.20"}, {"x-forwarded-for", "203.0.113.9"}}, "198.51.100.20"},
      {"Phí không hop", true, {}, "127.0.0.1"},
      {"Phí trực tiếp", false, {{"X-Forwarded-For", "203.0.113.9"}, {"CF-Connecting-IP", "203.0.113.10"}}, "127.0.0.1"},
  };
  int n = 0;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string body = R"({"name":")" + w.name + R"("})";
    int status = 0;
    std::string answer;
    if (w.through_relay) {
      auto headers = w.headers;
      headers.insert(headers.end(), json_type.begin(), json_type.end());
      headers.push_back(bearer);
      auto reply = relayed(*session, "write-" + std::to_string(++n), "POST", "/api/expense-codes", headers, body);
      status = reply["status"];
      answer = decode(reply.value("body", ""));
    } else {
      auto r = api("POST", "/api/expense-codes", body, owner().access_token, w.headers);
      status = r.status;
      answer = r.body;
    }
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(audited_ip(answer), w.ip);
  }
  stop_quietly();
  session->wait_end();
}

// A relay may pass on a cf-connecting-ip its visitor wrote. One that names this machine (or
// any address no outside visitor has) is not believed: the attempts count under the relay's
// own entry, apart from every direct peer, and the user at this machine still signs in.
TEST(Tunnel, AVisitorCannotSpendTheAttemptsOfThisMachine) {
  const auto user = create_user("nguoi.o.may", "sales");
  ASSERT_EQ(tunnel("start", owner().access_token).status, 200);
  auto session = relay().next_session();
  ASSERT_TRUE(session);
  const std::string wrong = R"({"username":"nguoi.o.may","password":"sai-mat-khau"})";
  const std::string right = R"({"username":"nguoi.o.may","password":")" + user.password + R"("})";
  int n = 0;
  auto relayed_login = [&](const std::string& cf, const std::string& relay_entry, const std::string& body) {
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"content-type", "application/json"}, {"cf-connecting-ip", cf}, {"x-forwarded-for", relay_entry}};
    return relayed(*session, "claim-" + std::to_string(++n), "POST", "/api/auth/login", headers, body)["status"];
  };
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE("relayed attempt " + std::to_string(i));
    EXPECT_EQ(relayed_login("127.0.0.1", "198.51.100.90", wrong), 401);
  }
  auto local = api("POST", "/api/auth/login", right);
  EXPECT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(relayed_login("127.0.0.1", "198.51.100.90", right), 429) << "locked under the relay's entry";
  EXPECT_EQ(relayed_login("::ffff:127.0.0.1", "198.51.100.90", right), 429) << "the same claim in another spelling";

  // A public cf-connecting-ip that the relay set is still the address counted.
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE("public cf attempt " + std::to_string(i));
    EXPECT_EQ(relayed_login("203.0.113.91", "198.51.100.91", wrong), 401);
  }
  EXPECT_EQ(relayed_login("203.0.113.91", "198.51.100.91", right), 429);
  EXPECT_EQ(relayed_login("203.0.113.92", "198.51.100.91", right), 200) << "another visitor behind the same hop";
  local = api("POST", "/api/auth/login", right);
  EXPECT_EQ(local.status, 200) << local.body;
  stop_quietly();
  session->wait_end();
}

// ---- long relayed bodies ----

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A request body made as it is sent, never held whole: `head`, `filler` bytes of 'k', `tail`.
class BodyMaker {
 public:
  BodyMaker(std::string head, std::size_t filler, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), filler_(filler) {}
  std::size_t size() const { return head_.size() + filler_ + tail_.size(); }
  // The next `n` bytes, fewer at the end.
  std::string next(std::size_t n) {
    std::string out;
    while (out.size() < n && at_ < size()) {
      const std::size_t want = n - out.size();
      if (at_ < head_.size()) {
        const auto k = std::min(want, head_.size() - at_);
        out.append(head_, at_, k);
        at_ += k;
      } else if (at_ < head_.size() + filler_) {
        const auto k = std::min(want, head_.size() + filler_ - at_);
        out.append(k, 'k');
        at_ += k;
      } else {
        const auto from = at_ - head_.size() - filler_;
        const auto k = std::min(want, tail_.size() - from);
        out.append(tail_, from, k);
        at_ += k;
      }
    }
    return out;
  }

 private:
  std::string head_, tail_;
  std::size_t filler_;
  std::size_t at_ = 0;
};

// Relays a POST whose body is made as it goes, in frames of 1 MiB of text, its body the last
// key as the relay writes it; `after_first` runs once the first frame (the head and the start
// of the body) is out.
void relay_upload(RelaySession& session, const std::string& id, const std::string& uri, const Pairs& headers,
                  BodyMaker body, const std::function<void()>& after_first = {}) {
  nlohmann::json head = {{"id", id}, {"method", "POST"}, {"uri", uri}, {"headers", nlohmann::json::array()}};
  for (const auto& [name, value] : headers) head["headers"].push_back({name, value});
  std::string text = head.dump();
  text.pop_back();  // the closing brace: the body comes last
  text += R"(,"body":")";
  constexpr std::size_t kBlock = 3 * 256 * 1024;  // whole Base64 quanta: the blocks' texts join up
  for (bool first = true;; first = false) {
    const auto bytes = body.next(kBlock);
    const bool end = bytes.size() < kBlock;
    text += korvani::tunnel::base64_encode(bytes);
    if (end) text += "\"}";
    session.send_part(text, end);
    text.clear();
    if (first && after_first) after_first();
    if (end) return;
  }
}

// The same request straight to the server: its head, then the body as it is made.
HttpResult direct_upload(const std::string& uri, const Pairs& headers, BodyMaker body, bool send_body = true) {
  RawConnection connection(live().port());
  std::string head = "POST " + uri + " HTTP/1.1\r\nHost: x\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  connection.send(head + "\r\n");
  for (auto bytes = body.next(1 << 20); send_body && !bytes.empty() && connection.send(bytes); bytes = body.next(1 << 20)) {
  }
  auto answers = connection.responses(1, std::chrono::minutes(5));
  return answers.empty() ? HttpResult{} : answers.front();
}

// Only tells a lost reply from a slow one.
constexpr auto kReplyWait = std::chrono::minutes(2);
constexpr auto kUploadWait = std::chrono::minutes(5);

Pairs bearer_and(const std::string& token, Pairs fields) {
  if (!token.empty()) fields.emplace_back("Authorization", "Bearer " + token);
  return fields;
}

// A tunnel started for one test and its relay session, stopped at the end of the scope
// whatever happened, so that a failing test leaves the next one a tunnel to start.
struct TunnelForTest {
  TunnelForTest() {
    if (tunnel("start", owner().access_token).status == 200) session = relay().next_session();
  }
  ~TunnelForTest() {
    stop_quietly();
    if (session) session->wait_end();
  }
  std::shared_ptr<RelaySession> session;
};

// 200 MB relayed to the restore. Without a token the answer is the direct one's 401, judged
// from the head and sent back while the relay still holds nearly all of the body, and the rest
// of the message is dropped as it comes; with the right, the body is staged as a direct one
// is and the restore answers as it does to the same file sent straight to it. Neither takes
// the program's memory (a message was read whole before: 267 MB of Base64 and its body).
TEST(Tunnel, ALongRelayedBodyIsJudgedFromItsHeadAndStaged) {
  constexpr std::size_t kFiller = 200'000'000;
  const std::string boundary = "----korvani-relay-boundary";
  const std::string form_start = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zip\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
  const std::string form_end = "\r\n--" + boundary + "--\r\n";
  auto upload = [&] { return BodyMaker(form_start, kFiller, form_end); };
  const Pairs form = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                      {"Content-Length", std::to_string(upload().size())}};
  TunnelForTest running;
  auto session = running.session;
  ASSERT_TRUE(session);
  const pid_t pid = live().process().pid();

  std::optional<std::string> refusal;
  long growth = peak_rss_growth(pid, [&] {
    relay_upload(*session, "anon-upload", "/api/tools/restore", form, upload(),
                 [&] { refusal = session->next_text(kReplyWait); });
  });
  ASSERT_TRUE(refusal) << "no answer before the rest of the body";
  auto parsed = nlohmann::json::parse(*refusal);
  EXPECT_EQ(parsed["id"], "anon-upload");
  EXPECT_EQ(parsed["status"], 401);
  EXPECT_NE(decode(parsed["body"]).find("Thiếu token đăng nhập"), std::string::npos) << decode(parsed["body"]);
  EXPECT_LT(growth, 32 * 1024) << "kB";
  std::printf("[ figures  ] relayed 200 MB refused: RSS +%ld kB\n", growth);
  // The rest of the refused message got no reply of its own: the next one is the health check's.
  EXPECT_EQ(relayed(*session, "after-refusal", "GET", "/api/health", {})["status"], 200);

  std::optional<std::string> reply;
  growth = peak_rss_growth(pid, [&] {
    relay_upload(*session, "owner-upload", "/api/tools/restore", bearer_and(owner().access_token, form), upload());
    reply = session->next_text(kUploadWait);
  });
  ASSERT_TRUE(reply);
  parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed["id"], "owner-upload");
  auto direct = direct_upload("/api/tools/restore", bearer_and(owner().access_token, form), upload());
  EXPECT_EQ(direct.status, 400) << direct.body;
  EXPECT_NE(direct.body.find(restore::kNotABackupText), std::string::npos) << direct.body;
  EXPECT_EQ(parsed["status"], direct.status);
  EXPECT_EQ(decode(parsed["body"]), direct.body);
  EXPECT_LT(growth, 64 * 1024) << "kB";
  std::printf("[ figures  ] relayed 200 MB staged: RSS +%ld kB\n", growth);
}

// A relayed body longer than its route takes gets the direct answer to such a head (413)
// before the relay has sent more than the first part of it; the rest is dropped as it comes.
TEST(Tunnel, ARelayedBodyBeyondItsRouteIsRefusedBeforeItIsRead) {
  constexpr std::size_t kBody = 20'000'000;
  auto too_long = [] { return BodyMaker(R"({"name":")", kBody - 12, R"("})"); };
  const Pairs fields = bearer_and(owner().access_token, {{"Content-Type", "application/json"},
                                                         {"Content-Length", std::to_string(too_long().size())}});
  auto direct = direct_upload("/api/customers", fields, too_long(), /*send_body=*/false);
  ASSERT_EQ(direct.status, 413) << direct.body;

  TunnelForTest running;
  auto session = running.session;
  ASSERT_TRUE(session);
  std::optional<std::string> reply;
  relay_upload(*session, "too-long", "/api/customers", fields, too_long(), [&] { reply = session->next_text(kReplyWait); });
  ASSERT_TRUE(reply) << "no answer before the rest of the body";
  auto parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed["id"], "too-long");
  EXPECT_EQ(parsed["status"], 413);
  EXPECT_EQ(decode(parsed["body"]), direct.body);
  EXPECT_EQ(relayed(*session, "after-too-long", "GET", "/api/health", {})["status"], 200);
}

// ---- what relayed visitors may hold ----

// The forwarder's connections to the local server: the program's own sockets whose far end is
// its listening port (the server's side of each has that port as its near end).
int forwarder_connections() {
  const pid_t pid = live().process().pid();
  std::set<std::string> inodes;
  const auto fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  char port[8];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(live().port()));
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "01" && remote.substr(remote.find(':') + 1) == port && inodes.count(inode)) ++count;
  }
  return count;
}

// Relayed frames sent one after the other without waiting, then all their replies: status by id.
std::map<std::string, int> relayed_at_once(RelaySession& session, const std::vector<nlohmann::json>& requests) {
  for (const auto& request : requests) session.send_text(request.dump());
  std::map<std::string, int> statuses;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto reply = session.next_text(kReplyWait);
    if (!reply) break;
    auto parsed = nlohmann::json::parse(*reply);
    statuses[parsed["id"].get<std::string>()] = parsed["status"].get<int>();
  }
  return statuses;
}

// A relayed sign-in from the visitor `n` of many (each its own address, as the relay states it).
nlohmann::json relayed_sign_in(const std::string& id, int n, const std::string& username, const std::string& password) {
  const std::string visitor = "203.0." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1);
  const std::string body = nlohmann::json{{"username", username}, {"password", password}}.dump();
  return relayed_frame(id, "POST", "/api/auth/login",
                       {{"content-type", "application/json"}, {"x-forwarded-for", "198.51.100.9, " + visitor}}, body);
}

std::vector<nlohmann::json> failed_sign_ins(const std::string& tag, int count, const std::string& username) {
  std::vector<nlohmann::json> requests;
  for (int i = 0; i < count; ++i) requests.push_back(relayed_sign_in(tag + std::to_string(i), i, username, "sai-mat-khau"));
  return requests;
}

int sign_in_status(const TestUser& user, const std::string& source = "") {
  const std::string body = nlohmann::json{{"username", user.username}, {"password", user.password}}.dump();
  return api("POST", "/api/auth/login", body, "", {}, source).status;
}

// Strangers who know the owner's name, through the tunnel from addresses without end, lock it
// for every stranger, never at the window: the owner signs in there with the right password.
// Then they flood the tunnel with sign-ins of that name (which the server answers without a
// password check, so that the burst costs seconds): the window's sign-in answers 200 all the
// while, and once it is over the forwarder keeps no more connections to the local server than
// its bound.
TEST(Tunnel, StrangersNeitherLockTheOwnerOutOfTheWindowNorCrowdItOut) {
  TunnelForTest running;
  ASSERT_TRUE(running.session);
  auto failed = relayed_at_once(*running.session, failed_sign_ins("stranger-", 120, owner().username));
  ASSERT_EQ(failed.size(), 120u);
  int locked = 0;
  for (const auto& [id, status] : failed) {
    EXPECT_TRUE(status == 401 || status == 429) << id << ": " << status;
    locked += status == 429;
  }
  EXPECT_GT(locked, 0) << "the name is locked for the strangers";
  EXPECT_EQ(sign_in_status(owner()), 200) << "the owner at the window";
  auto relayed_right = relayed_at_once(*running.session, {relayed_sign_in("right", 7, owner().username, owner().password)});
  EXPECT_EQ(relayed_right["right"], 429) << "a relayed sign-in of the locked name";
  EXPECT_EQ(sign_in_status(owner(), "127.0.0.2"), 429) << "a machine of the network is one of the others";

  constexpr int kBurst = 6000;
  std::atomic<bool> over{false};
  std::vector<int> window_answers;
  std::thread window([&] {
    while (!over) window_answers.push_back(sign_in_status(owner()));
  });
  std::vector<nlohmann::json> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(relayed_sign_in("burst-" + std::to_string(i), 1000 + i, owner().username, "x"));
  auto answers = relayed_at_once(*running.session, burst);
  over = true;
  window.join();
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kBurst)) << "every relayed request got its reply";
  std::map<int, int> by_status;
  for (const auto& [id, status] : answers) ++by_status[status];
  for (const auto& [status, count] : by_status) std::printf("[ figures  ] relayed burst: %d answered %d\n", count, status);
  ASSERT_FALSE(window_answers.empty());
  int window_ok = 0;
  for (int status : window_answers) window_ok += status == 200;
  EXPECT_EQ(window_ok, static_cast<int>(window_answers.size())) << "of the window's sign-ins during the burst";
  const int kept = forwarder_connections();
  std::printf("[ figures  ] forwarder connections after the burst: %d\n", kept);
  EXPECT_LE(kept, static_cast<int>(korvani::tunnel::kMaxIdleLocalConnections));
}

// And failures at the window lock only the window: the same name still signs in through the
// tunnel and from the network.
TEST(Tunnel, FailuresAtTheWindowLockNobodyElse) {
  auto user = create_user("nhan.vien.cua.so", "sales");
  const std::string wrong = nlohmann::json{{"username", user.username}, {"password", "sai-mat-khau"}}.dump();
  for (int i = 1; i <= static_cast<int>(access::kPairLimit); ++i) EXPECT_EQ(api("POST", "/api/auth/login", wrong).status, 401);
  EXPECT_EQ(sign_in_status(user), 429) << "locked at the window";
  EXPECT_EQ(sign_in_status(user, "127.0.0.2"), 200);
  TunnelForTest running;
  ASSERT_TRUE(running.session);
  auto relayed_right = relayed_at_once(*running.session, {relayed_sign_in("right", 3, user.username, user.password)});
  EXPECT_EQ(relayed_right["right"], 200);
}

// ---- relayed bodies in any key order, whatever length the visitor stated ----

// A relayed signed-in upload whose message has its body first (as a relay that sorts its keys
// writes it): one reply, and the file is stored.
TEST(Tunnel, ARelayedUploadWithItsBodyFirstIsAnsweredAndStored) {
  TunnelForTest running;
  ASSERT_TRUE(running.session);
  std::string image(200'000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31 + (i >> 7));
  image.replace(0, 8, "\x89PNG\r\n\x1a\n");
  const std::string boundary = "----korvani-body-first";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"anh.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + image + "\r\n--" + boundary + "--\r\n";
  // nlohmann's objects keep their keys sorted: "body" comes first, "uri" last.
  const auto text = relayed_frame("body-first", "POST", "/api/attachments?entity_type=sale&entity_id=x",
                                  bearer_and(owner().access_token,
                                             {{"content-type", "multipart/form-data; boundary=" + boundary}}),
                                  form)
                        .dump();
  ASSERT_EQ(text.rfind(R"({"body":")", 0), 0u);
  running.session->send_text(text);
  auto reply = running.session->next_text(kReplyWait);
  ASSERT_TRUE(reply) << "no reply";
  auto parsed = nlohmann::json::parse(*reply);
  EXPECT_EQ(parsed["id"], "body-first");
  const auto answer = decode(parsed["body"]);
  // The same upload straight to the server answers the same.
  auto direct = direct_upload("/api/attachments?entity_type=sale&entity_id=x",
                              bearer_and(owner().access_token, {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                                                {"Content-Length", std::to_string(form.size())}}),
                              BodyMaker(form, 0, ""));
  EXPECT_EQ(parsed["status"], direct.status) << answer << "\n" << direct.body;
  EXPECT_EQ(parsed["status"], 200) << answer;
  EXPECT_EQ(running.session->next_text(std::chrono::seconds(1)), std::nullopt) << "exactly one reply";
}

// A relayed write of 100 KB whose visitor said content-length: 70000 is taken as the same write
// without that field: the length the visitor stated frames nothing.
TEST(Tunnel, AVisitorsWrongLengthFramesNothing) {
  TunnelForTest running;
  ASSERT_TRUE(running.session);
  int n = 0;
  for (const bool stated : {true, false}) {
    SCOPED_TRACE(stated ? "content-length: 70000" : "no length");
    const std::string name = "Khách dài " + std::to_string(++n);
    const std::string body = nlohmann::json{{"name", name}, {"note", std::string(100'000, 'n')}}.dump();
    Pairs headers = bearer_and(owner().access_token, {{"content-type", "application/json"}});
    if (stated) headers.emplace_back("content-length", "70000");
    auto reply = relayed(*running.session, "long-write-" + std::to_string(n), "POST", "/api/customers", headers, body);
    EXPECT_EQ(reply["status"], 200) << decode(reply.value("body", ""));
    EXPECT_EQ(pool().query("SELECT 1 FROM customers WHERE name = $1", {name}).size(), 1u);
  }
}

TEST(Tunnel, AStartWithoutARelayAnswers500AndLeavesItOff) {
  relay().stop_listening();
  auto started = tunnel("start", owner().access_token);
  relay().listen_again();
  EXPECT_EQ(started.status, 500);
  EXPECT_EQ(error_of(started), "Lỗi máy chủ nội bộ, vui lòng thử lại hoặc báo kỹ thuật");
  EXPECT_EQ(started.body.find("trung chuyển"), std::string::npos) << "the cause stays in the log";
  EXPECT_GE(live().process().count_in_log("Không kết nối được máy chủ trung chuyển Korvani"), 1);
  EXPECT_EQ(tunnel("status", owner().access_token).body, kInactive);
}

TEST(Tunnel, StaffWithTheRightSwitchItButOnlyOwnersAndAdminsSeeIt) {
  pool().query(
      "INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "VALUES ('warehouse', 'admin.system_config', TRUE, TRUE, FALSE, FALSE, 0) ON CONFLICT (role, feature) DO "
      "UPDATE SET allowed = TRUE, can_add = TRUE");
  auto staff = sign_in(create_user("kho.truong", "warehouse"));
  auto plain = sign_in(create_user("ban.hang", "sales"));
  auto admin = sign_in(create_user("quan.tri.tunnel", "admin"));

  EXPECT_EQ(tunnel("start", plain.access_token).status, 403);
  EXPECT_EQ(tunnel("start", "").status, 401);
  auto started = tunnel("start", staff.access_token);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"active":true,"url":"https://t1.relay.test"})");
  auto session = relay().next_session();
  auto refused = tunnel("status", staff.access_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "Chỉ chủ doanh nghiệp/admin được xem thông tin kết nối từ xa và mạng nội bộ");
  EXPECT_EQ(tunnel("status", admin.access_token).body, started.body);
  EXPECT_EQ(tunnel("stop", staff.access_token).body, kInactive);
  if (session) {
    EXPECT_TRUE(session->wait_end());
  }
}

}  // namespace
}  // namespace korvani::test::tunnel_test
