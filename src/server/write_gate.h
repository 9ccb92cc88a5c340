// The gate between the shop's writes and a whole-database replacement. Every write request
// passes it for its whole run; a replacement closes it, waits for the writes already inside
// to finish, and keeps new ones out until it opens again, so that no acknowledged write falls
// between the replacement's safety copy and the data that replaces it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "server/router.h"

namespace korvani {

inline constexpr std::string_view kWriteGateClosedText = "Đang khôi phục dữ liệu, vui lòng thử lại sau giây lát";
// Seconds a refused writer is told to wait before it tries again.
inline constexpr int kWriteGateRetrySeconds = 2;
// The routes that replace the whole database: they close the gate themselves, so they pass it
// without a pass of their own (one would wait for itself).
inline constexpr char kRestoreNamedPath[] = "/api/tools/backups/restore";
inline constexpr char kRestoreUploadPath[] = "/api/tools/restore";

class WriteGate {
 public:
  // A pass for one write: held for the request's whole run. Empty when the gate is closed.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class WriteGate;  // only enter() counts a write in
    explicit Pass(WriteGate* gate) : gate_(gate) {}
    WriteGate* gate_ = nullptr;
  };
  // The gate held shut: from its making, when new writes are refused and the running ones have
  // all ended, to its end.
  class Closure {
   public:
    explicit Closure(WriteGate& gate);
    Closure(const Closure&) = delete;
    Closure& operator=(const Closure&) = delete;
    ~Closure();

   private:
    WriteGate& gate_;
  };

  // A pass, or an empty one at once (never a wait) while the gate is shut.
  Pass enter();

 private:
  void leave();
  void close();
  void open();

  std::mutex m_;
  std::condition_variable idle_;
  int inside_ = 0;   // writes holding a pass
  int closers_ = 0;  // closures in force
};

// The one gate of the process.
WriteGate& write_gate();

// Whether a request may change data: a method other than GET, HEAD and OPTIONS under /api/,
// except the routes that replace the whole database.
bool is_gated_write(const http::Request& req);

// The layer: a gated write runs holding a pass; without one it is answered 503 with
// kWriteGateClosedText and Retry-After.
http::Response write_gate_layer(http::Request& req, const AppState& app, const Next& next);

}  // namespace korvani
