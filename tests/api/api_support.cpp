#include "api/api_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <ctime>
#include <filesystem>

#include "server/access/passwords.h"
#include "server/access/tokens.h"
#include "server/db/pool.h"
#include "server/http_server.h"
#include "server/ids.h"
#include "server/json_text.h"
#include "server/time.h"

namespace korvani::test {
namespace {

LiveServer* server = nullptr;
std::vector<std::pair<std::string, std::string>> server_env;
std::function<void()> server_before_start;
bool server_new_installation = false;

class LiveEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (server_before_start) server_before_start();
    if (!server) server = new LiveServer(server_env, server_new_installation);
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};

struct Registration {
  std::string file;
  std::vector<std::pair<std::string, std::string>> env;
  std::function<void()> before_start;
};

// Filled while the program's constants are made, before main(): a function's static, so that
// it exists whichever file's constant comes first.
std::vector<Registration>& registrations() {
  static std::vector<Registration> all;
  return all;
}

// The stored hash of a seeded user's password. Argon2 at the product's own cost takes tens of
// milliseconds a hash, and a file seeds many users with the same few passwords: each password
// is hashed once per program and its users share that hash. It stays a real hash made by the
// product's own function, so every sign-in verifies it as it would in production; only two
// users with one password share a salt, which no test tells apart.
std::string seeded_hash(const std::string& password) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> hashes;
  {
    std::lock_guard lock(mutex);
    if (auto found = hashes.find(password); found != hashes.end()) return found->second;
  }
  // Hashed outside the lock, so that threads seeding other passwords do not queue behind it;
  // two threads that race on one password keep the first hash.
  auto hash = access::hash_password(password);
  std::lock_guard lock(mutex);
  return hashes.try_emplace(password, std::move(hash)).first->second;
}

std::vector<std::string>& new_installations() {
  static std::vector<std::string> all;
  return all;
}

}  // namespace

LiveServer& live() {
  if (!server) server = new LiveServer(server_env, server_new_installation);
  return *server;
}

db::Pool& pool() { return *live().pool(); }

const std::string& token() {
  // An access token lives a quarter of an hour, and a program of cases can run longer on a
  // loaded machine (one restore shard took 19 minutes): once half of that has passed, the owner
  // signs in again. Each token handed out stays valid in memory, as a caller may still hold it.
  static std::mutex mutex;
  static std::deque<std::string> handed;
  static auto issued = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  auto& o = owner();
  if (handed.empty()) handed.push_back(o.access_token);
  if (std::chrono::steady_clock::now() - issued > std::chrono::seconds(access::kAccessTokenSeconds / 2)) {
    o = sign_in(o);
    handed.push_back(o.access_token);
    issued = std::chrono::steady_clock::now();
  }
  return handed.back();
}

void use_live_server(std::vector<std::pair<std::string, std::string>> env) {
  server_env = std::move(env);
  ::testing::AddGlobalTestEnvironment(new LiveEnvironment);
}

bool register_live_server(std::string_view file, std::vector<std::pair<std::string, std::string>> env,
                          std::function<void()> before_start) {
  registrations().push_back({std::string(file), std::move(env), std::move(before_start)});
  return true;
}

bool register_new_installation(std::string_view file) {
  new_installations().emplace_back(file);
  return true;
}

void use_live_server_of(const std::vector<std::string>& names) {
  const Registration* chosen = nullptr;
  for (const auto& r : registrations()) {
    bool selected = false;
    for (const auto& name : names) selected = selected || file_is(r.file, name);
    if (!selected) continue;
    const bool plain = r.env.empty() && !r.before_start;
    if (plain) continue;
    if (chosen && chosen->file != r.file) {
      throw std::invalid_argument(chosen->file + " and " + r.file +
                                  " both set the server's settings; run them as two tests");
    }
    if (chosen) throw std::invalid_argument(r.file + " states its server twice");
    chosen = &r;
  }
  server_new_installation = false;
  for (const auto& file : new_installations())
    for (const auto& name : names) server_new_installation = server_new_installation || file_is(file, name);
  server_env = chosen ? chosen->env : std::vector<std::pair<std::string, std::string>>{};
  server_before_start = chosen ? chosen->before_start : std::function<void()>{};
  ::testing::AddGlobalTestEnvironment(new LiveEnvironment);
}

json::Value parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << text.substr(0, 300);
    return {};
  }
}

std::string error_of(const HttpResult& r) {
  auto v = parse_json(r.body);
  auto e = v.find("error");
  return e && e->is_string() ? e->as_string() : "<" + r.body + ">";
}

HttpResult api(const std::string& method, const std::string& path, const std::string& body, const std::string& token,
               std::vector<std::pair<std::string, std::string>> headers, const std::string& source) {
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return http_call(live().port(), {method, path, body, std::move(headers), source});
}

TestUser create_user(const std::string& username, const std::string& role, const std::string& password,
                     bool must_change_password, std::optional<std::string> email) {
  TestUser u{new_ulid(), username, password, {}, {}};
  live().pool()->query(
      "INSERT INTO local_users (id, username, email, password_hash, full_name, role, is_active, created_at, "
      "must_change_password) VALUES ($1, $2, $3, $4, $5, $6, TRUE, $7, $8)",
      {u.id, username, email, seeded_hash(password), "Người dùng " + username, role, unix_now(),
       must_change_password});
  return u;
}

TestUser sign_in(TestUser user, const std::string& from_address) {
  auto res = api("POST", "/api/auth/login",
                 R"({"username":")" + user.username + R"(","password":")" + user.password + R"("})", "", {},
                 from_address);
  EXPECT_EQ(res.status, 200) << res.body;
  auto v = parse_json(res.body);
  if (auto t = v.find("access_token")) user.access_token = t->as_string();
  if (auto t = v.find("refresh_token")) user.refresh_token = t->as_string();
  return user;
}

TestUser& owner() {
  static TestUser o;
  static std::once_flag once;
  std::call_once(once, [] {
    auto count = live().pool()->query("SELECT COUNT(*) FROM local_users WHERE role = 'owner'")[0].i64(0);
    // Registration answers the new owner's token pair as a sign-in does: kept, in place of a
    // second sign-in (a password check at the product's full cost) for a pair already held.
    HttpResult registered;
    if (count == 0) {
      registered = api("POST", "/api/auth/register",
                       R"({"username":"chu.cua.hang","password":"matkhau1","full_name":"Chủ Cửa Hàng"})");
      // Registration is closed once any account exists: then the owner is made directly.
      if (registered.status != 200) create_user("chu.cua.hang", "owner");
    }
    o.username = "chu.cua.hang";
    o.password = "matkhau1";
    o.id = live().pool()->query("SELECT id FROM local_users WHERE username = 'chu.cua.hang'")[0].str(0);
    if (registered.status == 200) {
      auto v = parse_json(registered.body);
      if (auto t = v.find("access_token")) o.access_token = t->as_string();
      if (auto t = v.find("refresh_token")) o.refresh_token = t->as_string();
    }
    if (o.access_token.empty() || o.refresh_token.empty()) o = sign_in(o);
  });
  return o;
}

json::Value data_of(const HttpResult& r) {
  auto v = parse_json(r.body);
  auto d = v.find("data");
  return d ? *d : json::Value();
}

std::string str(const json::Value& v, std::string_view key) {
  auto f = v.find(key);
  return f && f->is_string() ? f->as_string() : "<missing " + std::string(key) + ">";
}

double num(const json::Value& v, std::string_view key) {
  auto f = v.find(key);
  return f && f->is_number() ? f->as_f64() : std::nan("");
}

std::map<std::string, std::string> table_data() {
  std::map<std::string, std::string> out;
  for (auto row : pool().query("SELECT relname::text FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                               "AND relkind = 'r' AND relname NOT IN ('local_sessions', 'audit_logs') ORDER BY 1")) {
    const auto table = row.str(0);
    const std::string where = table == "app_config" ? " WHERE key <> 'jwt_secret'" : "";
    out[table] = pool().query("SELECT COALESCE(string_agg(t::text, E'\\n' ORDER BY t::text), '') FROM public.\"" + table +
                              "\" t" + where)[0].str(0);
  }
  for (auto row : pool().query("SELECT relname::text FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                               "AND relkind = 'S' ORDER BY 1"))
    out["sequence " + row.str(0)] =
        pool().query("SELECT last_value::text || ' ' || is_called::text FROM public.\"" + row.str(0) + "\"")[0].str(0);
  return out;
}

std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [t, v] : a)
    if (!b.contains(t) || b.at(t) != v) out += t + " ";
  for (const auto& [t, v] : b)
    if (!a.contains(t)) out += t + " ";
  return out;
}

// The live server's resident peak in bytes since its last reset.
std::int64_t peak_rss() {
  std::ifstream status("/proc/" + std::to_string(live().process().pid()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
void reset_peak_rss() {
  std::ofstream clear("/proc/" + std::to_string(live().process().pid()) + "/clear_refs");
  clear << "5";
}

std::string take_manual_backup() {
  static std::time_t last_answered = 0;
  while (std::time(nullptr) <= last_answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto r = api("POST", "/api/tools/backup", "", token());
  last_answered = std::time(nullptr);
  EXPECT_EQ(r.status, 200) << r.body << live().process().log();
  return std::filesystem::path(str(data_of(r), "path")).filename().string();
}

HttpResult restore_by_name(const std::string& name) {
  return api("POST", "/api/tools/backups/restore", "{\"name\":" + json_quote(name) + "}", token());
}

// A restore starts a database server of its own and loads a whole dump into it: its answer is
// waited for twice as long as an ordinary call's (300 s).
constexpr int kRestoreAnswerSeconds = 600;

HttpResult restore_by_upload(std::string_view bytes, const std::string& access_token) {
  const std::string boundary = "----korvani-restore-boundary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup.zip\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body.append(bytes);
  body += "\r\n--" + boundary + "--\r\n";
  return http_call(live().port(), {"POST", "/api/tools/restore", std::move(body),
                                   {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                                    {"Authorization", "Bearer " + access_token}}},
                   kRestoreAnswerSeconds);
}

TestUser backup_only_user(const std::string& username) {
  pool().query("INSERT INTO roles (key, label, is_system, created_at) VALUES ('backup_only', 'Chỉ sao lưu', FALSE, 0) "
               "ON CONFLICT DO NOTHING");
  pool().query("DELETE FROM role_permissions WHERE role = 'backup_only'");
  pool().query("INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
               "VALUES ('backup_only', 'admin.backup', TRUE, FALSE, FALSE, FALSE, 0)");
  return sign_in(create_user(username, "backup_only"));
}

std::string answer_and_log_end(const HttpResult& r) {
  const auto log = live().process().log();
  constexpr std::size_t kEnd = 8192;
  return r.body + "\n--- the server's log, its end:\n" + (log.size() > kEnd ? log.substr(log.size() - kEnd) : log);
}

// The children of a process, by their program's name.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto pid_text = e.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(e.path() / "stat");
    } catch (...) {
      continue;
    }
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) out.push_back(std::stoi(pid_text));
  }
  return out;
}

void writes_side_by_side(int count, const std::function<void(int)>& call) {
  std::atomic<int> next{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < std::min<int>(count, static_cast<int>(kWriteWorkers)); ++w)
    writers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) call(i);
    });
}

}  // namespace korvani::test
