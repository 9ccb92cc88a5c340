#include "server/write_gate.h"

#include <condition_variable>
#include <mutex>

#include "server/json_text.h"

namespace korvani {

struct WriteGate::State {
  std::mutex m;
  std::condition_variable idle;
  int inside = 0;   // writes holding a pass
  int closers = 0;  // closures in force
};

WriteGate::State& WriteGate::state() const {
  static State s;
  return s;
}

WriteGate::Pass::~Pass() {
  if (gate_) gate_->leave();
}

WriteGate::Closure::Closure(WriteGate& gate) : gate_(gate) { gate_.close(); }
WriteGate::Closure::~Closure() { gate_.open(); }

WriteGate::Pass WriteGate::enter() {
  auto& s = state();
  std::lock_guard lock(s.m);
  if (s.closers > 0) return Pass();
  ++s.inside;
  return Pass(this);
}

bool WriteGate::closed() const {
  auto& s = state();
  std::lock_guard lock(s.m);
  return s.closers > 0;
}

void WriteGate::leave() {
  auto& s = state();
  std::lock_guard lock(s.m);
  if (--s.inside == 0) s.idle.notify_all();
}

void WriteGate::close() {
  auto& s = state();
  std::unique_lock lock(s.m);
  ++s.closers;  // new writers are refused from here on, not queued behind the closure
  s.idle.wait(lock, [&] { return s.inside == 0; });
}

void WriteGate::open() {
  auto& s = state();
  std::lock_guard lock(s.m);
  --s.closers;
}

WriteGate& write_gate() {
  static WriteGate gate;
  return gate;
}

namespace {

constexpr std::string_view kReplacingRoutes[] = {"/api/tools/restore", "/api/tools/backups/restore"};

}  // namespace

bool is_gated_write(const http::Request& req) {
  const auto& m = req.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return false;
  const std::string_view path = req.path;
  if (path.substr(0, 5) != "/api/") return false;
  for (auto p : kReplacingRoutes)
    if (path == p) return false;
  return true;
}

http::Response write_gate_layer(http::Request& req, const AppState&, const Next& next) {
  if (!is_gated_write(req)) return next(req);
  auto pass = write_gate().enter();
  if (!pass) {
    const std::string text = json_quote(kWriteGateClosedText);
    auto res = http::Response::json(503, "{\"error\":" + text + ",\"message\":" + text + "}");
    res.set_header("Retry-After", std::to_string(kWriteGateRetrySeconds));
    return res;
  }
  return next(req);
}

}  // namespace korvani
