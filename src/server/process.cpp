#include "server/process.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>

#include "server/error.h"
#include "server/files.h"

namespace korvani {
namespace {

struct DropIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The database server's own account: Debian's postgres account, or the one the set-up makes
// where that package is missing. Never root, and never a person's account picked by number.
std::optional<DropIds> server_account() {
  const passwd* pw = ::getpwnam(std::string(kServerAccount).c_str());
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  return DropIds{pw->pw_uid, pw->pw_gid};
}

DropIds require_server_account() {
  if (auto ids = server_account()) return *ids;
  throw Error("no system account \"" + std::string(kServerAccount) +
              "\" for the database server: run scripts/setup.sh, or create it (useradd --system " +
              std::string(kServerAccount) + ")");
}

// In the child after fork: only async-signal-safe calls from here on.
struct ChildPlan {
  std::vector<char*> argv;
  bool drop = false;  // run as the server's account
  DropIds ids;
  int folder_fd = -1;        // the folder handed over as kPassedFolderFd
  const char* output_file = nullptr;
  int output_fd = -1;        // write end of the capture pipe
  int error_output_fd = -1;  // write end of the standard-error pipe, when kept apart
  bool discard_output = false;  // standard output to /dev/null, standard error to its pipe
  int error_fd = -1;         // reports a failed exec
  char** envp = nullptr;     // the whole environment, when variables are added
  pid_t parent = 0;          // ends with this process (its parent-death signal); 0: outlives it
  std::uint64_t data_limit = 0;  // RLIMIT_DATA; 0: unchanged
  int join_group_fd = -1;        // a control group's cgroup.procs to join
};

// Closes every descriptor from 3 up but `keep` and `also` (-1: none).
void close_other_fds(int keep, int also = -1) {
  int low = keep, high = also;
  if (high >= 0 && high < low) std::swap(low, high);
  unsigned from = 3;
  for (int k : {low, high}) {
    if (k < 3) continue;
    if (static_cast<unsigned>(k) > from) ::close_range(from, static_cast<unsigned>(k) - 1, 0);
    from = static_cast<unsigned>(k) + 1;
  }
  ::close_range(from, ~0U, 0);
}

[[noreturn]] void child_fail(int error_fd) {
  int err = errno;
  [[maybe_unused]] auto n = ::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
  // The group and the bound first, while the descriptor is still open and before anything of
  // the child's own runs; a child that cannot take them never starts.
  if (plan.join_group_fd >= 0) {
    static constexpr char kSelf[] = "0\n";
    if (::write(plan.join_group_fd, kSelf, sizeof kSelf - 1) != static_cast<ssize_t>(sizeof kSelf - 1))
      child_fail(plan.error_fd);
  }
  if (plan.data_limit > 0) {
    const struct rlimit bound {static_cast<rlim_t>(plan.data_limit), static_cast<rlim_t>(plan.data_limit)};
    if (::setrlimit(RLIMIT_DATA, &bound) != 0) child_fail(plan.error_fd);
  }
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) ::dup2(devnull, 0);
  if (plan.discard_output) {
    if (devnull >= 0) ::dup2(devnull, 1);
    ::dup2(plan.error_output_fd, 2);
  } else if (plan.output_fd >= 0) {
    ::dup2(plan.output_fd, 1);
    ::dup2(plan.error_output_fd >= 0 ? plan.error_output_fd : plan.output_fd, 2);
  } else if (plan.output_file) {
    int fd = ::open(plan.output_file, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) child_fail(plan.error_fd);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  } else if (devnull >= 0) {
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
  }
  int error_fd = plan.error_fd;
  if (plan.folder_fd >= 0) {
    // The folder goes to its fixed number; the failure pipe moves out of the way first.
    if (error_fd == kPassedFolderFd) error_fd = ::fcntl(error_fd, F_DUPFD_CLOEXEC, kPassedFolderFd + 1);
    if (error_fd < 0) ::_exit(127);
    if (plan.folder_fd == kPassedFolderFd) {
      ::fcntl(kPassedFolderFd, F_SETFD, 0);
    } else if (::dup2(plan.folder_fd, kPassedFolderFd) < 0) {
      child_fail(error_fd);
    }
    close_other_fds(error_fd, kPassedFolderFd);
  } else {
    close_other_fds(error_fd);
  }
  ::signal(SIGPIPE, SIG_DFL);

  if (plan.drop) {
    // The folder we run in may be closed to the account (root's home): the child starts at
    // the root folder, and reaches its own folder through the descriptor handed over.
    if (::chdir("/") != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(plan.ids.gid) != 0 ||
        ::setuid(plan.ids.uid) != 0)
      child_fail(error_fd);
  }
  if (plan.parent != 0) {
    // Set after the change of account, which clears it. A parent that died before this was
    // set sends nothing: the child was handed to another process by then, and ends here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(error_fd);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.envp)
    ::execve(plan.argv[0], plan.argv.data(), plan.envp);
  else
    ::execv(plan.argv[0], plan.argv.data());
  child_fail(error_fd);
}

// The folder handed to a child that runs as the server's account: opened by us, who can reach
// it, and closed on our side once the child has its copy.
class PassedFolder {
 public:
  PassedFolder(const ProcessOptions& options, bool drop) {
    if (options.pass_folder.empty() || !drop) return;
    fd_ = ::open(options.pass_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw Error::with_cause("cannot open " + options.pass_folder, std::strerror(errno));
  }
  ~PassedFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PassedFolder(const PassedFolder&) = delete;
  PassedFolder& operator=(const PassedFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

ChildPlan make_plan(std::vector<std::string>& args, const ProcessOptions& options) {
  if (args.empty()) throw Error("no program to run");
  ChildPlan plan;
  for (auto& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.drop = options.drop_root && drops_root();
  if (plan.drop) plan.ids = require_server_account();
  if (!options.output_file.empty()) plan.output_file = options.output_file.c_str();
  plan.data_limit = options.data_limit;
  plan.join_group_fd = options.join_group_fd;
  return plan;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::with_cause("Failed to create a pipe", std::strerror(errno));
}

// The inherited environment with `extra` added, a variable of the same name replaced.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

using Sink = std::function<void(std::string_view)>;

// The beginning and the end of an output of any length, the middle counted but not kept.
class KeptOutput {
 public:
  explicit KeptOutput(std::size_t limit) : limit_(limit) {}
  void add(std::string_view piece) {
    if (head_.size() < limit_) {
      const auto n = std::min(piece.size(), limit_ - head_.size());
      head_.append(piece.substr(0, n));
      piece.remove_prefix(n);
    }
    if (piece.empty()) return;
    tail_.append(piece);
    // Trimmed once it is twice the limit: each byte is moved at most once more.
    if (tail_.size() > 2 * limit_) {
      const auto drop = tail_.size() - limit_;
      dropped_ += drop;
      tail_.erase(0, drop);
    }
  }
  std::string text() {
    if (tail_.size() > limit_) {
      dropped_ += tail_.size() - limit_;
      tail_.erase(0, tail_.size() - limit_);
    }
    if (dropped_ == 0) return head_ + tail_;
    return head_ + "\n[... " + std::to_string(dropped_) + " bytes left out ...]\n" + tail_;
  }

 private:
  std::size_t limit_;
  std::string head_, tail_;
  std::size_t dropped_ = 0;
};

// Reads every open descriptor until each reaches end of file, whichever has data first; asks
// `watch` (when given) every kWatchInterval, and calls `stop` once when it answers false.
void drain_together(const std::vector<std::pair<int, Sink>>& sources, const std::function<bool()>& watch = {},
                    const std::function<void()>& stop = {}) {
  std::vector<pollfd> fds;
  for (auto& [fd, out] : sources) fds.push_back({fd, POLLIN, 0});
  std::size_t open = fds.size();
  char buffer[65536];
  bool stopped = false;
  auto next_watch = std::chrono::steady_clock::now() + kWatchInterval;
  auto ask = [&] {
    if (!watch || stopped) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_watch) return;
    next_watch = now + kWatchInterval;
    if (!watch()) {
      stopped = true;
      stop();
    }
  };
  while (open > 0) {
    const int wait_ms = watch && !stopped ? static_cast<int>(kWatchInterval.count()) : -1;
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    ask();
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sources[i].second(std::string_view(buffer, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
}

std::string read_all(int fd) {
  std::string out;
  read_fd(fd, out);
  return out;
}

int wait_status(pid_t pid, int* signal_out = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (signal_out) *signal_out = WTERMSIG(status);
    return 128 + WTERMSIG(status);
  }
  return -1;
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

std::string exec_error_text(const std::string& program, int err) {
  return "cannot run " + program + ": " + std::strerror(err);
}

}  // namespace


bool drops_root() {
  static const bool as_root = ::geteuid() == 0;
  return as_root;
}

std::string folder_seen_by_child(const std::string& folder) {
  if (!drops_root()) return folder;
  return "/proc/self/fd/" + std::to_string(kPassedFolderFd);
}

bool owned_by_server_account(const std::string& path) {
  if (!drops_root()) return true;
  auto ids = server_account();
  struct stat st {};
  return ids && ::lstat(path.c_str(), &st) == 0 && st.st_uid == ids->uid && st.st_gid == ids->gid;
}

bool chown_for_dropped_root(const std::string& path) {
  if (!drops_root()) return true;
  auto ids = require_server_account();
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), ids.uid, ids.gid) != 0) return false;
  }
  // The folder itself last: its owner is what says the hand-over is complete, so one that was
  // cut short is taken up again at the next start.
  return !ec && ::chown(path.c_str(), ids.uid, ids.gid) == 0;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto args = argv;
  auto plan = make_plan(args, options);
  PassedFolder folder(options, plan.drop);
  plan.folder_fd = folder.fd();
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (!options.extra_env.empty()) {
    env = environment_with(options.extra_env);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    plan.envp = envp.data();
  }
  int err_pipe[2];
  make_pipe(err_pipe);
  int out_pipe[2] = {-1, -1};
  int error_out_pipe[2] = {-1, -1};
  const bool discard = options.discard_output && !options.on_output;
  try {
    if (options.output_file.empty()) {
      if (!discard) make_pipe(out_pipe);
      if (options.separate_error || discard) make_pipe(error_out_pipe);
    }
  } catch (...) {
    close_all({err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1]});
    throw;
  }
  plan.error_fd = err_pipe[1];
  plan.output_fd = out_pipe[1];
  plan.error_output_fd = error_out_pipe[1];
  plan.discard_output = discard;
  // A child we wait for never outlives us: killed with us, it cannot go on with work (a load,
  // a dump) that nobody will judge. The thread that forks is the one that waits, so the signal,
  // which follows the forking thread, comes no earlier than the program's own end.
  plan.parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    close_all({err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1], error_out_pipe[0], error_out_pipe[1]});
    throw Error::with_cause("Failed to start " + argv[0], std::strerror(err));
  }
  if (pid == 0) exec_child(plan);

  close_all({err_pipe[1], out_pipe[1], error_out_pipe[1]});
  ProcessResult result;
  KeptOutput kept_output(options.kept_bytes), kept_error(options.kept_bytes);
  std::vector<std::pair<int, Sink>> sources;
  if (out_pipe[0] >= 0) {
    // A larger pipe lets a fast writer run ahead while its consumer works.
    if (options.on_output) ::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
    sources.emplace_back(out_pipe[0], options.on_output ? options.on_output
                                                         : Sink([&](std::string_view p) { kept_output.add(p); }));
  }
  if (error_out_pipe[0] >= 0)
    sources.emplace_back(error_out_pipe[0], [&](std::string_view p) { kept_error.add(p); });
  try {
    drain_together(sources, options.watch, [&] {
      result.stopped = true;
      ::kill(pid, SIGKILL);
    });
  } catch (...) {
    ::kill(pid, SIGKILL);
    close_all({out_pipe[0], error_out_pipe[0], err_pipe[0]});
    wait_status(pid);
    throw;
  }
  close_all({out_pipe[0], error_out_pipe[0]});
  result.output = kept_output.text();
  result.error_output = kept_error.text();
  auto failure = read_all(err_pipe[0]);
  ::close(err_pipe[0]);
  result.exit_code = wait_status(pid, &result.signal);
  if (failure.size() >= sizeof(int)) {
    int err = 0;
    std::memcpy(&err, failure.data(), sizeof err);
    throw Error(exec_error_text(argv[0], err));
  }
  return result;
}

pid_t spawn_detached(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto args = argv;
  auto plan = make_plan(args, options);
  PassedFolder folder(options, plan.drop);
  plan.folder_fd = folder.fd();
  int err_pipe[2];
  int pid_pipe[2];
  make_pipe(err_pipe);
  try {
    make_pipe(pid_pipe);
  } catch (...) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw;
  }
  plan.error_fd = err_pipe[1];

  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    for (int fd : {err_pipe[0], err_pipe[1], pid_pipe[0], pid_pipe[1]}) ::close(fd);
    throw Error::with_cause("Failed to start " + argv[0], std::strerror(err));
  }
  if (middle == 0) {
    // A middle child that leaves at once: the server is re-parented and never our zombie.
    ::setsid();
    pid_t server = ::fork();
    if (server == 0) exec_child(plan);
    [[maybe_unused]] auto n = ::write(pid_pipe[1], &server, sizeof server);
    ::_exit(server < 0 ? 1 : 0);
  }
  ::close(err_pipe[1]);
  ::close(pid_pipe[1]);
  auto pid_report = read_all(pid_pipe[0]);
  ::close(pid_pipe[0]);
  auto failure = read_all(err_pipe[0]);
  ::close(err_pipe[0]);
  wait_status(middle);
  pid_t server = 0;
  if (pid_report.size() == sizeof server) std::memcpy(&server, pid_report.data(), sizeof server);
  if (server <= 0) throw Error("Failed to start " + argv[0]);
  if (failure.size() >= sizeof(int)) {
    int err = 0;
    std::memcpy(&err, failure.data(), sizeof err);
    throw Error(exec_error_text(argv[0], err));
  }
  return server;
}

}  // namespace korvani
