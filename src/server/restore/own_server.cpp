#include "server/restore/own_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/db/data_dir.h"
#include "server/db/demo_seed.h"
#include "server/db/embedded_server.h"
#include "server/db/pool.h"
#include "server/db/roles.h"
#include "server/error.h"
#include "server/files.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/process.h"
#include "server/restore/own_server_memory.h"
#include "server/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvani::restore {
namespace {

constexpr std::string_view kScratchServerLog = "korvani_desktop::server::handlers::admin_tools";
// The server's own limits: a load is one session (psql's), and the program's checks and row
// copy take two more (one spare for a session still ending); the superuser's are the program's
// own, one at a time. The lock table (this many locks for each of the server's 12 backend slots)
// is sized for the program's schema loaded in one transaction, with room to spare, and no more.
constexpr int kScratchReservedConnections = 2;
constexpr int kScratchRoleConnections = 4;
constexpr int kScratchMaxConnections = kScratchRoleConnections + kScratchReservedConnections;
constexpr int kScratchLocksPerTransaction = 170;
constexpr std::string_view kScratchSharedBuffers = "32MB";
// The memory bound split among the processes there can be: every connection's backend, the
// server's own processes (postmaster, checkpointer, background and WAL writers, the launchers)
// and psql, each with a data segment of its share; the shared buffers, the rest of the shared
// memory and the program's code pages are the room kept beside them.
constexpr int kScratchOwnProcesses = 6;
constexpr int kScratchProcesses = kScratchMaxConnections + kScratchOwnProcesses + 1;
constexpr std::uint64_t kScratchSharedRoom = std::uint64_t{128} << 20;
constexpr std::uint64_t kScratchProcessData = (kScratchMemoryBound - kScratchSharedRoom) / kScratchProcesses;
static_assert(kScratchProcessData >= std::uint64_t{48} << 20, "a backend's share holds its sorts, hashes and caches");
// In a memory group, which holds the sum, one process may take half the bound: the one a file
// drives (its backend, or psql) then ends in a plain "out of memory" of its own, and two of them
// together meet the group's limit.
constexpr std::uint64_t kScratchGroupProcessData = kScratchMemoryBound / 2;
// The memory groups of the restores' servers are named with this prefix, the data directory's
// device and inode numbers (programs of other data directories share the parent group) and the
// restore's id.
constexpr std::string_view kMemoryGroupPrefix = "korvani-restore-";
std::string memory_group_prefix(const fs::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) return {};
  return std::string(kMemoryGroupPrefix) + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-";
}
// How long the new server may take to accept connections, and to end when asked.
constexpr auto kScratchStartWithin = 60s;
constexpr auto kScratchStopWithin = 10s;
// How long a connection to it may take, authentication included: a server that has just
// started, on cores the shop's work also keeps busy, took more than 10 s to fork a backend.
constexpr int kScratchConnectSeconds = 60;

// A libpq keyword value in single quotes.
std::string conninfo_value(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string socket_conninfo(const fs::path& folder, std::string_view user, std::string_view password,
                            std::string_view database, std::string_view options) {
  std::string info = "host=" + conninfo_value(folder.string()) + " port=" + std::to_string(kScratchSocketPort) +
                     " user=" + conninfo_value(user) + " dbname=" + conninfo_value(database) +
                     " connect_timeout=" + std::to_string(kScratchConnectSeconds);
  if (!password.empty()) info += " password=" + conninfo_value(password);
  if (!options.empty()) info += " options=" + conninfo_value(options);
  return info;
}

fs::path server_tool(std::string_view name) {
  auto root = db::pg_install_root();
  if (auto found = db::find_pg_tool(root, name)) return *found;
  throw Error(std::string(name) + " not found under " + root.string());
}

// Every live PostgreSQL process working in `folder`: the postmaster and its children.
std::vector<pid_t> servers_of(const fs::path& folder) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.front() == '+') continue;
    auto pid = db::parse_pid(name);
    if (pid && db::is_cluster_server(static_cast<pid_t>(*pid), folder)) out.push_back(static_cast<pid_t>(*pid));
  }
  return out;
}

// Immediate shutdown of the folder's server (nothing in it is kept), then SIGKILL for whatever
// of it has not ended in time. Only processes that are that folder's server are signalled.
void end_server_of(const fs::path& folder, pid_t postmaster) {
  if (postmaster > 0 && db::is_cluster_server(postmaster, folder)) ::kill(postmaster, SIGQUIT);
  const auto deadline = std::chrono::steady_clock::now() + kScratchStopWithin;
  while (true) {
    const bool postmaster_gone = postmaster <= 0 || !db::started_server_running(postmaster, folder);
    if (postmaster_gone && servers_of(folder).empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  for (auto pid : servers_of(folder)) ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && !servers_of(folder).empty(); ++i) std::this_thread::sleep_for(10ms);
}

// The postmaster named in the folder's own pid file, or 0.
pid_t pid_in_file(const fs::path& folder) {
  std::optional<std::string> text;
  try {
    text = read_text_file(folder / "postmaster.pid");
  } catch (...) {
  }
  if (!text) return 0;
  auto first = std::string_view(*text).substr(0, text->find('\n'));
  auto pid = db::parse_pid(trimmed(first));
  return pid ? static_cast<pid_t>(*pid) : 0;
}

bool is_scratch_folder_name(std::string_view name) {
  if (!name.starts_with(kScratchServerPrefix) || name.size() == kScratchServerPrefix.size()) return false;
  for (char c : name.substr(kScratchServerPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The empty cluster every restore's server starts from: made by initdb for the first restore of
// this run and copied for each one after (a copy of its 40 MB costs a few hundredths of a second;
// initdb's bootstrap, a second of the processor). It is never started itself. Its superuser's
// password is known to this run alone, so a start removes the one an earlier run left.
struct KeptCluster {
  std::mutex lock;
  fs::path folder;  // empty: none kept
  std::string superuser_password;
};
KeptCluster& kept_cluster() {
  static KeptCluster kept;
  return kept;
}
fs::path kept_folder(const fs::path& data_dir) { return data_dir / kScratchTemplateName; }
// Where it is copied before it takes its name, so that a copy cut short is never taken for it.
fs::path kept_staging(const fs::path& data_dir) { return data_dir / (std::string(kScratchTemplateName) + ".new"); }

// Copies the made cluster `from` into `to`, the folder's own mode kept (PostgreSQL insists on it).
void copy_cluster(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::permissions(to, fs::status(from).permissions());
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::error_code rm;
    fs::remove_all(e.path(), rm);
  }
}

// Removes the kept cluster of `data_dir` (and a copy of it cut short); the caller holds the lock.
void remove_kept_cluster(KeptCluster& kept, const fs::path& data_dir) {
  kept.folder.clear();
  for (const auto& folder : {kept_folder(data_dir), kept_staging(data_dir)}) {
    std::error_code rm;
    fs::remove_all(folder, rm);
    if (rm) log::warn(kScratchServerLog, "Không xoá được cụm CSDL mẫu " + folder.string() + ": " + rm.message());
  }
}

void forget_kept_cluster(const fs::path& data_dir) {
  auto& kept = kept_cluster();
  std::lock_guard guard(kept.lock);
  remove_kept_cluster(kept, data_dir);
}

}  // namespace

ScratchServer::ScratchServer(const fs::path& data_dir, std::string_view id, bool memory_group)
    : name_("korvani_restore_"), password_(random_alphanumeric(40)), superuser_password_(random_alphanumeric(40)) {
  std::string lower;
  for (char c : id) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  name_ += lower;
  if (const auto prefix = memory_group_prefix(data_dir); memory_group && !prefix.empty())
    group_ = MemoryGroup::make(prefix + lower, kScratchMemoryBound);
  folder_ = data_dir / (std::string(kScratchServerPrefix) + lower);
  if (::mkdir(folder_.c_str(), 0700) != 0) {
    stopped_ = true;
    throw Error::with_cause("Không tạo được thư mục CSDL tạm " + folder_.string(), std::strerror(errno));
  }
  folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  try {
    try {
      start(true);
    } catch (...) {
      if (!made_from_template_ || is_disk_full(std::current_exception())) throw;
      // A copy of the kept cluster that does not come up: this restore makes its own, and the
      // kept one is made again from it.
      log::warn(kScratchServerLog, "Khôi phục: cụm CSDL mẫu không chạy được, tạo lại: " +
                                       db::error_chain_text(std::current_exception()));
      end_server_of(folder_, pid_ > 0 ? pid_ : pid_in_file(folder_));
      pid_ = 0;
      made_from_template_ = false;
      empty_folder(folder_);
      forget_kept_cluster(folder_.parent_path());
      start(false);
    }
  } catch (...) {
    auto failure = Error::with_current_cause("Không tạo được máy chủ CSDL tạm để đọc bản sao lưu");
    stop();
    throw failure;
  }
}

ScratchServer::~ScratchServer() {
  stop();
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::string ScratchServer::socket_folder() const {
  return folder_fd_ >= 0 ? "/proc/self/fd/" + std::to_string(folder_fd_) : folder_.string();
}

void ScratchServer::init_cluster() {
  // The superuser's password reaches initdb in a file of a folder of its own, which only the
  // server's account reads, and is gone once the cluster is made.
  std::string pattern = (fs::temp_directory_path() / "korvani-restore-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw Error::with_cause("cannot create a temporary folder", std::strerror(errno));
  const fs::path pwdir = pattern;
  struct RemovePwdir {
    fs::path dir;
    ~RemovePwdir() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_pwdir{pwdir};
  write_private_file(pwdir / "password", superuser_password_);
  if (!chown_for_dropped_root(folder_.string()) || !chown_for_dropped_root(pwdir.string()))
    throw Error("cannot hand the restore's cluster folder to the " + std::string(kServerAccount) + " account");
  const std::string seen = folder_seen_by_child(folder_.string());
  auto made = run_process({server_tool("initdb").string(), "-D", seen, "-U", std::string(db::kSuperuser),
                           "--pwfile=" + (pwdir / "password").string(), "--auth=scram-sha-256", "--encoding=UTF8",
                           "--locale=C", "--lc-ctype=C.UTF-8", "--lc-messages=C", "--no-sync", "--no-instructions"},
                          {.drop_root = true, .pass_folder = folder_.string(), .output_file = {}, .kept_bytes = 4096});
  if (made.exit_code != 0)
    throw Error::with_cause("initdb exited with status " + std::to_string(made.exit_code), trimmed(made.output));
}

bool ScratchServer::copy_kept_cluster() {
  auto& kept = kept_cluster();
  std::lock_guard guard(kept.lock);
  std::error_code ec;
  if (kept.folder != kept_folder(folder_.parent_path()) || !fs::is_directory(kept.folder / "global", ec)) return false;
  try {
    copy_cluster(kept.folder, folder_);
  } catch (...) {
    // The copy is only a shortcut: the caller makes a cluster of its own instead.
    empty_folder(folder_);
    if (is_disk_full(std::current_exception())) throw;
    return false;
  }
  superuser_password_ = kept.superuser_password;
  made_from_template_ = true;
  return true;
}

void ScratchServer::make_cluster() {
  init_cluster();
  // Kept, before its server ever ran, for the restores that follow; a failure (a disk short of
  // its 40 MB) only means the next restore runs initdb again.
  const fs::path data_dir = folder_.parent_path();
  auto& kept = kept_cluster();
  std::lock_guard guard(kept.lock);
  try {
    remove_kept_cluster(kept, data_dir);
    copy_cluster(folder_, kept_staging(data_dir));
    fs::rename(kept_staging(data_dir), kept_folder(data_dir));
    kept.folder = kept_folder(data_dir);
    kept.superuser_password = superuser_password_;
  } catch (...) {
    std::error_code rm;
    fs::remove_all(kept_staging(data_dir), rm);
    log::warn(kScratchServerLog, "Khôi phục: không giữ được cụm CSDL mẫu: " + db::error_chain_text(std::current_exception()));
  }
}

void ScratchServer::start(bool use_template) {
  if (!use_template || !copy_kept_cluster()) make_cluster();
  if (!chown_for_dropped_root(folder_.string()))
    throw Error("cannot hand the restore's cluster folder to the " + std::string(kServerAccount) + " account");
  const std::string seen = folder_seen_by_child(folder_.string());

  // The socket lies in the cluster's own folder (0700, the server account's), named relative to
  // it: the server works there. Nothing listens on TCP.
  const std::vector<std::string> settings = {
      "listen_addresses=",
      "port=" + std::to_string(kScratchSocketPort),
      "unix_socket_directories=.",
      "unix_socket_permissions=0700",
      "shared_buffers=" + std::string(kScratchSharedBuffers),
      "max_connections=" + std::to_string(kScratchMaxConnections),
      "superuser_reserved_connections=" + std::to_string(kScratchReservedConnections),
      "max_locks_per_transaction=" + std::to_string(kScratchLocksPerTransaction),
      "max_prepared_transactions=0",
      "fsync=off",
      "synchronous_commit=off",
      "full_page_writes=off",
      "wal_level=minimal",
      "max_wal_senders=0",
      "max_wal_size=1GB",
      "autovacuum=off",
      "jit=off",
      "max_worker_processes=2",
      "max_parallel_workers=0",
      "max_parallel_workers_per_gather=0",
      "max_parallel_maintenance_workers=0",
      "lc_messages=C",
      // The file's messages (a warning per row, if it likes) never fill the disk through the log.
      "log_min_messages=fatal",
      "log_min_error_statement=panic",
      "log_checkpoints=off",
  };
  std::vector<std::string> argv = {server_tool("postgres").string(), "-D", seen};
  for (const auto& s : settings) {
    argv.push_back("-c");
    argv.push_back(s);
  }
  ProcessOptions run{.drop_root = true, .pass_folder = folder_.string(), .output_file = (folder_ / "server.log").string()};
  bound(run);
  pid_ = spawn_detached(argv, run);
  const std::string ping = socket_conninfo(socket_folder(), db::kSuperuser, {}, "postgres", {});
  const auto deadline = std::chrono::steady_clock::now() + kScratchStartWithin;
  while (PQping(ping.c_str()) != PQPING_OK) {
    if (!db::started_server_running(pid_, folder_) || std::chrono::steady_clock::now() >= deadline) {
      std::string tail;
      try {
        if (auto log = read_text_file(folder_ / "server.log")) tail = trimmed(log->substr(log->size() > 2000 ? log->size() - 2000 : 0));
      } catch (...) {
      }
      throw Error::with_cause("the restore's database server did not start", tail.empty() ? "no server output" : tail);
    }
    std::this_thread::sleep_for(5ms);
  }

  auto admin = db::Pool::open({.url = socket_conninfo(socket_folder(), db::kSuperuser, superuser_password_, "postgres",
                                                   "-c search_path=pg_catalog"),
                           .max_connections = 1,
                           .min_connections = 1});
  const auto q = quoted_identifier(name_);
  if (made_from_template_) {
    // Each copy's superuser gets a password of its own, as a cluster made for it would.
    superuser_password_ = random_alphanumeric(40);
    admin->execute_script("ALTER ROLE " + quoted_identifier(db::kSuperuser) + " PASSWORD '" +
                          db::scram_verifier(superuser_password_) + "'");
  }
  admin->execute_script("CREATE ROLE " + q +
                        " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT CONNECTION LIMIT " +
                        std::to_string(kScratchRoleConnections) + " PASSWORD '" + db::scram_verifier(password_) + "'");
  admin->execute_script("CREATE DATABASE " + q + " OWNER " + q + " TEMPLATE template0 ENCODING 'UTF8'");
  admin->execute_script("REVOKE ALL ON DATABASE " + q + " FROM PUBLIC");
  admin->close();
}

bool ScratchServer::running() const { return !stopped_ && pid_ > 0 && db::started_server_running(pid_, folder_); }
void ScratchServer::bound(ProcessOptions& options) const {
  options.data_limit = group_ ? kScratchGroupProcessData : kScratchProcessData;
  options.join_group_fd = group_ ? group_->procs_fd() : -1;
}

void ScratchServer::run_as_superuser(std::string_view database, std::string_view sql) const {
  auto admin = db::Pool::open({.url = socket_conninfo(socket_folder(), db::kSuperuser, superuser_password_, database,
                                                   "-c search_path=pg_catalog -c default_transaction_read_only=off"),
                           .max_connections = 1,
                           .min_connections = 1});
  admin->execute_script(sql);
  admin->close();
}

void ScratchServer::halt() noexcept {
  try {
    end_server_of(folder_, pid_ > 0 ? pid_ : pid_in_file(folder_));
  } catch (...) {
  }
}

std::string ScratchServer::url(std::string_view options) const {
  return socket_conninfo(socket_folder(), name_, password_, name_, options);
}

void ScratchServer::stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  try {
    end_server_of(folder_, pid_ > 0 ? pid_ : pid_in_file(folder_));
    if (group_) group_->remove();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (ec) log::warn(kScratchServerLog, "Khôi phục: không xoá được thư mục CSDL tạm " + folder_.string() + ": " + ec.message());
  } catch (...) {
    log::warn(kScratchServerLog, "Khôi phục: không dừng được máy chủ CSDL tạm " + folder_.string() + ": " +
                                     db::error_chain_text(std::current_exception()));
  }
}

void remove_leftover_scratch_servers(const fs::path& data_dir) {
  forget_kept_cluster(data_dir);
  std::error_code ec;
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code kind_ec;
    if (is_scratch_folder_name(name) && it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) found.push_back(it->path());
  }
  for (const auto& folder : found) {
    log::warn(kScratchServerLog, "Dừng và xoá máy chủ CSDL tạm của lần khôi phục bị ngắt: " + folder.filename().string());
    try {
      end_server_of(folder, pid_in_file(folder));
      if (!servers_of(folder).empty()) {
        log::warn(kScratchServerLog, "Không dừng được máy chủ CSDL tạm " + folder.string());
        continue;
      }
      std::error_code rm;
      fs::remove_all(folder, rm);
      if (rm) log::warn(kScratchServerLog, "Không xoá được thư mục CSDL tạm " + folder.string() + ": " + rm.message());
    } catch (...) {
      log::warn(kScratchServerLog, "Không dọn được CSDL tạm " + folder.string() + ": " +
                                       db::error_chain_text(std::current_exception()));
    }
  }
  if (const auto prefix = memory_group_prefix(data_dir); !prefix.empty()) remove_leftover_memory_groups(prefix);
}

}  // namespace korvani::restore
