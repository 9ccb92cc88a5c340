// The library choice for the HTTP transport, measured: h2o's own event loop answering
// GET /api/health on its loop thread (the best that library gives), against our transport
// (Asio loops, Beast's parser, nghttp2 for HTTP/2) serving the same route through the
// pipeline on its worker pool. Load from wrk; without wrk the program says so and ends.
#define H2O_USE_LIBUV 0
#include <h2o.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "server/app_state.h"
#include "server/http_server.h"
#include "server/logging.h"
#include "server/router.h"
#include "server/static_assets.h"

namespace {

using namespace korvani;

// Runs two HTTP servers in one process on loopback ports and lets wrk load them in turn, printing
// both rates and their ratio. The h2o side is set up on the main thread and then handed to a
// detached thread that runs its loop; its config, context and accept context are globals because
// that thread uses them until the process ends. The other side is bound first and served from a
// second thread, which is stopped and joined after the last measurement.
constexpr char kHealth[] = R"({"status":"ok","version":"0.1.0"})";

h2o_globalconf_t h2o_config;
h2o_context_t h2o_ctx;
h2o_accept_ctx_t h2o_accept_ctx;

int on_req(h2o_handler_t*, h2o_req_t* req) {
  req->res.status = 200;
  req->res.reason = "OK";
  h2o_add_header(&req->pool, &req->res.headers, H2O_TOKEN_CONTENT_TYPE, nullptr, H2O_STRLIT("application/json"));
  // The array's size includes the terminating NUL, which must not be sent, hence the minus one.
  h2o_send_inline(req, kHealth, sizeof kHealth - 1);
  return 0;
}

void on_accept(h2o_socket_t* listener, const char* err) {
  if (err) return;
  if (h2o_socket_t* sock = h2o_evloop_socket_accept(listener)) h2o_accept(&h2o_accept_ctx, sock);
}

int start_h2o() {
  h2o_config_init(&h2o_config);
  auto* host = h2o_config_register_host(&h2o_config, h2o_iovec_init(H2O_STRLIT("default")), 65535);
  auto* path = h2o_config_register_path(host, "/", 0);
  auto* handler = h2o_create_handler(path, sizeof(h2o_handler_t));
  handler->on_req = on_req;
  // The host, path and handler are registered before this, since the context is initialised from
  // the finished config.
  h2o_context_init(&h2o_ctx, h2o_evloop_create(), &h2o_config);
  h2o_accept_ctx.ctx = &h2o_ctx;
  h2o_accept_ctx.hosts = h2o_config.hosts;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero here, so the kernel picks a free one, and getsockname has to
  // read it back before it can be returned. A failed bind or listen gives -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto* listener = h2o_evloop_socket_create(h2o_ctx.loop, fd, H2O_SOCKET_FLAG_DONT_READ);
  h2o_socket_read_start(listener, on_accept);
  return ntohs(addr.sin_port);
}

double wrk(int port, int connections) {
  // wrk refuses to run with fewer connections than threads, so the thread count is capped by both:
  // 50 connections get 4 threads, 1 connection gets 1.
  std::string cmd = "wrk -t" + std::to_string(std::min(connections, 4)) + " -c" + std::to_string(connections) +
                    " -d5s http://127.0.0.1:" + std::to_string(port) + "/api/health 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  // Stays zero if no output line matches the rate format; sscanf leaves it untouched on the other
  // lines.
  double rate = 0;
  while (std::fgets(line, sizeof line, p)) std::sscanf(line, "Requests/sec: %lf", &rate);
  ::pclose(p);
  return rate;
}

}  // namespace

int main() {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::puts("wrk is not installed: nothing to measure (apt-get install wrk)");
    return 0;
  }
  log::set_filter("warn");
  int h2o_port = start_h2o();
  std::thread h2o_thread([] {
    while (h2o_evloop_run(h2o_ctx.loop, INT32_MAX) == 0) {
    }
  });
  h2o_thread.detach();

  std::vector<Route> routes = {{"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }}};
  auto pipeline = std::make_shared<const Pipeline>(Router(std::move(routes)), std::make_shared<AppState>());
  HttpServer ours(pipeline);
  // Binding to port 0 before the serving thread starts means that port() can be read for the wrk
  // command.
  ours.bind("127.0.0.1", 0);
  std::thread serving([&] { ours.serve(); });

  std::printf("GET /api/health, requests/s (h2o: 1 loop thread answering inline; ours: %u loops, %u workers)\n",
              kLoopThreads, kWorkerThreads);
  for (int connections : {50, 1}) {
    double a = wrk(h2o_port, connections);
    double b = wrk(ours.port(), connections);
    // A ratio above 1 means our transport was faster; a zero h2o rate prints 0 instead of dividing
    // by it.
    std::printf("  %2d connection(s): h2o %9.0f  ours %9.0f  ratio %.2f\n", connections, a, b, a > 0 ? b / a : 0.0);
  }
  ours.stop();
  serving.join();
  // _Exit skips the destructors of globals, which the detached thread may still be using, but it
  // need not flush stdio, so the results are flushed first.
  std::fflush(stdout);
  std::_Exit(0);  // h2o's loop has no way out
}
