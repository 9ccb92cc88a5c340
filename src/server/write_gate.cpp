/*
 * Lets gated API writes run side by side, but refuses them while a closure exists. The request
 * layer takes a pass for such a write and holds it until the handler returns; a closure first
 * blocks new passes, then waits until those already given out are gone.
 */
#include "server/write_gate.h"

#include "server/json_text.h"

namespace korvani {

WriteGate::Pass::~Pass() {
  if (gate_) gate_->leave();
}

WriteGate::Closure::Closure(WriteGate& gate) : gate_(gate) { gate_.close(); }
WriteGate::Closure::~Closure() { gate_.open(); }

WriteGate::Pass WriteGate::enter() {
  std::lock_guard lock(m_);
  // Closures may overlap: when the first of two ends, closers_ drops from 2 to 1 and writers are
  // still refused.
  if (closers_ > 0) return Pass();
  ++inside_;
  return Pass(this);
}

void WriteGate::leave() {
  std::lock_guard lock(m_);
  if (--inside_ == 0) idle_.notify_all();
}

void WriteGate::close() {
  std::unique_lock lock(m_);
  ++closers_;  // new writers are refused from here on, not queued behind the closure
  // A thread that holds a pass must not close the gate: its own pass keeps inside_ above zero and
  // this wait would never end.
  idle_.wait(lock, [&] { return inside_ == 0; });
}

void WriteGate::open() {
  std::lock_guard lock(m_);
  --closers_;
}

WriteGate& write_gate() {
  static WriteGate gate;
  return gate;
}

bool is_gated_write(const http::Request& req) {
  const auto& m = req.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return false;
  const std::string_view path = req.path;
  if (path.substr(0, 5) != "/api/") return false;
  return path != kRestoreNamedPath && path != kRestoreUploadPath;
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
