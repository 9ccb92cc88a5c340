// Test support: a temporary data directory, the real korvani-server program started on it,
// HTTP requests to it, and SQL against its database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvani::db {
class Pool;
}

namespace korvani::test {

// A fresh folder under /tmp, removed (with any server left on it stopped) at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// How a test ends a database server: `clean` is PostgreSQL's fast shutdown, whose checkpoint
// leaves the data folder fit for another start; `discard` its immediate shutdown, without that
// checkpoint, for a folder that is deleted next.
enum class ClusterStop { clean, discard };

// Stops the database server of a data directory, if one runs (tests leave none behind).
void stop_cluster(const std::filesystem::path& data_dir, ClusterStop how = ClusterStop::clean);

// Under CTest, copies the data folder made once per run (tests/support/make_cluster.sh) to
// `data_dir`, which must not exist yet, owners and modes kept: the files a first start leaves,
// its database server stopped, and the day's automatic backup that start took. False when the
// run gives no such folder (a test program run on its own).
bool copy_test_cluster(const std::filesystem::path& data_dir);
// The same files in any case: the run's folder, or else one this program makes once with a
// first start of its own (the day's automatic backup it may have begun is left out).
void copy_made_cluster(const std::filesystem::path& data_dir);

struct HttpResult {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // HTTP/2: the error code of the RST_STREAM that ended the stream (0: none, or NO_ERROR).
  std::uint32_t reset_code = 0;
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The address the connection comes from: another loopback address (127.x.y.z) stands for
  // another client machine; empty, 127.0.0.1.
  std::string source = "";
};

// One request on a new connection to 127.0.0.1:port. Taken by value: a call made in place
// hands its body over, so that a large upload is not copied once more.
HttpResult http_call(int port, HttpCall call);
// The same, waiting up to `read_timeout_seconds` for the answer (the call above waits 300).
HttpResult http_call(int port, HttpCall call, int read_timeout_seconds);
// A TCP connection to 127.0.0.1:port; -1 when refused.
int connect_loopback(int port);
// Raw bytes on a socket; gives everything the server sent until it closed or `wait` passed.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds wait = std::chrono::seconds(5));

int free_tcp_port();

class ServerProcess {
 public:
  struct Options {
    std::filesystem::path data_dir;
    int port = 0;  // 0: a free one
    std::vector<std::pair<std::string, std::string>> env;
  };
  explicit ServerProcess(Options options);
  ~ServerProcess();  // ends the program (the database server stays, like a real exit)

  // Waits until the log shows "boot 100%" (true) or the program ended (false). The bound is only
  // a net: two loaded cores have taken over 90 s for the initdb of a first start alone.
  bool wait_ready(std::chrono::seconds timeout = std::chrono::seconds(600));
  // Waits for the program to end; gives its exit status.
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(600));
  void kill_hard();  // SIGKILL, as a crash would
  bool running() const;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  int count_in_log(const std::string& text) const;

  HttpResult call(const HttpCall& c) const { return http_call(port_, c); }
  HttpResult get(const std::string& path) const { return http_call(port_, {"GET", path, {}, {}}); }

 private:
  Options options_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path log_path_;
  mutable std::optional<int> exit_status_;
};

// SQL against a data directory's running database, through its pg_port and pg_password.
class Sql {
 public:
  explicit Sql(const std::filesystem::path& data_dir, const std::string& database = "korvani");
  ~Sql();
  // Rows of text cells; NULL as std::nullopt.
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                            const std::vector<std::string>& params = {});
  std::optional<std::string> scalar(const std::string& sql, const std::vector<std::string>& params = {});
  void exec(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The real program started once on a temporary data directory, for a whole test binary:
// HTTP on its port, and the program's own database layer connected to its database.
class LiveServer {
 public:
  // `env`: settings of the program's environment, kept across restarts. A `new_installation`
  // starts without the day's automatic backup that a copy of the run's folder holds, as the
  // first start on an empty folder does.
  explicit LiveServer(std::vector<std::pair<std::string, std::string>> env = {}, bool new_installation = false);
  ~LiveServer();
  int port() const { return process_->port(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  ServerProcess& process() { return *process_; }
  std::shared_ptr<db::Pool> pool();
  // Ends the program and starts it again on the same data directory, as a restart of the
  // machine's program would; the port and the shared pool are new afterwards.
  void restart();
  // The same with other settings of the program's environment, kept for the restarts after it.
  void restart(std::vector<std::pair<std::string, std::string>> env);
  // A pool of its own with other settings (size, wait), on the same database.
  std::shared_ptr<db::Pool> open_pool(std::size_t max_connections, std::chrono::seconds acquire_timeout);

 private:
  TempDir tmp_;
  std::filesystem::path data_dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<ServerProcess> process_;
  std::shared_ptr<db::Pool> pool_;
};

// One LiveServer for a whole test program, started before its first case and ended after its
// last (a GoogleTest global environment), for programs that need only the real program's
// database: share_live_server() registers it (once, at namespace scope; it gives true for a
// constant to hold) and shared_live_server() hands it to the cases.
bool share_live_server();
LiveServer& shared_live_server();

// Base64url without padding, as tokens carry their parts.
std::string base64url_decode(std::string_view text);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// Every file and folder below `folder`, as paths relative to it; none when it is missing.
std::set<std::string> names_below(const std::filesystem::path& folder);
// The mode bits (0777) of a file.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace korvani::test
