/*
 * Runs one watcher thread that waits for the postmaster to exit, restarts it through the callback
 * and then waits on the new process. An eventfd and the `stopping_` flag work as a pair: the
 * descriptor wakes the thread from any poll, and the flag tells it to leave. The public getters
 * read atomics or take the mutex, so other threads can ask for the state during a restart.
 */
#include "server/db/supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "server/error.h"
#include "server/files.h"
#include "server/logging.h"

namespace korvani::db {
namespace {

using namespace std::chrono_literals;

// An ended process may stay a zombie until its parent (not us) collects it.
bool has_exited(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists; an error other than ESRCH
  // does not prove it gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The process name stands in parentheses and may contain spaces or ")", so the last ")" is the
  // fixed point. In "41 (postgres) Z 1" it is at index 12 and the state letter at 14.
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z' ||
         (*stat)[close + 2] == 'X';
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  // ENOSYS sends wait_for_exit to its polling loop; ESRCH there would mean that the process is
  // already gone.
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

ServerSupervisor::ServerSupervisor(SupervisorOptions options)
    : options_(std::move(options)), postmaster_(options_.postmaster) {
  // The descriptor must exist before the thread starts, because the watcher polls it at once.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw Error("cannot watch the database server: eventfd failed");
  thread_ = std::thread([this] { watch(); });
}

ServerSupervisor::~ServerSupervisor() {
  stopping_ = true;
  std::uint64_t one = 1;
  // The flag is set before this write, so a woken watcher finds it. The counter is never read
  // back, which keeps the descriptor readable for every later poll; it is closed only after the
  // join.
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(stop_fd_);
}

pid_t ServerSupervisor::postmaster() const {
  std::lock_guard lock(mutex_);
  return postmaster_;
}

bool ServerSupervisor::stop_requested_within(std::chrono::milliseconds delay) {
  pollfd p{stop_fd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(delay.count()));
  // The flag decides, not the poll result: a signal that interrupts the poll merely shortens the
  // wait.
  return stopping_.load();
}

bool ServerSupervisor::wait_for_exit(pid_t pid) {
  int pidfd = open_pidfd(pid);
  if (pidfd < 0 && errno == ESRCH) return !stopping_.load();
  if (pidfd >= 0) {
    // The process descriptor becomes readable the moment the process exits.
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    bool exited = false, failed = false;
    while (!stopping_.load() && !exited && !failed) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) failed = true;
      if (r > 0 && fds[0].revents != 0) exited = true;
    }
    ::close(pidfd);
    // A stop wins over an exit seen at the same time, so no restart begins during shutdown. A
    // failed poll falls through to the loop below.
    if (!failed) return !stopping_.load();
  }
  // Kernels without process descriptors: look now and then.
  while (!has_exited(pid)) {
    if (stop_requested_within(200ms)) return false;
  }
  return !stopping_.load();
}

void ServerSupervisor::watch() {
  pid_t pid = options_.postmaster;
  while (wait_for_exit(pid)) {
    running_ = false;
    const auto lost_at = std::chrono::steady_clock::now();
    log::error(log::kDb, "Embedded PostgreSQL (PID " + std::to_string(pid) +
                             ") exited while the program was running — restarting it; database requests answer "
                             "503 until it is back");
    auto delay = options_.retry_delay;
    while (true) {
      try {
        // This runs on the watcher thread, so the destructor's join waits for a start in progress.
        pid = options_.restart();
        break;
      } catch (...) {
        log::warn(log::kDb, "Restarting embedded PostgreSQL failed, trying again in " + std::to_string(delay.count()) +
                                " ms: " + Error::from_current().debug());
      }
      if (stop_requested_within(delay)) return;
      // With the default options the waits are 250, 500, 1000, 2000, 4000 and then 5000 ms; the
      // next loss begins at 250 again.
      delay = std::min(delay * 2, options_.max_retry_delay);
    }
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost_at).count();
    log::info(log::kDb, "Embedded PostgreSQL restarted on port " + std::to_string(options_.port) + " (PID " +
                            std::to_string(pid) + ") after " + std::to_string(gap) + " ms");
    {
      // The new PID is stored before `running_` turns true, so a caller that sees the server back
      // also gets its new postmaster.
      std::lock_guard lock(mutex_);
      postmaster_ = pid;
    }
    ++restarts_;
    running_ = true;
  }
}

}  // namespace korvani::db
