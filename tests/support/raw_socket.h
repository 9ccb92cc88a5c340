// Test support: plain TCP connections held open by the test, and the server's own figures
// from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.h"

namespace korvani::test {

class RawConnection {
 public:
  explicit RawConnection(int port);
  // From another local address (such as "127.0.0.2"), which the server sees as another machine.
  RawConnection(int port, const std::string& from_address);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawConnection(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // What arrived within `wait` (all of it once the peer closed).
  std::string receive(std::chrono::milliseconds wait);
  // Reads until `count` whole answers (Content-Length framed) arrived or `wait` passed.
  std::vector<HttpResult> responses(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // True once the peer closed the connection (within `wait`); data before the close is dropped.
  bool closed_by_peer(std::chrono::milliseconds wait);
  void close();

 private:
  friend std::size_t count_closed_by_peer(const std::vector<RawConnection>& conns);
  static constexpr long kTimedOut = -2;
  // One recv once data (or the close) arrived; kTimedOut when the deadline passed first.
  long read_some(char* buf, std::size_t size, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// How many of `conns` the peer has closed or reset by now (one look at all of them).
std::size_t count_closed_by_peer(const std::vector<RawConnection>& conns);

// A figure of /proc/<pid>/status, e.g. "VmRSS" (in kB) or "Threads"; -1 when unreadable.
long proc_status(pid_t pid, const std::string& key);
// The resident size of process `pid` at its highest while `work` runs, over its size before
// (kB), sampled every 10 ms.
long peak_rss_growth(pid_t pid, const std::function<void()>& work);

}  // namespace korvani::test
