// Keeps the program's own PostgreSQL server running while the program runs: when the
// postmaster exits, the loss is logged and the server is brought back, again and again if a
// start fails. Requests meanwhile fail on their connections and answer 503 (see error.cpp);
// the pool drops the connections to the ended server as it meets them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace korvani::db {

struct SupervisorOptions {
  pid_t postmaster = -1;
  std::uint16_t port = 0;  // for the log lines
  // Starts the server again and gives its new postmaster; throws when the start fails.
  std::function<pid_t()> restart;
  // Wait before a failed start is tried again; doubled up to `max_retry_delay`.
  std::chrono::milliseconds retry_delay{250};
  std::chrono::milliseconds max_retry_delay{5000};
};

class ServerSupervisor {
 public:
  explicit ServerSupervisor(SupervisorOptions options);
  // Stops watching; the server keeps running, as at every exit of the program.
  ~ServerSupervisor();
  ServerSupervisor(const ServerSupervisor&) = delete;
  ServerSupervisor& operator=(const ServerSupervisor&) = delete;

  // False from the moment the loss is seen until the server is back.
  bool server_running() const { return running_.load(); }
  pid_t postmaster() const;
  // How many times the server was brought back.
  int restarts() const { return restarts_.load(); }

 private:
  void watch();
  // Blocks until the process exits (true) or the supervisor stops (false).
  bool wait_for_exit(pid_t pid);
  // Sleeps, returning early (true) when the supervisor stops.
  bool stop_requested_within(std::chrono::milliseconds delay);

  SupervisorOptions options_;
  mutable std::mutex mutex_;
  pid_t postmaster_;
  std::atomic<bool> running_{true};
  std::atomic<int> restarts_{0};
  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;  // an eventfd that wakes the watcher when the supervisor stops
  std::thread thread_;
};

}  // namespace korvani::db
