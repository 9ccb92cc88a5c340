// The whole request road over real HTTP: layers, dispatch, limits, the web UI fallback.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/error.h"
#include "server/http_server.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/logging.h"
#include "server/router.h"
#include "server/static_assets.h"
#include "support/h2_client.h"
#include "support/h2_frames.h"
#include "support/raw_socket.h"
#include "support/server_process.h"

namespace korvani::http_pipeline_test {
namespace {

using test::HttpCall;

std::atomic<int> handler_runs{0};

http::Response echo(const http::Request& req, const AppState&) {
  ++handler_runs;
  return http::Response::json(200, "{\"size\":" + std::to_string(req.body.size()) + "}");
}

http::Response upload(const http::Request& req, const AppState&) {
  if (req.body_over_limit) throw AppError::bad_request("Tệp quá lớn");
  std::string names;
  for (const auto& p : req.parts) names += p.name + "=" + std::to_string(p.data.size()) + ";";
  return http::Response::json(200, "{\"parts\":\"" + names + "\"}");
}

http::Response crash(const http::Request&, const AppState&) { throw std::out_of_range("index 7 out of range"); }
http::Response crash_without_text(const http::Request&, const AppState&) { throw 42; }
http::Response fail_internal(const http::Request&, const AppState&) {
  throw Error::with_cause("Failed to load", std::make_exception_ptr(Error("relation \"x\" does not exist", std::string("42P01"))));
}
http::Response refuse(const http::Request&, const AppState&) { throw AppError::conflict("Đã có người sửa"); }
http::Response show_id(const http::Request& req, const AppState&) {
  return http::Response::json(200, "{\"id\":\"" + std::string(req.param("id")) + "\"}");
}
http::Response refresh(const http::Request& req, const AppState&) {
  auto body = json::read_body<api::RefreshRequest>(req);
  ++handler_runs;
  return http::Response::json(200, "{\"token\":\"" + body.refresh_token + "\"}");
}
http::Response audit_logs(const http::Request& req, const AppState&) {
  auto q = json::read_query<api::AuditLogQuery>(req);
  return http::Response::json(200, "{\"page\":" + std::to_string(q.page.value_or(-1)) + "}");
}
http::Response special(const http::Request&, const AppState&) { return http::Response::json(200, "{\"special\":true}"); }
http::Response peer(const http::Request& req, const AppState&) {
  return http::Response::json(200, "{\"ip\":\"" + req.peer_ip + "\",\"port\":" + std::to_string(req.peer_port) + "}");
}

class HttpPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<Route> routes = {
        {"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }},
        {"POST", "/api/echo", echo},
        {"PUT", "/api/echo", echo},
        {"POST", "/api/big", echo, 20 * 1024 * 1024},
        {"POST", "/api/upload", upload, 1024, BodyKind::Multipart},
        {"GET", "/api/crash", crash},
        {"GET", "/api/crash-without-text", crash_without_text},
        {"GET", "/api/internal", fail_internal},
        {"GET", "/api/refuse", refuse},
        {"GET", "/api/things/:id", show_id},
        {"GET", "/api/things/special", special},
        {"POST", "/api/things/import", echo},
        {"POST", "/api/auth/refresh", refresh},
        {"GET", "/api/audit-logs", audit_logs},
        {"GET", "/api/peer", peer},
    };
    auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
    server_ = new HttpServer(pipeline);
    server_->bind("127.0.0.1", 0);
    thread_ = new std::thread([] { server_->serve(); });
  }
  static void TearDownTestSuite() {
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }
  static test::HttpResult call(const HttpCall& c) { return test::http_call(server_->port(), c); }
  static test::HttpResult get(const std::string& path) { return call({"GET", path, {}, {}}); }

  static HttpServer* server_;
  static std::thread* thread_;
};
HttpServer* HttpPipeline::server_ = nullptr;
std::thread* HttpPipeline::thread_ = nullptr;

std::string hashed_asset(std::string_view suffix) {
  for (const auto& f : embedded_files()) {
    if (f.path.substr(0, 7) == "assets/" && f.path.size() > suffix.size() &&
        f.path.substr(f.path.size() - suffix.size()) == suffix)
      return std::string(f.path);
  }
  return {};
}

TEST_F(HttpPipeline, HealthAnswersWithoutTokenAndWithCorsHeaders) {
  auto res = call({"GET", "/api/health", {}, {{"Origin", "http://elsewhere.example"}}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok","version":"0.1.0"})");
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("access-control-allow-origin"), "*");
  EXPECT_EQ(res.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(res.header("access-control-allow-credentials"));
}

TEST_F(HttpPipeline, EmbeddedFilesAndTheIndexFallback) {
  const auto js = hashed_asset(".js");
  const auto css = hashed_asset(".css");
  const auto woff2 = hashed_asset(".woff2");
  ASSERT_FALSE(js.empty());
  ASSERT_FALSE(css.empty());
  ASSERT_FALSE(woff2.empty());
  const auto index = std::string(find_embedded_asset("index.html")->static_body);
  struct Case {
    std::string method, path, type, cache;
    bool is_index;
  };
  const std::string year = "public, max-age=31536000, immutable";
  const Case cases[] = {
      {"GET", "/", "text/html", "no-cache", true},
      {"GET", "/" + js, "text/javascript", year, false},
      {"GET", "/" + css, "text/css", year, false},
      {"GET", "//" + css, "text/css", year, false},
      {"GET", "/" + woff2, "font/woff2", year, false},
      {"GET", "/favicon.svg", "image/svg+xml", "no-cache", false},
      {"GET", "/reports/today", "text/html", "no-cache", true},
      {"GET", "/assets/does-not-exist.js", "text/html", "no-cache", true},
      {"GET", "/Index.html", "text/html", "no-cache", true},
      {"GET", "/index.html?x=1", "text/html", "no-cache", true},
      {"POST", "/", "text/html", "no-cache", true},
      {"DELETE", "/anything", "text/html", "no-cache", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call({c.method, c.path, {}, {}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), c.type);
    EXPECT_EQ(res.header("cache-control"), c.cache);
    EXPECT_FALSE(res.header("etag"));
    if (c.is_index) {
      EXPECT_EQ(res.body, index);
    }
    if (!c.is_index) {
      EXPECT_FALSE(res.body.empty());
    }
  }
  auto font = get("/" + woff2);
  auto it = std::find_if(embedded_files().begin(), embedded_files().end(),
                         [&](const EmbeddedFile& f) { return f.path == woff2; });
  EXPECT_EQ(font.body, std::string(it->content));
}

TEST_F(HttpPipeline, UnknownApiPathsAnswerAJsonNotFound) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/nope"}, {"POST", "/api/salez"}, {"DELETE", "/api/health/extra"}, {"GET", "/api"}}) {
    SCOPED_TRACE(method + " " + path);
    auto res = call({method, path, "{}", {{"Content-Type", "application/json"}}});
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_NE(res.body.find("\"error\":\"Không tìm thấy API"), std::string::npos) << res.body;
  }
}

TEST_F(HttpPipeline, PreflightIsAnsweredByTheCorsLayer) {
  int before = handler_runs;
  auto res = call({"OPTIONS", "/api/echo", {}, {{"Access-Control-Request-Method", "POST"}}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("access-control-allow-origin"), "*");
  EXPECT_EQ(res.header("access-control-allow-methods"), "*");
  EXPECT_EQ(res.header("access-control-allow-headers"), "*");
  EXPECT_EQ(res.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(handler_runs, before);
}

TEST_F(HttpPipeline, MethodsAndLiteralSegments) {
  int before = handler_runs;
  auto patch = call({"PATCH", "/api/echo", "{}", {{"Content-Type", "application/json"}}});
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.header("allow"), "POST,PUT");
  auto import = get("/api/things/import");
  EXPECT_EQ(import.status, 405);
  EXPECT_EQ(import.header("allow"), "POST");
  EXPECT_EQ(handler_runs, before);

  EXPECT_EQ(get("/api/things/special").body, R"({"special":true})");
  EXPECT_EQ(get("/api/things/a%20b").body, R"({"id":"a b"})");

  auto head = call({"HEAD", "/api/health", {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), "application/json");
}

TEST_F(HttpPipeline, BodyLimitsApplyPerRouteWhileTheBodyArrives) {
  const std::string limit(kDefaultBodyLimit, 'x');
  const std::string over(kDefaultBodyLimit + 1, 'x');
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  int before = handler_runs;
  auto refused = call({"POST", "/api/echo", over, json});
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(handler_runs, before);

  EXPECT_EQ(call({"POST", "/api/echo", limit, json}).body, "{\"size\":2097152}");
  EXPECT_EQ(call({"POST", "/api/big", over, json}).body, "{\"size\":2097153}");
  EXPECT_EQ(call({"PUT", "/api/echo", over, json}).status, 413);

  // A chunked body has no length up front: it is cut off once it passes the limit.
  std::string chunked = "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  auto raw = test::raw_exchange(server_->port(), chunked);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413", 0), 0u) << raw.substr(0, 200);
  EXPECT_EQ(handler_runs, before + 2);

  // A GET with a large body is refused before the body is read.
  auto get_raw = test::raw_exchange(server_->port(),
                                    "GET /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get_raw.rfind("HTTP/1.1 413", 0), 0u) << get_raw.substr(0, 200);
}

TEST_F(HttpPipeline, MultipartUploadsAnswerAnOverLongBodyThemselves) {
  auto form = [](std::size_t size) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" +
           std::string(size, 'p') + "\r\n--XyZ--\r\n";
  };
  const std::vector<std::pair<std::string, std::string>> type = {
      {"Content-Type", "multipart/form-data; boundary=XyZ"}};
  auto ok = call({"POST", "/api/upload", form(100), type});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"parts":"file=100;"})");
  auto big = call({"POST", "/api/upload", form(5000), type});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"error":"Tệp quá lớn","message":"Tệp quá lớn"})");
}

TEST_F(HttpPipeline, BodyReadersRefuseBeforeTheHandlerRuns) {
  struct Case {
    std::string content_type, body;
    int status;
    std::string text;
  };
  const std::string json_type = "application/json; charset=utf-8";
  const Case cases[] = {
      {"", R"({"refresh_token":"t"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/json", R"({"refresh_token":"t"})", 415, "Expected request with `Content-Type: application/json`"},
      {json_type, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {json_type, "{\"refresh_token\": tru}", 400,
       "Failed to parse the request body as JSON: refresh_token: expected ident at line 1 column 22"},
      {json_type, "{}", 422, "Failed to deserialize the JSON body into the target type: missing field `refresh_token` at line 1 column 2"},
      {json_type, R"({"refresh_token": 5})", 422,
       "Failed to deserialize the JSON body into the target type: refresh_token: invalid type: integer `5`, expected a string at line 1 column 19"},
      {json_type, std::string(kDefaultBodyLimit + 1, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body.substr(0, 40));
    int before = handler_runs;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto res = call({"POST", "/api/auth/refresh", c.body, headers});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.text);
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(handler_runs, before);
  }
  auto ok = call({"POST", "/api/auth/refresh", R"({"refresh_token":"abc","x":[1,{"y":[2]}]})",
                  {{"Content-Type", "application/vnd.api+json"}}});
  EXPECT_EQ(ok.body, R"({"token":"abc"})");

  EXPECT_EQ(get("/api/audit-logs?page=3").body, R"({"page":3})");
  auto bad = get("/api/audit-logs?page=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(HttpPipeline, HandlerErrorsBecomeTheErrorBody) {
  auto refused = get("/api/refuse");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"Đã có người sửa","message":"Đã có người sửa"})");
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*");

  auto internal = get("/api/internal");
  EXPECT_EQ(internal.status, 500);
  EXPECT_EQ(internal.body,
            R"({"error":"Lỗi máy chủ nội bộ, vui lòng thử lại hoặc báo kỹ thuật","message":"Lỗi máy chủ nội bộ, vui lòng thử lại hoặc báo kỹ thuật"})");
}

TEST_F(HttpPipeline, ACrashingHandlerIsContainedAndTheServerStaysUp) {
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {{"/api/crash", "index 7 out of range"}, {"/api/crash-without-text", "panic"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "{\"error\":\"Báo cáo lỗi dữ liệu — đã chặn để app không sập. Báo kỹ thuật.\",\"message\":\"" +
                            c.message + "\"}");
    EXPECT_FALSE(res.header("access-control-allow-origin"));
    EXPECT_EQ(get("/api/health").status, 200);
  }
}

// The same requests over HTTP/1.1 and over HTTP/2 with prior knowledge on the same port.
TEST_F(HttpPipeline, BothProtocolsGiveTheSameAnswers) {
  const auto css = hashed_asset(".css");
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  struct Case {
    HttpCall call;
    int status;
  };
  const Case cases[] = {
      {{"GET", "/api/health", {}, {{"Origin", "http://elsewhere.example"}}}, 200},
      {{"HEAD", "/api/health", {}, {}}, 200},
      {{"GET", "/api/nope", {}, {}}, 404},
      {{"PATCH", "/api/echo", "{}", json}, 405},
      {{"POST", "/api/echo", "{\"a\":1}", json}, 200},
      {{"POST", "/api/echo", std::string(kDefaultBodyLimit + 1, 'x'), json}, 413},
      {{"OPTIONS", "/api/echo", {}, {{"Access-Control-Request-Method", "POST"}}}, 200},
      {{"GET", "/", {}, {}}, 200},
      {{"GET", "/" + css, {}, {}}, 200},
      {{"GET", "/api/crash", {}, {}}, 500},
      {{"GET", "/api/things/a%20b", {}, {}}, 200},
      {{"GET", "/api/audit-logs?page=abc", {}, {}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.path);
    auto h1 = call(c.call);
    auto h2 = test::h2_call(server_->port(), c.call);
    EXPECT_EQ(h1.status, c.status);
    EXPECT_EQ(h2.status, h1.status);
    EXPECT_EQ(h2.body, h1.body);
    auto h1_headers = h1.headers;
    h1_headers.erase("connection");
    EXPECT_EQ(h2.headers, h1_headers);
  }
  auto from = test::h2_call(server_->port(), {"GET", "/api/peer", {}, {}});
  EXPECT_NE(from.body.find("\"ip\":\"127.0.0.1\",\"port\":"), std::string::npos) << from.body;
  EXPECT_EQ(from.body.find("\"port\":0}"), std::string::npos) << from.body;
}

// A hundred streams at once on one connection; the one whose body passes its route's limit
// is refused as its frames arrive, the others are answered.
TEST_F(HttpPipeline, OneHttp2ConnectionCarriesAHundredStreams) {
  std::vector<HttpCall> calls;
  for (int i = 0; i < 99; ++i) calls.push_back({"GET", "/api/things/" + std::to_string(i), {}, {}});
  calls.push_back({"POST", "/api/echo", std::string(4 * kDefaultBodyLimit, 'x'), {{"Content-Type", "application/json"}}});
  int before = handler_runs;
  auto results = test::h2_calls(server_->port(), calls);
  for (int i = 0; i < 99; ++i) {
    EXPECT_EQ(results[i].status, 200) << i;
    EXPECT_EQ(results[i].body, "{\"id\":\"" + std::to_string(i) + "\"}");
  }
  EXPECT_EQ(results[99].status, 413);
  EXPECT_EQ(results[99].body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(handler_runs, before);
}

// A request that runs until the test lets it go.
struct Held {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  void reset() {
    std::lock_guard lock(m);
    started = released = false;
  }
};

// Writes that block until the test lets them go, and how many have started.
Held held_writes;
std::atomic<int> writes_started{0};

http::Response held_write(const http::Request&, const AppState&) {
  ++writes_started;
  std::unique_lock lock(held_writes.m);
  held_writes.cv.wait_for(lock, std::chrono::seconds(20), [] { return held_writes.released; });
  return http::Response::json(200, "{\"saved\":true}");
}

// Whether `c` is answered 200 to `request`.
bool served(test::RawConnection& c, const std::string& request) {
  c.send(request);
  auto r = c.responses(1);
  return r.size() == 1 && r[0].status == 200;
}

const std::string kHeldWrite = "POST /api/save HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// Whether `count` held writes have begun, waited for up to 10 s.
bool writes_begun(int count) {
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (writes_started < count && std::chrono::steady_clock::now() < by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return writes_started >= count;
}

// Holds `count` writes on connections of their own from 127.0.0.1 until their handlers run.
void hold_writes(std::vector<test::RawConnection>& into, int port, int count) {
  for (int i = 0; i < count; ++i) {
    const int before = writes_started;
    into.emplace_back(port);
    into.back().send(kHeldWrite);
    ASSERT_TRUE(writes_begun(before + 1)) << "a held write never began";
  }
}

// A pipeline of the health check and a held write (POST /api/save), none held yet.
std::shared_ptr<const Pipeline> health_and_held_writes() {
  held_writes.reset();
  writes_started = 0;
  std::vector<Route> routes = {{"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }},
                               {"POST", "/api/save", held_write}};
  return std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
}

void release_writes() {
  {
    std::lock_guard lock(held_writes.m);
    held_writes.released = true;
  }
  held_writes.cv.notify_all();
}

// Whether a new connection from `from` is served once a close has given a place back: tried
// again (a connection past the cap is closed at once) until the server has seen the close, for
// at most 10 s.
bool served_after_a_close(int port, const std::string& get, const std::string& from) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    test::RawConnection c(port, from);
    c.send(get);
    auto r = c.responses(1);
    if (r.size() == 1 && r[0].status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The transport's own limits, shortened: open connections, the head and the idle time. Past
// the limit a newcomer is closed at once while every place holds a request in hand, and takes
// the place of the connection opened first once they only wait.
TEST(HttpTransportLimits, ConnectionsBeyondTheLimitAndTimedOutOnesAreClosed) {
  using namespace std::chrono_literals;
  auto pipeline = health_and_held_writes();
  HttpLimits limits;
  limits.max_connections = 4;
  // A correct close lands within the head time plus a sweep plus the test's own polling; a
  // fault's (a head time begun again) a whole head time later: 1.5 s apart, ample for the
  // scheduling delays of a loaded two-core machine, which are tenths of a second.
  limits.head_timeout = 1500ms;
  limits.keep_alive_idle = 3000ms;
  limits.sweep_every = 50ms;
  HttpServer server(pipeline, limits);
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";

  std::vector<test::RawConnection> held;
  hold_writes(held, server.port(), 4);
  test::RawConnection beyond(server.port());
  EXPECT_TRUE(beyond.closed_by_peer(5s));
  release_writes();
  for (auto& c : held) ASSERT_EQ(c.responses(1).size(), 1u);
  test::RawConnection newcomer(server.port());
  EXPECT_TRUE(served(newcomer, get));
  EXPECT_TRUE(held.front().closed_by_peer(5s));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(served(held[i], get)) << i;
  newcomer.close();
  EXPECT_TRUE(served_after_a_close(server.port(), get, "127.0.0.1"));
  held.clear();
  std::this_thread::sleep_for(100ms);

  std::vector<std::string> refusals;
  std::mutex m;
  log::set_filter("trace");
  log::set_observer([&](std::string_view, log::Level level, std::string_view text) {
    std::lock_guard lock(m);
    if (level == log::Level::trace && text.find("refusing request") != std::string_view::npos)
      refusals.emplace_back(text);
  });
  test::RawConnection refused(server.port());
  refused.send("GET /" + std::string(kMaxRequestLineBytes + 1, 'a') + " HTTP/1.1\r\n\r\n");
  auto r = refused.responses(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, 414);

  // A head that never completes, and a kept-alive connection that goes quiet.
  test::RawConnection slow(server.port());
  slow.send("GET /api/hea");
  test::RawConnection idle(server.port());
  idle.send(get);
  ASSERT_EQ(idle.responses(1).size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed_by_peer(2 * limits.keep_alive_idle));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, limits.head_timeout * 2 / 3);
  EXPECT_TRUE(idle.closed_by_peer(2 * limits.keep_alive_idle));
  // Closed at its idle time, not at the head time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, (limits.head_timeout + limits.keep_alive_idle) / 2);

  // Over HTTP/2 the same: a connection whose frames keep coming (pings) but never complete a
  // request head is closed at the head time, not kept for as long as it sends.
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  // Pings the connection until the server closes it (true) or three head times from `since`
  // have passed.
  auto closed_while_pinging = [&limits](test::RawConnection& c, std::chrono::steady_clock::time_point since) {
    const std::string ping("\x00\x00\x08\x06\x00\x00\x00\x00\x00" "12345678", 17);
    while (std::chrono::steady_clock::now() - since < 3 * limits.head_timeout) {
      c.send(ping);
      if (c.closed_by_peer(50ms)) return true;
    }
    return false;
  };
  test::RawConnection h2(server.port());
  h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings);
  const auto h2_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_while_pinging(h2, h2_start));
  // Kept while it pings, the connection would never close; a head time begun again at the
  // first ping would close it at twice the head time at the earliest.
  EXPECT_LT(std::chrono::steady_clock::now() - h2_start, 2 * limits.head_timeout) << "kept past the head time";

  // The head time runs from the first byte: a preface trickled in gets no second one.
  test::RawConnection trickled(server.port());
  const auto first_byte = std::chrono::steady_clock::now();
  trickled.send("PRI * HTTP/2.0\r\n");
  // Most of a head time: a second one begun after it would close the connection long after the
  // first one ends.
  const auto trickle = limits.head_timeout * 4 / 5;
  std::this_thread::sleep_for(trickle);
  trickled.send("\r\nSM\r\n\r\n" + settings);
  EXPECT_TRUE(closed_while_pinging(trickled, first_byte));
  // A head time begun again when HTTP/2 took over would close it no sooner than this.
  EXPECT_LT(std::chrono::steady_clock::now() - first_byte, trickle + limits.head_timeout)
      << "the head time began again with HTTP/2";

  log::set_observer(nullptr);
  log::set_filter("error");
  {
    std::lock_guard lock(m);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("status=414"), std::string::npos) << refusals[0];
  }
  server.stop();
  serving.join();
}

// Each machine of the network has its own cap; 127.0.0.1 has an allowance of its own that the
// network never takes (the network shares the rest of the global count), and other loopback
// addresses count as machines of the network. A full share takes in a machine that holds
// fewer than the largest holder, in the place of that holder's connection that waits the
// longest, and so does 127.0.0.1's own room.
TEST(HttpTransportLimits, EachPeerAddressHasItsOwnCap) {
  using namespace std::chrono_literals;
  std::vector<Route> routes = {{"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }}};
  auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
  HttpLimits limits;
  limits.max_connections = 7;
  limits.max_connections_per_peer = 3;
  limits.max_loopback_connections = 3;
  HttpServer server(pipeline, limits);
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";

  struct Case {
    const char* from;
    bool admitted;
    int closes = -1;  // the connection (by its place in the table) closed to make room
  };
  const Case cases[] = {
      {"127.0.0.2", true},  {"127.0.0.2", true},  {"127.0.0.2", true},
      {"127.0.0.2", false},                          // a machine's own cap
      {"127.0.0.3", true},                           // another machine is not held back by it; the share (7 - 3) is full
      {"127.0.0.4", true, 0},                        // in the place of the largest holder's first
      {"127.0.0.4", false},                          // the largest holds 2 now: no fewer than this machine would
      {"127.0.0.1", true},  {"127.0.0.1", true},  {"127.0.0.1", true},  // 127.0.0.1: its own room
      {"127.0.0.1", true, 7},                        // in the place of its own first
  };
  std::vector<test::RawConnection> held;
  std::vector<bool> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " #" + std::to_string(held.size()));
    held.emplace_back(server.port(), c.from);
    ASSERT_TRUE(held.back().connected());
    if (c.admitted) {
      EXPECT_TRUE(served(held.back(), get));
    } else {
      EXPECT_TRUE(held.back().closed_by_peer(5s));
    }
    open.push_back(c.admitted);
    if (c.closes >= 0) {
      EXPECT_TRUE(held[c.closes].closed_by_peer(5s));
      open[c.closes] = false;
    }
  }
  // The others are all kept.
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (open[i]) {
      EXPECT_TRUE(served(held[i], get)) << "#" << i;
    }
  }
  // A closed connection gives its place back to its machine.
  held[1].close();
  EXPECT_TRUE(served_after_a_close(server.port(), get, "127.0.0.2"));
  server.stop();
  serving.join();
}

// Large bodies: their sender is judged from the head before any of the body is read, a body
// past the staging threshold lives in a private unnamed file only while its request does, and
// the bodies held in memory have a bound of their own.
namespace large_bodies {

constexpr std::size_t kRouteLimit = 64 * 1024 * 1024;
std::atomic<int> runs{0};

// "Bearer good" passes, and so does "Bearer good-<name>": the account <name>.
std::optional<http::Response> token_guard(http::Request& req, const AppState&) {
  auto auth = req.header("Authorization");
  if (!auth) throw AppError::unauthorized("Thiếu token đăng nhập");
  if (*auth != "Bearer good" && auth->rfind("Bearer good-", 0) != 0)
    return http::Response::json(403, R"({"error":"không có quyền"})");
  auto caller = std::make_shared<access::VerifiedCaller>();
  caller->claims.sub = std::string(auth->substr(7));
  caller->account_found = caller->active = true;
  req.verified_caller = std::move(caller);
  return std::nullopt;
}

void route_check(const http::Request& req, const AppState&) {
  if (req.query == "deny") throw AppError::forbidden("Không được gửi tệp vào đây");
}

// The open descriptors of this process that lead into `dir`, and whether each is a private file
// that no name reaches.
std::pair<int, bool> staged_files(const std::string& dir) {
  int count = 0;
  bool private_unnamed = true;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (ec || target.rfind(dir + "/", 0) != 0) continue;
    ++count;
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) != 0 || (st.st_mode & 0777) != 0600 || st.st_nlink != 0) private_unnamed = false;
  }
  return {count, private_unnamed};
}

std::string g_staging_dir;

// Each part: its name, size, whether its bytes stayed in the staged file, and their sum.
http::Response staged_upload(const http::Request& req, const AppState&) {
  ++runs;
  std::string out;
  for (const auto& p : req.parts) {
    unsigned long sum = 0;
    for (unsigned char c : p.bytes()) sum += c;
    out += p.name + "=" + std::to_string(p.size()) + (p.file ? ":file" : ":memory") + ":" + std::to_string(sum) + ";";
  }
  const auto [files, private_unnamed] = staged_files(g_staging_dir);
  out += "files=" + std::to_string(files) + (private_unnamed ? ":private" : ":OPEN");
  return http::Response::text(200, out);
}

http::Response sized(const http::Request& req, const AppState&) {
  ++runs;
  return http::Response::text(200, std::to_string(req.body.size()));
}

struct Server {
  explicit Server(std::size_t budget, const std::function<void(HttpLimits&)>& adjust = {}) {
    char dir[] = "/tmp/korvani-staging-test-XXXXXX";
    staging = ::mkdtemp(dir);
    g_staging_dir = staging;
    std::vector<Route> routes = {
        {"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }},
        {"POST", "/api/files", staged_upload, kRouteLimit, BodyKind::Multipart, route_check},
        {"POST", "/api/text", sized, kRouteLimit},
        {"POST", "/api/small", sized},
        {"POST", "/api/sign-in", sized, kUnjudgedBodyLimit},  // takes no token
    };
    auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>(),
                                                     std::vector<Layer>{}, std::vector<HeadGuard>{token_guard});
    HttpLimits limits;
    limits.body_memory_budget = budget;
    if (budget < kBodyMemoryBudget) {
      limits.unjudged_body_share = budget / 4;
      limits.window_body_memory = budget / 8;
    }
    limits.staging_dir = staging;
    if (adjust) adjust(limits);
    server = std::make_unique<HttpServer>(pipeline, limits);
    server->bind("127.0.0.1", 0);
    serving = std::thread([this] { server->serve(); });
  }
  ~Server() {
    server->stop();
    serving.join();
    server.reset();
    std::filesystem::remove_all(staging);
  }
  int port() const { return server->port(); }
  std::string staging;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
};

std::string form(const std::string& file) {
  return "--B0\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
         file + "\r\n--B0--\r\n";
}

std::string upload_head(const std::string& path, std::size_t length, const std::string& auth) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B0\r\n" +
         (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST(HttpLargeBodies, ASenderRefusedFromTheHeadIsAnsweredAndClosedWithoutItsBody) {
  using namespace std::chrono_literals;
  Server server(kBodyMemoryBudget);
  struct Case {
    std::string path, auth;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"/api/files", "", 401, "Thiếu token đăng nhập"},
      {"/api/files", "Bearer bad", 403, "không có quyền"},
      {"/api/files?deny", "Bearer good", 403, "Không được gửi tệp vào đây"},
      {"/api/text", "", 401, "Thiếu token đăng nhập"},
  };
  const int before = runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.auth);
    // 50 MiB announced, 256 KiB sent: the answer comes without the rest, and then the close.
    test::RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(upload_head(c.path, 50 << 20, c.auth) + std::string(256 * 1024, 'z')));
    auto answer = conn.responses(1, 5s);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].status, c.status);
    EXPECT_NE(answer[0].body.find(c.text), std::string::npos) << answer[0].body;
    EXPECT_EQ(answer[0].header("connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer(5s));
    // HTTP/2: the answer on its stream, which is reset; the connection serves on, its window
    // open (the large admitted body after the refused ones arrives whole).
    auto h2 = test::h2_calls(server.port(),
                             {{"POST", c.path, std::string(8 << 20, 'z'),
                               c.auth.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                              : std::vector<std::pair<std::string, std::string>>{{"authorization", c.auth}}},
                              {"POST", c.path, std::string(8 << 20, 'z'), {}},
                              {"POST", "/api/text", std::string(3 << 20, 't'), {{"authorization", "Bearer good"}}},
                              {"GET", "/api/health", {}, {}}},
                             20s);
    EXPECT_EQ(h2[0].status, c.status);
    EXPECT_NE(h2[0].body.find(c.text), std::string::npos) << h2[0].body;
    EXPECT_EQ(h2[1].status, 401);
    EXPECT_EQ(h2[2].status, 200);
    EXPECT_EQ(h2[2].body, std::to_string(3 << 20));
    EXPECT_EQ(h2[3].status, 200);
  }
  EXPECT_EQ(runs, before + static_cast<int>(std::size(cases)));  // only the admitted /api/text ones
  for (int i = 0; i < 200 && staged_files(server.staging).first > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(staged_files(server.staging).first, 0);
}

TEST(HttpLargeBodies, ALargeUploadIsReadFromAPrivateFileThatEndsWithItsRequest) {
  Server server(kBodyMemoryBudget);
  std::string file(3 * 1024 * 1024 + 17, '\0');
  unsigned long sum = 0;
  for (std::size_t i = 0; i < file.size(); ++i) sum += static_cast<unsigned char>(file[i] = static_cast<char>(i * 7));
  const std::string body = form(file);
  const std::string expected = "note=5:memory:" + std::to_string('h' + 'e' + 'l' + 'l' + 'o') + ";file=" +
                               std::to_string(file.size()) + ":file:" + std::to_string(sum) + ";files=1:private";
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "multipart/form-data; boundary=B0"},
                                                              {"Authorization", "Bearer good"}};
  auto h1 = test::http_call(server.port(), {"POST", "/api/files", body, headers});
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.body, expected);
  auto h2 = test::h2_call(server.port(), {"POST", "/api/files", body, headers});
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, expected);
  // A chunked body of the same form, whose length nobody announced.
  std::string chunked = "POST /api/files HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B0\r\n"
                        "Authorization: Bearer good\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 100000) {
    const auto piece = body.substr(at, 100000);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto raw = test::raw_exchange(server.port(), chunked);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw.substr(0, 200);
  EXPECT_NE(raw.find(expected), std::string::npos) << raw.substr(0, 400);
  // Nothing of the staged bodies is left, open or on the disk (a moment after the answer: the
  // connection lets go of its request once the answer is sent).
  for (int i = 0; i < 200 && staged_files(server.staging).first > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(staged_files(server.staging).first, 0);
  EXPECT_TRUE(std::filesystem::is_empty(server.staging));
  // A large body read as one text comes whole into memory for its handler.
  auto text = test::http_call(server.port(), {"POST", "/api/text", std::string(5 << 20, 'q'), {{"Authorization", "Bearer good"}}});
  EXPECT_EQ(text.body, std::to_string(5 << 20));
}

// Bodies in memory are charged for the bytes that arrived, never for what a head announces. Two
// bodies of 600 KiB that arrived but for 3 bytes take nearly 1.2 MiB of the 1.5 MiB that
// judged bodies have: a third is answered 503 with Retry-After as it passes the rest, and once
// they are answered the memory is free again.
TEST(HttpLargeBodies, BodiesInMemoryStayWithinTheirBudget) {
  using namespace std::chrono_literals;
  // The held bodies stall on purpose: they must stay charged for as long as the probes below
  // may take, longer than the default stall time.
  Server server(2048 * 1024, [](HttpLimits& l) { l.stall_timeout = 600s; });
  const std::size_t size = 600 * 1024;
  const std::string auth = "Authorization: Bearer good\r\n";
  auto head = [&](std::size_t length, std::string_view more = "") {
    return "POST /api/small HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: " + std::to_string(length) + "\r\n" +
           std::string(more) + "\r\n";
  };
  // Announced only, a body holds nothing: heads alone never fill the budget.
  std::vector<test::RawConnection> announced;
  for (int i = 0; i < 8; ++i) {
    announced.emplace_back(server.port());
    ASSERT_TRUE(announced.back().send(head(size, "Expect: 100-continue\r\n")));
    std::string seen;
    for (int wait = 0; wait < 50 && seen.find("100 Continue\r\n\r\n") == std::string::npos; ++wait)
      seen += announced.back().receive(100ms);
    ASSERT_EQ(seen, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::vector<test::RawConnection> held;
  auto hold = [&] {
    held.emplace_back(server.port());
    return held.back().send(head(size) + std::string(size - 3, 'a'));
  };
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(hold());
  // The bytes sent have arrived once a smaller body, which needs more than the room left, is
  // refused (waited for: on a loaded machine the loop may take its time to read them, and a
  // busy pair of cores took more than 30 s of probes; the wait ends well before the bodies'
  // stall and whole times of 600 s, after which nothing would hold them). A probe that comes
  // while a held body is still arriving may take the room that body needs, which is then
  // refused in its place, as the budget should: that body is sent again.
  bool full = false;
  int last_probe = 0;
  const auto probing_until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!full && std::chrono::steady_clock::now() < probing_until) {
    last_probe =
        test::http_call(server.port(), {"POST", "/api/small", std::string(400 * 1024, 's'), {{"Authorization", "Bearer good"}}})
            .status;
    full = last_probe == 503;
    if (full) break;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].receive(1ms).empty()) continue;
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      ASSERT_TRUE(hold());
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(full) << "the bodies sent were never charged; the last probe answered " << last_probe;
  test::RawConnection third(server.port());
  ASSERT_TRUE(third.send(head(size) + std::string(size, 'b')));
  auto busy = third.responses(1, 5s);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].status, 503);
  EXPECT_EQ(busy[0].header("retry-after"), "1");
  EXPECT_TRUE(third.closed_by_peer(5s));
  // A chunked body takes its memory as it grows: refused the same way.
  test::RawConnection chunked(server.port());
  chunked.send("POST /api/small HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n"
               "96000\r\n" + std::string(0x96000, 'c') + "\r\n");
  auto busy_chunked = chunked.responses(1, 5s);
  ASSERT_EQ(busy_chunked.size(), 1u);
  EXPECT_EQ(busy_chunked[0].status, 503);
  // Over HTTP/2 the same, on its stream.
  auto h2_busy = test::h2_call(server.port(), {"POST", "/api/small", std::string(size, 'h'), {{"authorization", "Bearer good"}}});
  EXPECT_EQ(h2_busy.status, 503);
  EXPECT_EQ(h2_busy.header("retry-after"), "1");

  for (auto& c : held) {
    ASSERT_TRUE(c.send("ddd"));
    auto done = c.responses(1, 5s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body, std::to_string(size));
  }
  auto again = test::http_call(server.port(), {"POST", "/api/small", std::string(size, 'e'), {{"Authorization", "Bearer good"}}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(test::h2_call(server.port(), {"POST", "/api/small", std::string(size, 'e'), {{"authorization", "Bearer good"}}}).status,
            200);
  // A staged body that its handler reads as one text needs its memory when the handler runs.
  auto whole = test::http_call(server.port(), {"POST", "/api/text", std::string(2 << 20, 'w'), {{"Authorization", "Bearer good"}}});
  EXPECT_EQ(whole.status, 503);
  EXPECT_EQ(whole.header("retry-after"), "1");
  EXPECT_EQ(whole.body, busy[0].body);
}

// Senders nobody judged: a body for a route that takes a token is judged from its head before
// any of it is read, whatever its length; a sign-in's body is charged for the bytes it holds,
// must come within the head time, and one connection's unjudged bytes are capped across its
// streams. However many such senders there are, a sign-in finds room, and so does a judged body.
TEST(HttpLargeBodies, SendersNobodyJudgedHoldOnlyTheirBytesWithinTheirShare) {
  using namespace std::chrono_literals;
  // 128 KiB for unjudged bodies: room for sixteen connections at their cap of 8 KiB.
  Server server(2048 * 1024, [](HttpLimits& l) {
    l.unjudged_body_share = 128 * 1024;
    l.head_timeout = 1500ms;
  });
  const auto sign_in_head = [](std::size_t length) {
    return "POST /api/sign-in HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Two hundred sign-ins that announce the whole limit and send one byte hold 200 bytes, not
  // 200 times the limit.
  std::vector<test::RawConnection> signing;
  for (int i = 0; i < 200; ++i) {
    signing.emplace_back(server.port(), i % 2 ? "127.0.0.2" : "127.0.0.3");
    ASSERT_TRUE(signing.back().send(sign_in_head(kUnjudgedBodyLimit) + "u"));
  }
  // Ten HTTP/2 connections of a hundred sign-in streams each, a kilobyte sent on every stream:
  // each connection is read no further than its cap.
  const std::string block = test::hpack_field(":method", "POST") + test::hpack_field(":scheme", "http") +
                            test::hpack_field(":path", "/api/sign-in") + test::hpack_field(":authority", "x") +
                            test::hpack_field("content-length", std::to_string(kUnjudgedBodyLimit));
  std::string opening = std::string(test::kH2Preface) + test::h2_frame(test::kH2Settings, 0, 0, "");
  for (int st = 0; st < 100; ++st)
    opening += test::h2_frame(test::kH2Headers, test::kH2EndHeaders, 1 + 2 * st, block) +
               test::h2_frame(test::kH2Data, 0, 1 + 2 * st, std::string(1000, 's'));
  std::vector<test::RawConnection> streaming;
  for (int i = 0; i < 10; ++i) {
    streaming.emplace_back(server.port(), "127.0.0.4");
    ASSERT_TRUE(streaming.back().send(opening));
  }
  // While they hold on (well within the head time), sign-ins from a fresh connection and
  // machine, over both protocols, are answered, and so is a judged body.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto h1 = test::http_call(server.port(), {"POST", "/api/sign-in", "abc", {}, "127.0.0.5"});
    EXPECT_EQ(h1.status, 200) << h1.body;
    EXPECT_EQ(h1.body, "3");
    auto h2 = test::h2_call(server.port(), {"POST", "/api/sign-in", "abcd", {}});
    EXPECT_EQ(h2.status, 200) << h2.body;
    auto judged = test::http_call(server.port(), {"POST", "/api/small", std::string(300 * 1024, 'j'),
                                                  {{"Authorization", "Bearer good"}}});
    EXPECT_EQ(judged.body, std::to_string(300 * 1024));
  }
  // Sign-ins of the whole limit on one connection, more than its cap together: it is read on as
  // their answers let their bytes go, and every one is answered.
  const std::vector<HttpCall> many(6, HttpCall{"POST", "/api/sign-in", std::string(kUnjudgedBodyLimit, 'b'), {}});
  for (const auto& r : test::h2_calls(server.port(), many, 20s)) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::to_string(kUnjudgedBodyLimit));
  }
  // A token route's body is never read from a sender nobody judged, however short.
  for (const std::size_t length : {std::size_t{3}, kUnjudgedBodyLimit + 1}) {
    auto unknown = test::http_call(server.port(), {"POST", "/api/small", std::string(length, 'x'), {}});
    EXPECT_EQ(unknown.status, 401) << length;
    auto h2 = test::h2_call(server.port(), {"POST", "/api/small", std::string(length, 'x'), {}});
    EXPECT_EQ(h2.status, 401) << length;
  }
  // More than a route that takes no token reads is refused.
  EXPECT_EQ(test::http_call(server.port(), {"POST", "/api/sign-in", std::string(kUnjudgedBodyLimit + 1, 'x'), {}}).status,
            413);
  // A sign-in's body that stops short ends with the head time, long before the stall time.
  test::RawConnection stalled(server.port());
  ASSERT_TRUE(stalled.send(sign_in_head(10) + "u"));
  EXPECT_TRUE(stalled.closed_by_peer(std::chrono::duration_cast<std::chrono::milliseconds>(kStallTimeout / 3)));
}

// Staged bodies stay within the disk budget of their machine (past it, 503 with Retry-After
// before the body is read) and leave the staging folder its free reserve (past it, 507: the
// disk is full, with the room the body needs), while another machine's body and a body that
// fits are staged as before.
TEST(HttpLargeBodies, StagedBodiesStayWithinTheirDiskShareAndTheFolderReserve) {
  using namespace std::chrono_literals;
  const std::size_t size = 3 << 20;
  auto head = [&] {
    return "POST /api/text HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n";
  };
  {
    Server server(kBodyMemoryBudget, [](HttpLimits& l) { l.staging_disk_per_peer = 4 << 20; });
    test::RawConnection first(server.port(), "127.0.0.2");
    ASSERT_TRUE(first.send(head() + std::string(2 << 20, 'a')));
    // Its bytes are staged once a second body of that machine no longer fits.
    std::vector<test::HttpResult> refused;
    for (int wait = 0; wait < 100 && refused.empty(); ++wait) {
      test::RawConnection second(server.port(), "127.0.0.2");
      second.send(head());
      auto answer = second.responses(1, 200ms);
      if (!answer.empty()) refused = std::move(answer);
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 503);
    EXPECT_EQ(refused[0].header("retry-after"), "1");
    auto other = test::http_call(server.port(), {"POST", "/api/text", std::string(size, 'o'), {{"Authorization", "Bearer good"}},
                                                 "127.0.0.3"});
    EXPECT_EQ(other.body, std::to_string(size));
    ASSERT_TRUE(first.send(std::string(size - (2 << 20), 'b')));
    auto done = first.responses(1, 5s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body, std::to_string(size));
  }
  {
    Server server(kBodyMemoryBudget, [](HttpLimits& l) { l.staging_free_reserve = std::uint64_t{1} << 60; });
    const std::string needed = "Cần còn trống ít nhất " + std::to_string(((std::uint64_t{1} << 60) + size) / 1000000 + 1) + " MB";
    // Refused from the head: the rest of the body is never kept, the connection closes once
    // the client stops sending.
    test::RawConnection h1(server.port());
    ASSERT_TRUE(h1.send(head() + std::string(64 * 1024, 'r')));
    auto answer = h1.responses(1, 5s);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].status, 507);
    EXPECT_EQ(answer[0].body.rfind(std::string(kDiskFullText), 0), 0u) << answer[0].body;
    EXPECT_NE(answer[0].body.find(needed), std::string::npos) << answer[0].body;
    EXPECT_NE(answer[0].body.find(", hiện chỉ còn "), std::string::npos) << answer[0].body;
    EXPECT_FALSE(answer[0].header("retry-after"));
    EXPECT_TRUE(h1.closed_by_peer(5s));
    // A client that sends its whole body before it reads finds the answer, not a reset.
    // (More than the socket buffers hold: such a client waits until it was all read.)
    const std::size_t whole_size = 48 << 20;
    test::RawConnection whole(server.port());
    ASSERT_TRUE(whole.send("POST /api/text HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good\r\nContent-Length: " +
                           std::to_string(whole_size) + "\r\n\r\n" + std::string(whole_size, 'w')));
    auto late = whole.responses(1, 5s);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].status, 507);
    auto h2 = test::h2_call(server.port(), {"POST", "/api/text", std::string(size, 'r'), {{"authorization", "Bearer good"}}});
    EXPECT_EQ(h2.status, 507);
    EXPECT_NE(h2.body.find(needed), std::string::npos) << h2.body;
    EXPECT_EQ(test::http_call(server.port(), {"POST", "/api/sign-in", "abc", {}}).body, "3");
  }
}

// The judged bodies' memory and the staging budget are shared fairly: one account holds no more
// than its share from any number of machines, and the window (127.0.0.1 without the relay
// mark) keeps room of its own that the others together never take.
TEST(HttpLargeBodies, EachAccountHoldsAPartAndTheWindowKeepsItsOwnRoom) {
  using namespace std::chrono_literals;
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  struct Case {
    std::string label, path;
    std::size_t announced;
    std::function<void(HttpLimits&)> limits;
  };
  const Case cases[] = {
      // Two bodies of one account fit its share, a third does not; with one of another
      // account they fill all but the window's room.
      {"staged", "/api/text", 2 * kMiB,
       [&](HttpLimits& l) {
         l.staging_disk_budget = 10 * kMiB;
         l.staging_window_reserve = 4 * kMiB;
         l.staging_disk_per_account = 5 * kMiB;
       }},
      {"in memory", "/api/small", 400 * kKiB,
       [&](HttpLimits& l) {
         l.body_memory_budget = 2304 * kKiB;
         l.unjudged_body_share = 512 * kKiB;
         l.window_body_memory = 512 * kKiB;
         l.body_memory_per_account = 1000 * kKiB;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Server server(kBodyMemoryBudget, [&](HttpLimits& l) {
      c.limits(l);
      l.stall_timeout = 600s;
    });
    // Each holder sends all but a little of what it announces: its bytes stay charged.
    const std::size_t held = c.announced - 1024;
    const auto head = [&](const std::string& account) {
      return "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer good-" + account +
             "\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n";
    };
    // A holder that came while an answered probe still held its room is refused: sent again.
    std::vector<test::RawConnection> holders;
    const auto hold = [&](const std::string& account, const std::string& from) {
      for (int attempt = 0; attempt < 20; ++attempt) {
        test::RawConnection conn(server.port(), from);
        if (!conn.send(head(account) + std::string(held, 'h'))) return false;
        if (!conn.responses(1, 200ms).empty()) continue;
        holders.push_back(std::move(conn));
        return true;
      }
      return false;
    };
    // Refused once the holders' bytes are charged (they are read as the loop gets to them): a
    // probe that found room sends its whole body and is answered.
    const auto refused_in_time = [&](const std::string& account, const std::string& from) {
      for (int probe = 0; probe < 100; ++probe) {
        auto r = test::http_call(server.port(), {"POST", c.path, std::string(c.announced, 'p'),
                                                 {{"Authorization", "Bearer good-" + account}}, from});
        if (r.status == 503) return true;
        EXPECT_EQ(r.status, 200) << r.body;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    ASSERT_TRUE(hold("sales", "127.0.0.2"));
    ASSERT_TRUE(hold("sales", "127.0.0.3"));
    EXPECT_TRUE(refused_in_time("sales", "127.0.0.4")) << "one account took more than its share";
    ASSERT_TRUE(hold("other", "127.0.0.5"));
    EXPECT_TRUE(refused_in_time("third", "127.0.0.6")) << "the others took the window's room";
    // The window's body finds its room; the holders then end theirs.
    auto window = test::http_call(server.port(), {"POST", c.path, std::string(c.announced, 'o'),
                                                  {{"Authorization", "Bearer good-owner"}}});
    EXPECT_EQ(window.status, 200) << window.body;
    for (auto& conn : holders) {
      ASSERT_TRUE(conn.send(std::string(c.announced - held, 'e')));
      auto done = conn.responses(1, 10s);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].body, std::to_string(c.announced));
    }
  }
}

// A body that cannot be staged is answered as such, never taken for a short one.
TEST(HttpLargeBodies, ABodyThatCannotBeStagedIsRefused) {
  Server server(kBodyMemoryBudget);
  std::filesystem::remove_all(server.staging);
  auto r = test::http_call(server.port(), {"POST", "/api/text", std::string(3 << 20, 'x'), {{"Authorization", "Bearer good"}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Không lưu được dữ liệu tải lên: No such file or directory");
  EXPECT_EQ(test::http_call(server.port(), {"POST", "/api/sign-in", "abc", {}}).body, "3");
}

}  // namespace large_bodies


// Raw HTTP/2 frames, for what a client library never sends: a head that trickles in, a field
// longer than a header decoder takes.
using test::h2_frame;
using test::hpack_field;
constexpr std::uint8_t kHeadersFrame = test::kH2Headers, kRstFrame = test::kH2Rst, kSettingsFrame = test::kH2Settings,
                       kGoawayFrame = test::kH2Goaway, kContinuationFrame = test::kH2Continuation;
constexpr std::uint8_t kEndStream = test::kH2EndStream, kEndHeaders = test::kH2EndHeaders;

std::string request_head(std::string_view path) {
  return hpack_field(":method", "GET") + hpack_field(":scheme", "http") + hpack_field(":path", path) +
         hpack_field(":authority", "x");
}

// A header block as one HEADERS frame and CONTINUATION frames of at most 16 KiB each.
std::string h2_request(std::uint32_t stream, std::string_view block) {
  std::string out;
  constexpr std::size_t kPiece = 16384;
  for (std::size_t at = 0; at == 0 || at < block.size(); at += kPiece) {
    const bool last = at + kPiece >= block.size();
    out += h2_frame(at == 0 ? kHeadersFrame : kContinuationFrame,
                    (at == 0 ? kEndStream : 0) | (last ? kEndHeaders : 0), stream, block.substr(at, kPiece));
  }
  return out;
}

// One HTTP/2 connection spoken frame by frame; what the server sends is gathered per stream.
class RawH2 {
 public:
  explicit RawH2(int port) : conn_(port) {
    nghttp2_hd_inflate_new(&inflater_);
    conn_.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(kSettingsFrame, 0, 0, ""));
    // Settings are acknowledged at once, before any header block that no frame may interrupt.
    until([this] { return settings_acked_; });
  }
  ~RawH2() { nghttp2_hd_inflate_del(inflater_); }
  void send(std::string_view bytes) { conn_.send(bytes); }
  // Reads until `done` holds, the connection ends or `wait` passed; true when `done` held.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto by = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= by) return false;
      in_ += conn_.receive(std::chrono::milliseconds(20));
      parse();
    }
    return true;
  }
  bool answered(std::uint32_t stream) const { return ended.count(stream) > 0; }
  bool closed_by_peer(std::chrono::milliseconds wait) { return conn_.closed_by_peer(wait); }

  std::map<std::uint32_t, int> status;
  std::set<std::uint32_t> ended;  // the answer is complete
  std::set<std::uint32_t> reset;
  bool goaway = false;
  int goaway_error = -1;

 private:
  void parse() {
    while (in_.size() >= 9) {
      const std::size_t length = (std::size_t(std::uint8_t(in_[0])) << 16) | (std::size_t(std::uint8_t(in_[1])) << 8) |
                                 std::uint8_t(in_[2]);
      if (in_.size() < 9 + length) return;
      const auto type = std::uint8_t(in_[3]);
      const auto flags = std::uint8_t(in_[4]);
      const std::uint32_t stream = ((std::uint32_t(std::uint8_t(in_[5])) & 0x7f) << 24) |
                                   (std::uint32_t(std::uint8_t(in_[6])) << 16) |
                                   (std::uint32_t(std::uint8_t(in_[7])) << 8) | std::uint8_t(in_[8]);
      const std::string payload = in_.substr(9, length);
      in_.erase(0, 9 + length);
      if (type == kSettingsFrame && !(flags & 0x1)) {
        conn_.send(h2_frame(kSettingsFrame, 0x1, 0, ""));
        settings_acked_ = true;
      }
      if (type == kGoawayFrame) {
        goaway = true;
        if (payload.size() >= 8) goaway_error = std::uint8_t(payload[7]);
      }
      if (type == kRstFrame) reset.insert(stream);
      if (type == kHeadersFrame) inflate(stream, payload);
      if ((type == kHeadersFrame || type == 0x0) && (flags & kEndStream)) ended.insert(stream);
    }
  }
  void inflate(std::uint32_t stream, std::string_view block) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") status[stream] = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (used == 0 && left == 0) return;
    }
  }
  test::RawConnection conn_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
  bool settings_acked_ = false;
};

Held held_request;

http::Response held(const http::Request&, const AppState&) {
  std::unique_lock lock(held_request.m);
  held_request.started = true;
  held_request.cv.notify_all();
  held_request.cv.wait_for(lock, std::chrono::seconds(20), [] { return held_request.released; });
  return http::Response::json(200, "{\"held\":true}");
}

// Over HTTP/2 a late head, or a field too long, ends its own stream; the connection goes on
// with the requests running on it and with new ones.
// A body's whole time is bounded, not only its stalls: an HTTP/1.1 body that trickles well
// within the stall time is cut off at the body time, long before it could end, and an HTTP/2
// stream that sent its head and nothing more is reset then, while its connection goes on.
TEST(HttpTransportLimits, ABodysWholeTimeIsBoundedNotOnlyItsStalls) {
  using namespace std::chrono_literals;
  std::vector<Route> routes = {
      {"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }},
      {"POST", "/api/echo", echo},
  };
  auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
  HttpLimits limits;
  limits.body_timeout = 1s;
  limits.sweep_every = 50ms;
  HttpServer server(pipeline, limits);
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });

  constexpr int kBody = 200;  // a byte every 100 ms: twenty times the body time to come whole
  test::RawConnection h1(server.port());
  ASSERT_TRUE(h1.send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  int sent = 0;
  bool closed = false;
  while (sent < kBody && !closed) {
    h1.send("x");
    ++sent;
    closed = h1.closed_by_peer(100ms);
  }
  EXPECT_TRUE(closed) << "the body came whole";
  EXPECT_LT(sent, kBody / 2);

  RawH2 h2(server.port());
  const std::string post = hpack_field(":method", "POST") + hpack_field(":scheme", "http") +
                           hpack_field(":path", "/api/echo") + hpack_field(":authority", "x") +
                           hpack_field("content-length", "10");
  h2.send(h2_frame(kHeadersFrame, kEndHeaders, 1, post));
  EXPECT_TRUE(h2.until([&] { return h2.reset.count(1) > 0; }, 20s)) << "the stream without its body was kept";
  EXPECT_EQ(h2.status.count(1), 0u);
  h2.send(h2_request(3, request_head("/api/health")));
  ASSERT_TRUE(h2.until([&] { return h2.answered(3); })) << "the connection ended with the stream";
  EXPECT_EQ(h2.status[3], 200);
  EXPECT_FALSE(h2.goaway);
  server.stop();
  serving.join();
}

TEST(HttpTransportLimits, AnHttp2StreamWithALateOrOverlongHeadEndsAlone) {
  using namespace std::chrono_literals;
  held_request.reset();
  std::vector<Route> routes = {
      {"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }},
      {"GET", "/api/held", held},
  };
  auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
  HttpLimits limits;
  // Time for more CONTINUATION frames than the flood guard's default 8 before the head is late.
  limits.head_timeout = 1500ms;
  limits.sweep_every = 50ms;
  HttpServer server(pipeline, limits);
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });

  RawH2 c(server.port());
  c.send(h2_request(1, request_head("/api/held")));
  {
    std::unique_lock lock(held_request.m);
    ASSERT_TRUE(held_request.cv.wait_for(lock, 10s, [] { return held_request.started; }));
  }
  // Stream 3's head comes a byte at a time, more CONTINUATION frames than a flood guard's
  // default allows, and is still not complete when its head time is over.
  const std::string trickled = request_head("/api/health") + hpack_field("x-trickle", std::string(40, 'a'));
  const std::size_t cut = request_head("/api/health").size();
  c.send(h2_frame(kHeadersFrame, kEndStream, 3, std::string_view(trickled).substr(0, cut)));
  std::size_t at = cut;
  // The first frames at once, more than the flood guard's default 8: a loaded machine, slow to
  // trickle them, once sent only 8 in the whole head time.
  constexpr std::size_t kBurst = 12;
  for (; at < cut + kBurst; ++at) c.send(h2_frame(kContinuationFrame, 0, 3, std::string_view(trickled).substr(at, 1)));
  const auto began = std::chrono::steady_clock::now();
  while (!c.reset.count(3) && at + 1 < trickled.size() && std::chrono::steady_clock::now() - began < 5s) {
    c.send(h2_frame(kContinuationFrame, 0, 3, std::string_view(trickled).substr(at++, 1)));
    c.until([&] { return c.reset.count(3) > 0; }, 30ms);
  }
  EXPECT_TRUE(c.until([&] { return c.reset.count(3) > 0; }, 3s)) << "the late head was not reset";
  EXPECT_GT(at - cut, 8u) << "the head came in too few frames to show the flood guard's bound";
  EXPECT_FALSE(c.goaway) << "error " << c.goaway_error << " after " << at - cut << " frames";
  // The block must end before any other frame; its stream is gone already.
  c.send(h2_frame(kContinuationFrame, kEndHeaders, 3, std::string_view(trickled).substr(at)));
  {
    std::lock_guard lock(held_request.m);
    held_request.released = true;
  }
  held_request.cv.notify_all();
  ASSERT_TRUE(c.until([&] { return c.answered(1); })) << "the running request's answer never came";
  EXPECT_EQ(c.status[1], 200);
  EXPECT_EQ(c.status.count(3), 0u);

  // A single field past the decoder's bound, with or without a place in its table, and a
  // head over the limit in many fields: 431 on that stream, and the next request is served.
  struct Case {
    const char* what;
    std::string fields;
  };
  std::string many;
  for (int i = 0; i < 20; ++i) many += hpack_field("x-f" + std::to_string(i), std::string(4000, 'b'));
  const Case cases[] = {
      {"a long value kept in the table", hpack_field("x-big", std::string(70000, 'a'), true)},
      {"a long value", hpack_field("x-big", std::string(70000, 'a'))},
      {"a long name", hpack_field(std::string(70000, 'n'), "v")},
      {"many fields", many},
  };
  std::uint32_t stream = 5;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto refused = stream;
    c.send(h2_request(refused, request_head("/api/health") + k.fields));
    const auto next = stream + 2;
    c.send(h2_request(next, request_head("/api/health") + hpack_field("x-after", "1", true)));
    stream += 4;
    ASSERT_TRUE(c.until([&] { return c.answered(refused) && c.answered(next); })) << "connection ended";
    EXPECT_EQ(c.status[refused], 431);
    EXPECT_EQ(c.status[next], 200);
  }
  EXPECT_FALSE(c.goaway);
  server.stop();
  serving.join();
}


// A newcomer past the limit takes the place of a connection that waits: an idle one first
// (over either protocol), failing that one still sending its head, never one with a request
// in hand, which is answered whatever comes; with nothing but those, the newcomer is closed.
TEST(HttpTransportLimits, ANewcomerTakesAWaitingPlaceNeverARequestInHand) {
  using namespace std::chrono_literals;
  auto pipeline = health_and_held_writes();
  HttpLimits limits;
  limits.max_connections = 4;
  limits.sweep_every = 50ms;
  HttpServer server(pipeline, limits);
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";

  test::RawConnection in_head(server.port());
  in_head.send("GET /api/hea");
  RawH2 h2(server.port());
  h2.send(h2_request(1, request_head("/api/health")));
  ASSERT_TRUE(h2.until([&] { return h2.answered(1); }));
  std::vector<test::RawConnection> in_hand;
  hold_writes(in_hand, server.port(), 1);
  test::RawConnection idle(server.port());
  ASSERT_TRUE(served(idle, get));

  // The idle ones go first, the one opened first of them first.
  test::RawConnection first(server.port());
  EXPECT_TRUE(served(first, get));
  EXPECT_TRUE(h2.closed_by_peer(5s));
  first.send(kHeldWrite);
  ASSERT_TRUE(writes_begun(2));
  test::RawConnection second(server.port());
  EXPECT_TRUE(served(second, get));
  EXPECT_TRUE(idle.closed_by_peer(5s));
  second.send(kHeldWrite);
  ASSERT_TRUE(writes_begun(3));
  // No idle one is left: the head.
  hold_writes(in_hand, server.port(), 1);
  EXPECT_TRUE(in_head.closed_by_peer(5s));
  // Every place holds a request in hand.
  test::RawConnection shut_out(server.port());
  EXPECT_TRUE(shut_out.closed_by_peer(5s));

  release_writes();
  for (auto* c : {&in_hand[0], &first, &second, &in_hand[1]}) {
    auto r = c->responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
  }
  server.stop();
  serving.join();
}

// Writes run on at most their share of the workers; the others wait without a worker, so a
// read is answered at once however many writes wait, and a write that waited too long is
// answered busy without running.
TEST(HttpTransportLimits, WritesQueueInTheirOwnLaneAndReadsPassThem) {
  using namespace std::chrono_literals;
  held_writes.reset();
  writes_started = 0;
  std::vector<Route> routes = {
      {"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }},
      {"POST", "/api/save", held_write},
      {"DELETE", "/api/save", held_write},
  };
  auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
  HttpLimits limits;
  limits.write_workers = 2;
  limits.write_queue_wait = 800ms;
  limits.sweep_every = 50ms;
  HttpServer server(pipeline, limits);
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });
  const HttpCall save{"POST", "/api/save", "{}", {{"Content-Type", "application/json"}}};

  // More writes than there are workers, half of them over HTTP/2.
  const int kWrites = static_cast<int>(kWorkerThreads) + 4;
  std::vector<test::HttpResult> answers(kWrites);
  std::atomic<int> answered{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWrites; ++i)
    writers.emplace_back([&, i] {
      answers[i] = i % 2 ? test::h2_call(server.port(), save) : test::http_call(server.port(), save, 20);
      ++answered;
    });
  const auto sent = std::chrono::steady_clock::now();
  while (writes_started < 2 && std::chrono::steady_clock::now() - sent < 10s) std::this_thread::sleep_for(5ms);
  // Reads are answered while every write slot is held and the rest of the writes wait.
  for (int i = 0; i < 3; ++i) {
    auto health = test::http_call(server.port(), {"GET", "/api/health", {}, {}}, 5);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(test::h2_call(server.port(), {"GET", "/api/health", {}, {}}).status, 200);
  }
  EXPECT_EQ(writes_started, 2) << "more writes ran at once than their share";

  // The waiting writes are answered busy once they waited out the wait, their handlers never run.
  while (answered < kWrites - 2 && std::chrono::steady_clock::now() - sent < 15s) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered, kWrites - 2);
  EXPECT_EQ(writes_started, 2);
  {
    std::lock_guard lock(held_writes.m);
    held_writes.released = true;
  }
  held_writes.cv.notify_all();
  for (auto& t : writers) t.join();
  int saved = 0, busy = 0;
  for (const auto& a : answers) {
    if (a.status == 200) ++saved;
    if (a.status == 503) {
      ++busy;
      EXPECT_EQ(a.header("retry-after").value_or(""), "1");
      EXPECT_NE(a.body.find("Máy chủ đang bận, vui lòng thử lại sau giây lát"), std::string::npos) << a.body;
    }
  }
  EXPECT_EQ(saved, 2);
  EXPECT_EQ(busy, kWrites - 2);
  // The slots were given back: the next writes run at once, in turn, more of them than there
  // are slots, on new connections and on one kept alive (whose worker reads a next request
  // without a body itself and hands a write to the lane).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::http_call(server.port(), save, 5).status, 200);
  test::RawConnection kept(server.port());
  for (int i = 0; i < 4; ++i) {
    kept.send("DELETE /api/save HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = kept.responses(1, 5s);
    ASSERT_EQ(r.size(), 1u) << i;
    EXPECT_EQ(r[0].status, 200) << i;
  }
  EXPECT_EQ(writes_started, 9);
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace korvani::http_pipeline_test
