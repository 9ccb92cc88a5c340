// The long-lived task of a running tunnel: it reads relayed requests and hands each to a
// forwarding thread, keeps the connection alive with Pings, and reconnects with a growing
// back-off whenever the connection is lost, publishing each new public URL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/tunnel/relay_connection.h"

namespace korvani::tunnel {

// The public URL of a running tunnel; the supervisor replaces it after each reconnect.
class PublicUrl {
 public:
  explicit PublicUrl(std::string text) : text_(std::move(text)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The timer a supervisor's wait sleeps on: an Asio steady timer (supervisor.cpp), only named
// here, so that the files that include this header parse none of Asio's timers.
class WaitTimer;

// One boolean, false at first, that the stop endpoint sets; the supervisor's waits end on it.
class StopSignal {
 public:
  void set();  // from any thread
  bool value() const;
  // On the runtime: `timer`'s wait is cancelled when the signal is set (at once if it is).
  void wake_on_set(const std::shared_ptr<WaitTimer>& timer);

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
  std::weak_ptr<WaitTimer> waiter_;
};

inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(25);
inline constexpr auto kFirstBackoff = std::chrono::seconds(1);
inline constexpr auto kLongestBackoff = std::chrono::seconds(30);

// The supervisor's clock and connector; tests give their own.
struct SupervisorHooks {
  // Waits the given time, or less when the stop signal is set.
  std::function<Task<void>(std::chrono::seconds, const std::shared_ptr<StopSignal>&)> wait;
  std::function<Task<Connected>()> connect;
};
SupervisorHooks real_hooks();

// Runs on the runtime until a stop; never throws. `connection` is the first, open connection;
// relayed bodies are staged in `staging_dir` (the system's temporary folder when empty).
Task<void> tunnel_supervisor(std::shared_ptr<RelayConnection> connection, std::shared_ptr<PublicUrl> public_url,
                             std::shared_ptr<StopSignal> stop, int local_port, SupervisorHooks hooks,
                             std::string staging_dir = {});

}  // namespace korvani::tunnel
