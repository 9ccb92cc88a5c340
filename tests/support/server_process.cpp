#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <pqxx/pqxx>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/db/embedded_server.h"
#include "server/db/pool.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvani::test {

std::string base64url_decode(std::string_view text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto v = alphabet.find(c);
    if (v == std::string_view::npos) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> names_below(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), folder).string());
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/korvani-test-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Data directories may sit one level down (tests use folders that do not exist yet). All of it
  // is deleted next, so no database server here needs its shutdown checkpoint.
  stop_cluster(path_, ClusterStop::discard);
  std::error_code e1;
  for (auto it = fs::directory_iterator(path_, e1); !e1 && it != fs::directory_iterator(); it.increment(e1)) {
    if (it->is_directory()) stop_cluster(it->path(), ClusterStop::discard);
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void stop_cluster(const fs::path& data_dir, ClusterStop how) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.rfind("pgdata", 0) != 0) continue;
    auto cluster = it->path();
    std::ifstream in(cluster / "postmaster.pid");
    std::string first;
    if (!std::getline(in, first)) continue;
    auto pid = db::parse_pid(first);
    if (!pid || !db::is_cluster_server(static_cast<pid_t>(*pid), cluster)) continue;
    ::kill(static_cast<pid_t>(*pid), how == ClusterStop::clean ? SIGINT : SIGQUIT);
    // A shutdown checkpoint on a busy machine can take a while; a SIGKILL in the middle of it
    // would leave the checkpointer writing on after its postmaster is gone. (After SIGQUIT the
    // postmaster itself waits for its processes to end.)
    for (int i = 0; i < 1200 && db::is_cluster_server(static_cast<pid_t>(*pid), cluster); ++i)
      std::this_thread::sleep_for(50ms);
    if (db::is_cluster_server(static_cast<pid_t>(*pid), cluster)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

std::optional<std::string> HttpResult::header(const std::string& name) const {
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(lower);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// How long a call waits for its answer unless it says otherwise. A restore of the tests' small
// archives makes and starts a database server of its own: a few seconds on a quiet machine,
// and up to a minute on two cores that a second suite shares; three times that and more, so
// that only a server that never answers runs it out.
constexpr int kAnswerWithinSeconds = 300;

HttpResult http_call(int port, HttpCall call) { return http_call(port, std::move(call), kAnswerWithinSeconds); }

// Bodies above this size are handed to httplib piece by piece (see http_call).
constexpr std::size_t kStreamedBodyBytes = 1 << 20;

HttpResult http_call(int port, HttpCall call, int read_timeout_seconds) {
  // httplib sends from its own library, which passes no MSG_NOSIGNAL: a server that closes the
  // connection while a body is still going out (a refusal, or the cut of a sender that a loaded
  // machine made slow) raised SIGPIPE, which ended the whole test program and lost every case
  // after it. Ignored, that send fails and the call answers -1 like any other lost call.
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(read_timeout_seconds, 0);
  // httplib gives up a write that makes no progress for 5 s: a loaded machine's server can take
  // that long to read on while it stores a large upload, and the request would fail unanswered.
  client.set_write_timeout(read_timeout_seconds, 0);
  client.set_keep_alive(false);
  if (!call.source.empty()) client.set_interface(call.source);  // an address is taken as given
  httplib::Headers headers;
  std::string content_type;
  for (const auto& [k, v] : call.headers) {
    if (::strcasecmp(k.c_str(), "Content-Type") == 0) {
      content_type = v;
    } else {
      headers.emplace(k, v);
    }
  }
  httplib::Request req;
  req.method = call.method;
  req.path = call.path;
  req.headers = headers;
  if (!content_type.empty()) req.set_header("Content-Type", content_type);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT")
    req.set_header("Content-Length", std::to_string(call.body.size()));
  // A large body goes out from a provider: given whole, httplib copies it into a buffer of its
  // own after connecting and before sending the head, and on a loaded machine copying an upload
  // of 200 MB took longer than the server waits for a head.
  std::shared_ptr<const std::string> streamed;
  if (call.body.size() > kStreamedBodyBytes) {
    streamed = std::make_shared<const std::string>(std::move(call.body));
    req.content_length_ = streamed->size();
    req.content_provider_ = [streamed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      return sink.write(streamed->data() + offset, std::min(length, streamed->size() - offset));
    };
  } else {
    req.body = std::move(call.body);
  }
  // The form of send that takes the request as it is: the other one copies it, body and all.
  httplib::Response res;
  auto error = httplib::Error::Success;
  HttpResult out;
  if (!client.send(req, res, error)) {
    out.status = -1;
    out.body = httplib::to_string(error);
    return out;
  }
  out.status = res.status;
  out.body = std::move(res.body);
  for (const auto& [k, v] : res.headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace(lower, v);
  }
  return out;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds wait) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Claims `port` for this process until it ends: an advisory lock on the port's own file, which
// every test process of the machine takes before it uses a port it picked, the test scripts too
// (tests/support/free_port.sh). A program is told its port seconds before it binds it, after
// its database is up; without the claim, another test running beside it could pick the same
// port meanwhile, and one of the two programs would fail to listen.
bool claim_port(int port) {
  static const fs::path dir = [] {
    fs::path d = "/tmp/korvani-test-ports";
    std::error_code ec;
    fs::create_directories(d, ec);
    fs::permissions(d, fs::perms::all | fs::perms::sticky_bit, ec);  // shared by every user's tests
    return d;
  }();
  static std::vector<int> held;  // the claims' files, open until the process ends (free_tcp_port's lock guards it)
  const auto path = dir / (std::to_string(port) + ".lock");
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // no shared folder to claim in: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  held.push_back(fd);
  return true;
}

}  // namespace

// Below the kernel's ephemeral range (32768 and up), and below 20000-32767, where every
// program that a test starts picks its database port: the port chosen here is bound only once
// the program's database is up, and another test's database could take it meanwhile. The test
// scripts pick from the same range (tests/support/free_port.sh), and a port is claimed before
// it is given out (claim_port), so that tests running side by side never share one.
int free_tcp_port() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, 19999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    if (!claim_port(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return db::pick_free_port();
}

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {
  port_ = options_.port ? options_.port : free_tcp_port();
  char pattern[] = "/tmp/korvani-log-XXXXXX";
  int log_fd = ::mkstemp(pattern);
  if (log_fd < 0) throw std::runtime_error("mkstemp failed");
  log_path_ = pattern;
  const char* bin = std::getenv("KORVANI_SERVER_BIN");
  if (!bin) bin = KORVANI_DEFAULT_SERVER_BIN;
  std::vector<std::string> env_strings = {"KORVANI_DATA_DIR=" + options_.data_dir.string(), "NO_COLOR=1"};
  for (const auto& [k, v] : options_.env) env_strings.push_back(k + "=" + v);
  std::string listen = "127.0.0.1:" + std::to_string(port_);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // the server starts as it does outside the tests
    for (const auto& e : env_strings) ::putenv(const_cast<char*>(e.c_str()));
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::close_range(3, ~0U, 0);
    ::execl(bin, bin, "--listen", listen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(log_fd);
}

ServerProcess::~ServerProcess() {
  if (running()) {
    ::kill(pid_, SIGTERM);
    wait_exit(30s);
  }
  // A second connection taken by a thread that held one is a fault even where a catch-all
  // reader swallowed the pool's refusal and the request answered as if nothing happened: the
  // program's log tells, and the test program fails with the lines.
  {
    const std::string text = log();
    std::string lines;
    for (std::size_t at = text.find(db::kSecondAcquisitionText); at != std::string::npos;
         at = text.find(db::kSecondAcquisitionText, at + 1)) {
      const auto begin = text.rfind('\n', at);
      const auto end = text.find('\n', at);
      lines += text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1) + "\n";
      if (end == std::string::npos) break;
      at = end;
    }
    if (!lines.empty()) ADD_FAILURE() << "the program took a second pool connection on a thread that held one:\n" << lines;
  }
  std::error_code ec;
  fs::remove(log_path_, ec);
}

bool ServerProcess::running() const {
  if (exit_status_) return false;
  int status = 0;
  auto r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

bool ServerProcess::wait_ready(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find("boot 100%") != std::string::npos) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int ServerProcess::wait_exit(std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  if (running()) {
    ::kill(pid_, SIGKILL);
    while (running()) std::this_thread::sleep_for(10ms);
  }
  return exit_status_.value_or(-1);
}

void ServerProcess::kill_hard() {
  ::kill(pid_, SIGKILL);
  while (running()) std::this_thread::sleep_for(10ms);
}

std::string ServerProcess::log() const { return read_file(log_path_); }

int ServerProcess::count_in_log(const std::string& text) const {
  auto all = log();
  int n = 0;
  for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size())) ++n;
  return n;
}

namespace {
// cp -a keeps the owners and modes that PostgreSQL insists on for its data folder.
void copy_cluster_folder(const fs::path& from, const fs::path& to) {
  const auto copy = "cp -a '" + from.string() + "' '" + to.string() + "'";
  if (std::system(copy.c_str()) != 0) throw std::runtime_error("could not copy the test cluster: " + copy);
}
}  // namespace

bool copy_test_cluster(const fs::path& data_dir) {
  const char* made = std::getenv("KORVANI_TEST_CLUSTER");
  if (!made || !*made || !fs::exists(fs::path(made) / "pgdata" / "PG_VERSION")) return false;
  copy_cluster_folder(made, data_dir);
  return true;
}

void copy_made_cluster(const fs::path& data_dir) {
  if (copy_test_cluster(data_dir)) return;
  static TempDir origin;
  static bool made = false;
  const auto source = origin.path() / "data";
  if (!made) {
    {
      ServerProcess first({source, 0, {}});
      if (!first.wait_ready()) throw std::runtime_error("the server did not start:\n" + first.log());
    }
    stop_cluster(source);
    std::error_code ec;
    fs::remove_all(source / "backups", ec);
    fs::remove(source / "backup-config.json", ec);
    made = true;
  }
  copy_cluster_folder(source, data_dir);
}

LiveServer::LiveServer(std::vector<std::pair<std::string, std::string>> env, bool new_installation)
    : data_dir_(tmp_.path() / "data"), env_(std::move(env)) {
  // The same files a first start leaves, without initdb and the first migration run in every
  // test program, and without a dump of its own: the copy holds the day's automatic backup.
  // Run on its own, the program makes its own.
  if (copy_test_cluster(data_dir_) && new_installation) {
    fs::remove_all(data_dir_ / "backups");
    fs::remove(data_dir_ / "backup-config.json");
  }
  process_ = std::make_unique<ServerProcess>(ServerProcess::Options{data_dir_, 0, env_});
  if (!process_->wait_ready()) throw std::runtime_error("the server did not start:\n" + process_->log());
}

namespace {

LiveServer* program_server = nullptr;

class ProgramServer : public ::testing::Environment {
 public:
  void SetUp() override { program_server = new LiveServer(); }
  void TearDown() override {
    delete program_server;
    program_server = nullptr;
  }
};

}  // namespace

bool share_live_server() {
  ::testing::AddGlobalTestEnvironment(new ProgramServer);
  return true;
}

LiveServer& shared_live_server() {
  if (!program_server) throw std::logic_error("the program's server is used outside its cases (share_live_server())");
  return *program_server;
}

LiveServer::~LiveServer() {
  if (pool_) pool_->close();
  pool_.reset();
  process_.reset();
}

void LiveServer::restart() {
  if (pool_) pool_->close();
  pool_.reset();
  process_.reset();
  process_ = std::make_unique<ServerProcess>(ServerProcess::Options{data_dir_, 0, env_});
  if (!process_->wait_ready()) throw std::runtime_error("the server did not start again:\n" + process_->log());
}

void LiveServer::restart(std::vector<std::pair<std::string, std::string>> env) {
  env_ = std::move(env);
  restart();
}

std::shared_ptr<db::Pool> LiveServer::open_pool(std::size_t max_connections, std::chrono::seconds acquire_timeout) {
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  db::PoolOptions options;
  options.url = "postgresql://postgres:" + trim(read_file(data_dir_ / "pg_password")) + "@127.0.0.1:" +
                trim(read_file(data_dir_ / "pg_port")) + "/korvani";
  options.max_connections = max_connections;
  options.min_connections = 0;
  options.acquire_timeout = acquire_timeout;
  return db::Pool::open(options);
}

std::shared_ptr<db::Pool> LiveServer::pool() {
  if (!pool_) pool_ = open_pool(10, std::chrono::seconds(30));
  return pool_;
}

struct Sql::Impl {
  std::unique_ptr<pqxx::connection> conn;
};

Sql::Sql(const fs::path& data_dir, const std::string& database) : impl_(std::make_unique<Impl>()) {
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  auto port = trim(read_file(data_dir / "pg_port"));
  auto password = trim(read_file(data_dir / "pg_password"));
  impl_->conn = std::make_unique<pqxx::connection>("host=127.0.0.1 port=" + port + " user=postgres password=" +
                                                   password + " dbname=" + database);
}

Sql::~Sql() = default;

std::vector<std::vector<std::optional<std::string>>> Sql::rows(const std::string& sql,
                                                               const std::vector<std::string>& params) {
  pqxx::nontransaction tx(*impl_->conn);
  auto result = params.empty() ? tx.exec(sql) : tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto& row : result) {
    std::vector<std::optional<std::string>> cells;
    for (const auto& field : row) {
      if (field.is_null()) {
        cells.emplace_back(std::nullopt);
      } else {
        cells.emplace_back(field.c_str());
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

std::optional<std::string> Sql::scalar(const std::string& sql, const std::vector<std::string>& params) {
  auto r = rows(sql, params);
  if (r.empty() || r[0].empty()) return std::nullopt;
  return r[0][0];
}

void Sql::exec(const std::string& sql, const std::vector<std::string>& params) { rows(sql, params); }

}  // namespace korvani::test
