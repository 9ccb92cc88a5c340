#include "server/db/embedded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <stdlib.h>
#include <thread>
#include <vector>

#include "server/boot_progress.h"
#include "server/db/data_dir.h"
#include "server/db/migrations.h"
#include "server/db/pool.h"
#include "server/db/roles.h"
#include "server/db/scratch_database.h"
#include "server/db/supervisor.h"
#include "server/error.h"
#include "server/files.h"
#include "server/http_server.h"
#include "server/logging.h"
#include "server/process.h"
#include "server/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvani::db {
namespace {

constexpr std::string_view kDatabase = "korvani";
constexpr auto kServerTimeout = 120s;

std::int64_t unix_now_or_zero() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::string io_error_text(const std::error_code& ec) { return ec.message(); }

// The instance lock stays open, and held, until the process ends.
void take_instance_lock(const fs::path& dir) {
  auto path = dir / "app.lock";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::with_cause("Không mở được file khoá " + path.string(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw Error(
        "Một phiên bản Korvani khác đang chạy trên máy này. Đóng cửa sổ cũ rồi thử lại — không mở hai bản cùng "
        "lúc để tránh hỏng dữ liệu.");
  }
}

void create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw std::system_error(ec, "create " + path.string());
  ::chmod(path.c_str(), 0700);
}

void set_aside(const fs::path& cluster, std::string_view kind, std::string_view warn_template,
               std::string_view failure) {
  auto dest = data_dir() / (std::string("pgdata.") + std::string(kind) + ".bak." + std::to_string(unix_now_or_zero()));
  std::string line(warn_template);
  line.replace(line.find("{}"), 2, dest.string());
  log::warn(log::kDb, line);
  // A server process of the cluster must not outlive the move: it writes its control file by
  // the folder's full name, so it would write into the new cluster that takes this name.
  clean_previous_session(cluster);
  std::error_code ec;
  fs::rename(cluster, dest, ec);
  if (ec) throw Error::with_cause(std::string(failure), io_error_text(ec));
  create_folder(cluster);
}

std::string read_link(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

std::vector<std::string> read_cmdline(pid_t pid) {
  std::vector<std::string> args;
  auto text = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\0') {
      args.push_back(text->substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text->size()) args.push_back(text->substr(start));
  return args;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 when the process is gone.
char process_state(pid_t pid) {
  auto text = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  // The program name in parentheses may hold anything, a ')' too: the state follows the last one.
  auto close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return 0;
  return (*text)[close + 2];
}

// A process that exited may linger as a zombie of another parent: it no longer counts as
// the cluster's server, so the check looks at what the process is, not only that it exists.
bool wait_until_gone(pid_t pid, const fs::path& cluster, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid) && is_cluster_server(pid, cluster)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every live server process of the cluster: the postmaster and its children all work there.
std::vector<pid_t> cluster_servers(const fs::path& cluster) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    auto pid = parse_pid(name);
    if (!pid || name.front() == '+') continue;
    if (is_cluster_server(static_cast<pid_t>(*pid), cluster)) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

std::string tail_of(const fs::path& file, std::size_t max_bytes) {
  auto text = read_text_file(file);
  if (!text) return {};
  if (text->size() > max_bytes) text->erase(0, text->size() - max_bytes);
  return trimmed(*text);
}

// The server programs: initdb, postgres, pg_ctl, all in one bin folder.
fs::path server_program(std::string_view name) {
  auto root = pg_install_root();
  if (auto found = find_pg_tool(root, name)) return *found;
  throw Error(std::string(name) + " not found under " + root.string());
}

// A folder of 0700 under the system's temporary folder, for a file a child reads once.
fs::path private_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "korvani-initdb-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw Error::with_cause("cannot create a temporary folder", std::strerror(errno));
  return pattern;
}

// The cluster folder belongs to the server's account, which alone runs the server. A folder
// of an earlier version, root's own that the server used through a user namespace mapped to
// root, is handed over once, with everything in it.
void hand_cluster_to_server_account(const fs::path& cluster) {
  if (owned_by_server_account(cluster.string())) return;
  log::warn(log::kDb, "Handing " + cluster.string() + " to the system account " + std::string(kServerAccount) +
                          ": the database server runs without root's file access");
  if (!chown_for_dropped_root(cluster.string()))
    throw Error("cannot hand the cluster folder to the " + std::string(kServerAccount) + " account");
}

class Runner {
 public:
  Runner(fs::path cluster, std::uint16_t port, std::string password)
      : cluster_(std::move(cluster)), port_(port), password_(std::move(password)) {}

  ~Runner() {
    if (!released_) stop();
  }

  // Initialises a cluster in an empty folder; an existing cluster is left as it is.
  void setup() {
    std::error_code ec;
    if (fs::exists(cluster_ / "PG_VERSION", ec)) return;
    // The password file sits where the server's account reaches it, in a folder of its own.
    auto pwdir = private_temp_folder();
    auto pwfile = pwdir / "password";
    auto remove_pwdir = [&] { fs::remove_all(pwdir, ec); };
    try {
      write_private_file(pwfile, password_);
      if (!chown_for_dropped_root(cluster_.string()) || !chown_for_dropped_root(pwdir.string()))
        throw Error("cannot hand the cluster folder to the " + std::string(kServerAccount) + " account");
    } catch (...) {
      remove_pwdir();
      throw;
    }
    ProcessResult result;
    try {
      result = run_process({server_program("initdb").string(), "-D", folder_seen_by_child(cluster_.string()), "-U",
                            std::string(kSuperuser), "--pwfile=" + pwfile.string(), "--auth=scram-sha-256",
                            "--encoding=UTF8", "--locale=C", "--lc-ctype=C.UTF-8", "--lc-messages=C"},
                           {.drop_root = true, .pass_folder = cluster_.string(), .output_file = {}});
    } catch (...) {
      remove_pwdir();
      throw;
    }
    remove_pwdir();
    if (result.exit_code != 0)
      throw Error::with_cause("initdb exited with status " + std::to_string(result.exit_code), trimmed(result.output));
  }

  void start() {
    auto log_file = cluster_ / "server.log";
    rotate_log(log_file);
    hand_cluster_to_server_account(cluster_);
    // No JIT compilation: the program's queries are short or read through indexes, where
    // compiling a plan costs far more than it saves (a debt list of every customer took over
    // half again as long with it). No replica ever reads this server's WAL: it keeps only what
    // a crash needs, so a table emptied and filled again in one transaction (a restore's rows)
    // is written once, not once more into the WAL.
    pid_ = spawn_detached({server_program("postgres").string(), "-D", folder_seen_by_child(cluster_.string()), "-c",
                           "listen_addresses=127.0.0.1", "-c", "port=" + std::to_string(port_), "-c",
                           "unix_socket_directories=", "-c", "lc_messages=C", "-c", "jit=off", "-c",
                           "wal_level=minimal", "-c", "max_wal_senders=0"},
                          {.drop_root = true, .pass_folder = cluster_.string(), .output_file = log_file.string()});
    started_ = true;
    auto conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres connect_timeout=2";
    auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    auto last_ping = std::chrono::steady_clock::now();
    while (true) {
      // The server notes in its pid file when it is ready: read often, that is cheaper than
      // a connection attempt, which costs the starting server a process each time. Until then
      // a rare attempt only covers a pid file that cannot be read.
      const auto now = std::chrono::steady_clock::now();
      if (reports_ready() || now - last_ping >= 1s) {
        last_ping = now;
        if (PQping(conninfo.c_str()) == PQPING_OK) return;  // REJECT: still starting up or recovering
      }
      const bool running = started_server_running(pid_, cluster_);
      if (!running || std::chrono::steady_clock::now() >= deadline) {
        bool timed_out = running;
        auto tail = tail_of(log_file, 2000);
        throw Error::with_cause(timed_out ? "the server did not accept connections within 120 s"
                                          : "the server exited during start-up",
                                tail.empty() ? std::string("no server output") : tail);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // The server keeps running after the runner is let go.
  void release() { released_ = true; }
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (!started_ || pid_ <= 0 || !is_cluster_server(pid_, cluster_)) return;
    ::kill(pid_, SIGINT);  // fast shutdown: roll back and close sessions
    wait_until_gone(pid_, cluster_, 10s);
  }

  // The pid file of our postmaster, its eighth line "ready".
  bool reports_ready() const {
    auto text = read_text_file(cluster_ / "postmaster.pid");
    if (!text) return false;
    std::string_view rest = *text;
    for (int line = 1; !rest.empty(); ++line) {
      auto nl = rest.find('\n');
      auto value = trimmed(rest.substr(0, nl));
      if (line == 1 && value != std::to_string(pid_)) return false;
      if (line == 8) return value == "ready";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return false;
  }

  static void rotate_log(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (!ec && size > 10 * 1024 * 1024) {
      auto old = file;
      old += ".old";
      fs::rename(file, old, ec);
    }
  }

  fs::path cluster_;
  std::uint16_t port_;
  std::string password_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool released_ = false;
};

std::string url_for(std::string_view database, const std::string& password, std::uint16_t port) {
  return superuser_connection_url(password, port, database);
}

// The superuser's maintenance: the application database made when missing, the owner role and
// the database put as the owner role's check wants them, and large objects removed. Its
// connections serve this step alone and are closed when it ends.
void superuser_maintenance(const std::string& password, std::uint16_t port) {
  std::shared_ptr<Pool> admin;
  try {
    admin = Pool::open({.url = url_for("postgres", password, port), .max_connections = 1, .min_connections = 1});
  } catch (...) {
    throw Error::with_current_cause("Failed to connect to PostgreSQL");
  }
  bool exists = false;
  try {
    auto r = admin->query("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = 'korvani')");
    exists = r[0].boolean(0);
  } catch (...) {
    exists = false;
  }
  if (!exists) {
    try {
      admin->execute_script("CREATE DATABASE korvani");
    } catch (...) {
      throw Error::with_current_cause("Failed to create korvani database");
    }
    log::info(log::kDb, "Created korvani database");
  }
  std::size_t large_objects = 0;
  try {
    prepare_owner_role(*admin, password, kDatabase);
    admin->close();
    admin = Pool::open({.url = url_for(kDatabase, password, port), .max_connections = 1, .min_connections = 1});
    prepare_owner_database(*admin, kDatabase);
    large_objects = remove_large_objects(*admin);
  } catch (...) {
    throw Error::with_current_cause("Failed to prepare the database owner role");
  }
  admin->close();
  if (large_objects > 0)
    log::warn(log::kDb, "Removed " + std::to_string(large_objects) +
                            " large object(s) from the database: the program keeps none and backs none up");
  log::info(log::kDb, "Database owner role " + std::string(kOwnerRole) + " prepared; the superuser is not used further");
}

// The owner role as the start checks it, on a connection of its own made with the role's
// derived password: a changed password fails the connection, a changed setting the check.
bool owner_role_checked(const std::string& password, std::uint16_t port) {
  try {
    auto pool = Pool::open({.url = connection_url(kOwnerRole, owner_password(password), port, kDatabase),
                            .max_connections = 1, .min_connections = 1});
    const bool in_place = owner_role_in_place(*pool);
    pool->close();
    return in_place;
  } catch (...) {
    return false;
  }
}

// Sized with the HTTP server's workers: each may hold one connection, and the pool keeps its
// headroom beside them (see kApplicationPoolHeadroom).
PoolOptions application_pool_options(std::string url) {
  return {.url = std::move(url), .max_connections = kWorkerThreads + kApplicationPoolHeadroom};
}

// Less room than a start needs: PostgreSQL writes whole WAL segments of 16 MiB.
constexpr std::uint64_t kStartRoomBytes = 16ull << 20;

// The failure in flight with its cause named when the disk is full, so that the log line says
// why the database server did not come up: its own words (a write that found no space), or a
// folder left with less room than a start needs.
std::string start_failure(std::string what, const fs::path& folder) {
  struct statvfs room {};
  const bool measured = ::statvfs(folder.c_str(), &room) == 0;
  const std::uint64_t free_bytes = measured ? static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize : 0;
  if (!Error::from_current().disk_full() && !(measured && free_bytes < kStartRoomBytes)) return what;
  return what + ": the disk is full (" + (measured ? std::to_string(free_bytes) + " bytes free" : "no room") +
         " in " + folder.string() + ")";
}

}  // namespace

std::optional<long> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 12) return std::nullopt;
  long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // 0 and negative numbers name process groups; never a single server.
  if (value < 1 || value > 2147483647L) return std::nullopt;
  return value;
}

bool is_cluster_server(pid_t pid, const fs::path& cluster) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const auto proc = "/proc/" + std::to_string(pid);
  const auto wanted = canonical_or_self(cluster);
  auto exe = fs::path(read_link(proc + "/exe")).filename().string();
  auto args = read_cmdline(pid);
  auto program = args.empty() ? std::string() : fs::path(args[0]).filename().string();
  bool is_postgres = exe.rfind("postgres", 0) == 0 || program == "postgres" || program.rfind("postgres:", 0) == 0;
  if (!is_postgres) return false;
  // The server and its children work in the cluster folder.
  auto cwd = read_link(proc + "/cwd");
  if (!cwd.empty() && fs::path(cwd) == wanted) return true;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-D") continue;
    // A folder handed over as a descriptor is named through the process's own /proc entry.
    std::string folder = args[i + 1];
    if (folder.starts_with("/proc/self/")) folder = proc + folder.substr(std::string_view("/proc/self").size());
    if (canonical_or_self(folder) == wanted) return true;
  }
  return false;
}

bool started_server_running(pid_t pid, const fs::path& cluster) {
  if (pid <= 0) return false;
  // Gone, or ended and a zombie until its new parent collects it.
  const char state = process_state(pid);
  if (state == 0 || state == 'Z' || state == 'X') return false;
  // In the last steps of its exec, after the parent has seen it start, a process shows no
  // arguments yet and still works in the folder it was started from: is_cluster_server cannot
  // tell it yet. A process number taken over by another program shows that program's arguments.
  return read_cmdline(pid).empty() || is_cluster_server(pid, cluster);
}

void kill_orphan_postgres(long pid, const fs::path& cluster) {
  auto p = static_cast<pid_t>(pid);
  if (!is_cluster_server(p, cluster) || !alive(p)) return;
  log::warn(log::kDb, "Killing orphan PostgreSQL PID " + std::to_string(pid));
  ::kill(p, SIGTERM);
  // A server that ends in time is not waited for any longer than it takes.
  if (wait_until_gone(p, cluster, 2s)) return;
  ::kill(p, SIGKILL);
  wait_until_gone(p, cluster, 500ms);
}

void clean_previous_session(const fs::path& cluster) {
  auto pid_file = cluster / "postmaster.pid";
  // pgrep reads every process of the machine, which takes a while: it runs while the server
  // named in the pid file is being ended. No new server of the cluster can appear meanwhile
  // (we hold the instance lock), and one it lists that is gone by then is passed over.
  std::future<std::optional<std::string>> search;
  if (is_valid_utf8(cluster.string())) {
    search = std::async(std::launch::async, [pattern = "postgres -D " + cluster.string()] {
      try {
        return std::optional<std::string>(run_process({"/usr/bin/pgrep", "-f", pattern}).output);
      } catch (...) {
        return std::optional<std::string>();  // no pgrep: the check below still finds a server that is left
      }
    });
  }
  if (auto text = read_text_file(pid_file)) {
    auto first = std::string_view(*text).substr(0, text->find('\n'));
    if (auto pid = parse_pid(trimmed(first))) kill_orphan_postgres(*pid, cluster);
  }
  if (search.valid()) {
    if (auto found = search.get()) {
      std::string_view rest = *found;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = trimmed(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (auto pid = parse_pid(line)) kill_orphan_postgres(*pid, cluster);
      }
    }
  }
  // Children of an ended server leave on their own within moments; a server that stays
  // would share the files with the one we start, so the start stops here instead.
  std::vector<pid_t> left;
  for (int i = 0; i < 500; ++i) {
    left = cluster_servers(cluster);
    if (left.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  if (!left.empty()) {
    throw Error("Máy chủ PostgreSQL của lần chạy trước (PID " + std::to_string(left.front()) +
                ") vẫn chạy và không dừng được. Hãy tắt tiến trình đó rồi mở lại Korvani.");
  }
  std::error_code ec;
  fs::remove(pid_file, ec);
}

bool dir_has_entries(const fs::path& folder) {
  std::error_code ec;
  auto it = fs::directory_iterator(folder, ec);
  if (ec) throw std::system_error(ec, "list " + folder.string());
  return it != fs::directory_iterator();
}

namespace {

bool bind_loopback(int fd, std::uint16_t port, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// The port is only reserved once the server binds it, seconds later. A port of the system's
// range for outgoing connections could be taken by any client meanwhile, so one below that
// range is tried first, and the system's choice is the fallback.
std::uint16_t pick_free_port() {
  constexpr int kFirst = 20000, kLast = 32767, kTries = 64;
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> any(kFirst, kLast);
  for (int i = 0; i < kTries; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    const auto port = static_cast<std::uint16_t>(any(random));
    const bool bound = bind_loopback(fd, port, addr);
    ::close(fd);
    if (bound) return port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error("No free port available");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (!bind_loopback(fd, 0, addr) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw Error("No free port available");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// When a postmaster dies, its children notice and leave within moments; one deep in a
// statement may not, and it keeps the old server's shared memory, which blocks the start of
// a new one. Nothing can use such a process any more, so after a grace period it is ended.
void end_children_of_ended_server(const fs::path& cluster) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!cluster_servers(cluster).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  for (auto pid : cluster_servers(cluster)) ::kill(pid, SIGKILL);
}

}  // namespace

pid_t restart_server(const ServerSpec& spec) {
  end_children_of_ended_server(spec.cluster);
  clean_previous_session(spec.cluster);
  Runner runner(spec.cluster, spec.port, spec.password);
  runner.start();
  runner.release();
  return runner.pid();
}

DatabaseHandle start_database(const DatabaseHooks& hooks) {
  auto dir = data_dir();
  take_instance_lock(dir);
  // The folder holds the database password and the business data: the owner's alone.
  ::chmod(dir.c_str(), 0700);

  auto cluster = data_dir() / "pgdata";
  create_folder(cluster);
  auto password_file = pg_password_path();
  const auto marker = cluster / "PG_VERSION";
  std::error_code ec;

  auto password_present = [&] {
    auto text = read_text_file(password_file);
    return text && !trimmed(*text).empty();
  };

  if (fs::exists(marker, ec) && !password_present()) {
    std::optional<std::string> saved;
    try {
      saved = read_text_file(pg_password_backup_path());
    } catch (...) {
    }
    if (saved && !trimmed(*saved).empty()) {
      log::warn(log::kDb, "Thiếu pg_password nhưng có pg_password.bak — khôi phục mật khẩu, KHÔNG dời cluster");
      try {
        write_private_file(password_file, trimmed(*saved));
      } catch (...) {
        throw Error::with_current_cause("Không khôi phục được pg_password từ bản sao");
      }
    }
  }
  if (fs::exists(marker, ec) && !password_present()) {
    set_aside(cluster, "legacy", "Legacy pgdata detected without password file — moving to {} (KHÔNG xoá)",
              "Không di chuyển được pgdata cũ để bảo toàn dữ liệu");
  }
  if (!fs::exists(marker, ec)) {
    bool has_entries = false;
    try {
      has_entries = dir_has_entries(cluster);
    } catch (...) {
    }
    if (has_entries) {
      set_aside(cluster, "broken", "pgdata không phải cluster hợp lệ nhưng còn rác — chuyển sang {} để initdb sạch",
                "Không dọn được pgdata hỏng");
    }
  }

  set_boot_progress(8, "Dọn phiên trước…");
  clean_previous_session(cluster);
  // A restore cut short (a crash, a kill) leaves the server its load ran in.
  if (hooks.remove_restore_leftovers) hooks.remove_restore_leftovers(dir);
  if (hooks.clean_leftovers) {
    try {
      hooks.clean_leftovers(data_dir());
    } catch (...) {
    }
  }

  auto port = pick_free_port();
  log::info(log::kDb, "Starting embedded PostgreSQL on port " + std::to_string(port) + " with data at " +
                          cluster.string());
  auto password = ensure_pg_password();

  const bool had_cluster = fs::exists(marker, ec);
  Runner runner(cluster, port, password);
  set_boot_progress(15, "Chuẩn bị Postgres…");
  try {
    runner.setup();
  } catch (...) {
    throw Error::with_current_cause(start_failure("Failed to setup PostgreSQL", cluster));
  }
  set_boot_progress(45, "Khởi động Postgres…");
  try {
    runner.start();
  } catch (...) {
    throw Error::with_current_cause(start_failure("Failed to start PostgreSQL", cluster));
  }
  set_boot_progress(60, "Kết nối cơ sở dữ liệu…");
  log::info(log::kDb, "PostgreSQL process started, connecting with user: " + std::string(kOwnerRole));
  const auto owner = owner_password(password);
  auto open_application_pool = [&] {
    return Pool::open(application_pool_options(connection_url(kOwnerRole, owner, port, kDatabase)));
  };

  // On a cluster that was here before, the application database and its owner role are there
  // too but for a rare case: the pool connects at once and finds them as they must be, and only
  // otherwise does the superuser step in (a connection less, and a server process less, per
  // start). Its connections serve that maintenance alone and are closed before the pool opens.
  std::shared_ptr<Pool> pool;
  if (had_cluster) {
    try {
      pool = open_application_pool();
      if (!owner_role_in_place(*pool)) {
        pool->close();
        pool.reset();
      }
    } catch (...) {
      // The database or the role is missing, or the server refused: the superuser decides.
      pool.reset();
    }
  }
  if (!pool) superuser_maintenance(password, port);

  const bool prepared = !pool;
  try {
    if (!pool) pool = open_application_pool();
  } catch (...) {
    throw Error::with_current_cause("Failed to connect to korvani database");
  }
  // Otherwise every start would prepare it again, unseen.
  if (prepared && !owner_role_in_place(*pool))
    log::warn(log::kDb, "Database owner role " + std::string(kOwnerRole) +
                            " is still not as the start checks it after preparing it; the next start prepares it again");
  write_private_file(data_dir() / "pg_port", std::to_string(port));
  // A restore of an earlier version, cut short, left its throw-away database in this server.
  drop_leftover_scratch_databases(*pool, port, password);

  set_boot_progress(70, "Cập nhật dữ liệu…");
  run_migrations(*pool, hooks.migration_rules);
  log::info(log::kDb, "PostgreSQL ready on port " + std::to_string(port));
  if (hooks.finish_interrupted) {
    try {
      hooks.finish_interrupted(*pool);
    } catch (...) {
      log::warn(log::kDb, "Hoàn tất việc dở của lần chạy trước lỗi: " + Error::from_current().debug());
    }
  }

  if (hooks.on_ready) hooks.on_ready(pool, pg_install_root(), std::string(kOwnerRole), owner, port);
  runner.release();
  const ServerSpec spec{cluster, port, password};
  auto supervisor = std::make_shared<ServerSupervisor>(SupervisorOptions{
      .postmaster = runner.pid(), .port = port, .restart = [spec] { return restart_server(spec); }});
  return {pool, port, std::move(supervisor)};
}

bool ensure_owner_role_in_place() {
  const auto dir = data_dir();
  auto port_text = read_text_file(dir / "pg_port");
  auto password = read_text_file(dir / "pg_password");
  if (!port_text || !password) throw Error("ensure_owner_role_in_place: no pg_port or pg_password in " + dir.string());
  const auto port_value = parse_pid(trimmed(*port_text));
  if (!port_value || *port_value <= 0 || *port_value > 65535) throw Error("ensure_owner_role_in_place: bad pg_port");
  const auto port = static_cast<std::uint16_t>(*port_value);
  const auto server_password = trimmed(*password);
  if (owner_role_checked(server_password, port)) return false;
  log::warn(log::kDb, "Database owner role " + std::string(kOwnerRole) +
                          " is not as the start leaves it (its settings, its password or the database changed): "
                          "preparing it again");
  superuser_maintenance(server_password, port);
  if (!owner_role_checked(server_password, port))
    throw Error("Database owner role " + std::string(kOwnerRole) + " is still not in place after preparing it");
  return true;
}

}  // namespace korvani::db
