// Test support: plain TCP connections held open by the test, and the server's own figures
// from /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/server_process.h"

namespace korvani::test {

class RawConnection {
 public:
  explicit RawConnection(int port);
  // From another local address (such as "127.0.0.2"), which the server sees as another machine.
  RawConnection(int port, const std::string& from_address);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) { other.fd_ = -1; }
  RawConnection& operator=(RawConnection&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      pending_ = std::move(other.pending_);
    }
    return *this;
  }
  RawConnection(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Sends what the socket takes now, without waiting: the bytes sent, or -1 once the
  // connection is gone.
  long send_some(std::string_view bytes);
  // Sends `bytes` as the socket takes them, and stops at the first byte of an answer, as a
  // browser does: a server that refuses a body from its head answers before it is sent, and
  // once the client is slower than the server lingers for the rest, a client that sends on
  // meets the connection's reset instead of the answer waiting for it. False when the
  // connection was gone before the answer.
  bool send_unless_answered(std::string_view bytes, std::chrono::milliseconds wait);
  // Reads and drops what arrives within `wait`; false once the peer closed.
  bool discard(std::chrono::milliseconds wait);
  // What arrived within `wait` (all of it once the peer closed).
  std::string receive(std::chrono::milliseconds wait);
  // Reads until `count` whole answers (Content-Length framed) arrived or `wait` passed.
  std::vector<HttpResult> responses(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // True once the peer closed the connection (within `wait`); data before the close is dropped.
  bool closed_by_peer(std::chrono::milliseconds wait);
  void close();

 private:
  friend std::vector<std::size_t> watch_closes(const RawConnection* conns, std::size_t count, std::vector<char>& closed,
                                               std::chrono::milliseconds wait);
  static constexpr long kTimedOut = -2;
  // One recv once data (or the close) arrived; kTimedOut when the deadline passed first.
  long read_some(char* buf, std::size_t size, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// Connections that each send their opening bytes (from the address paired with them), then
// `body` bytes more ('x') as their sockets take them, then `trickle` every `every`, from a
// thread of their own, reading and dropping whatever comes back; `keep` runs for each of them
// every `every` too (an HTTP/2 PING). Until destroyed.
class HeldSenders {
 public:
  HeldSenders(int port, const std::vector<std::pair<std::string, std::string>>& opening, std::size_t body,
              std::string trickle, std::chrono::milliseconds every, std::function<void(RawConnection&)> keep = {});
  ~HeldSenders();
  HeldSenders(const HeldSenders&) = delete;
  std::size_t not_connected() const { return not_connected_; }
  // Whether every connection's `body` went out (or its connection ended first).
  bool body_sent() const { return body_sent_; }

 private:
  std::vector<RawConnection> conns_;
  std::vector<std::size_t> sent_;
  std::string body_;
  std::size_t not_connected_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> body_sent_{false};
  std::thread thread_;
};

// How many of `conns` the peer has closed or reset by now (one look at all of them).
std::size_t count_closed_by_peer(const std::vector<RawConnection>& conns);
// Of the first `count` connections at `conns`, those not yet marked in `closed` (one flag per
// connection) that the peer has closed or reset, waiting up to `wait` for the first of them (one
// poll of them all; data before a close is dropped): marked, and returned by their index. Safe
// beside another thread that sends on them.
std::vector<std::size_t> watch_closes(const RawConnection* conns, std::size_t count, std::vector<char>& closed,
                                      std::chrono::milliseconds wait);

// A figure of /proc/<pid>/status, e.g. "VmRSS" (in kB) or "Threads"; -1 when unreadable.
long proc_status(pid_t pid, const std::string& key);
// The resident size of process `pid` at its highest while `work` runs, over its size before
// (kB), sampled every 10 ms.
long peak_rss_growth(pid_t pid, const std::function<void()>& work);

}  // namespace korvani::test
