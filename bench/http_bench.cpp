// The request road over loopback HTTP with keep-alive: the layers, dispatch and a JSON body
// read, against a bare cpp-httplib server answering the same bytes (the thread-per-connection
// library the transport used before).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <thread>

#include "server/app_state.h"
#include "server/http_server.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/logging.h"
#include "server/router.h"
#include "server/static_assets.h"

namespace {

using namespace korvani;

// Times small requests over loopback against two servers in this process: the project's own HTTP
// server with its router, and a plain httplib server. Both are started by one shared object when a
// benchmark first asks for it, and both run on threads of their own until the program exits. The
// GET loop is the same for either port, so the difference lies in the servers; the POST runs only
// against the project's server, whose handler parses the body and answers with the token's length.
http::Response refresh(const http::Request& req, const AppState&) {
  auto body = json::read_body<api::RefreshRequest>(req);
  return http::Response::json(200, "{\"size\":" + std::to_string(body.refresh_token.size()) + "}");
}

// Both serving threads hold this object's address, so it must stay in place until they are joined.
struct Servers {
  std::unique_ptr<HttpServer> ours;
  std::thread ours_thread;
  httplib::Server bare;
  std::thread bare_thread;
  int bare_port = 0;

  Servers() {
    // Keeps log output below error level out of the timings.
    log::set_filter("error");
    std::vector<Route> routes = {
        {"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }},
        {"POST", "/api/auth/refresh", refresh},
    };
    auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
    ours = std::make_unique<HttpServer>(pipeline);
    // Port 0 lets the system pick a free one. Binding comes before the thread starts, so the port
    // is known once the constructor returns.
    ours->bind("127.0.0.1", 0);
    ours_thread = std::thread([this] { ours->serve(); });
    bare.set_tcp_nodelay(true);
    bare.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok","version":"0.1.0"})", "application/json");
    });
    bare_port = bare.bind_to_any_port("127.0.0.1");
    bare_thread = std::thread([this] { bare.listen_after_bind(); });
  }
  ~Servers() {
    // Both servers must be told to stop before the joins, which would otherwise wait forever on
    // the serving loops.
    ours->stop();
    bare.stop();
    ours_thread.join();
    bare_thread.join();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

void get_loop(benchmark::State& state, int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Get("/api/health");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BareLibraryGet(benchmark::State& state) { get_loop(state, servers().bare_port); }
void PipelineGet(benchmark::State& state) { get_loop(state, servers().ours->port()); }

void PipelineJsonBody(benchmark::State& state) {
  httplib::Client client("127.0.0.1", servers().ours->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // The text around the token takes 20 bytes, so an argument of 100 gives a body of 120.
  const std::string body = R"({"refresh_token":")" + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"}";
  for (auto _ : state) {
    auto res = client.Post("/api/auth/refresh", body, "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

BENCHMARK(BareLibraryGet);
BENCHMARK(PipelineGet);
BENCHMARK(PipelineJsonBody)->Arg(100)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
