// Shared pieces of the API tests: one real server per test binary, users made directly in
// its database, and JSON answers read with the program's own reader.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/json/json.h"
#include "support/file_selection.h"
#include "support/server_process.h"

namespace korvani::test {

LiveServer& live();
// The live server's pool and the owner's access token, which most files' SQL and requests use.
db::Pool& pool();
const std::string& token();
// Registers `live()` as a global environment of the test binary; `env` goes to the program's
// environment (a setting that shortens a wait the binary's tests would sit out).
void use_live_server(std::vector<std::pair<std::string, std::string>> env = {});

// The files of tests/api are one program (korvani_api_tests), which CTest runs once per file:
// each file states the server it wants with KORVANI_LIVE_SERVER(...) at namespace scope, and
// only the settings of the file being run are applied (see api_main.cpp and use_live_server_of).
// Records a file's settings; `file` is its __FILE__. `env` goes to the program's environment, as
// use_live_server's; `before_start` runs once before the server starts (a relay it must find
// listening), and never when the file is not the one run. Gives true, for a constant to hold.
bool register_live_server(std::string_view file, std::vector<std::pair<std::string, std::string>> env = {},
                          std::function<void()> before_start = {});
// Records that the cases of `file` look at what the first start on an empty folder does with
// backups: their server starts without the day's automatic backup that the copied data folder
// holds (see LiveServer). Gives true, for a constant to hold.
bool register_new_installation(std::string_view file);
// Starts the server of these files (names as for file_is, support/file_selection.h) as the program's global environment,
// with the settings of the one that registered any; throws std::invalid_argument when two of
// them set some, since one server cannot have both.
void use_live_server_of(const std::vector<std::string>& names);

#define KORVANI_LIVE_SERVER_JOIN2(a, b) a##b
#define KORVANI_LIVE_SERVER_JOIN(a, b) KORVANI_LIVE_SERVER_JOIN2(a, b)
// KORVANI_LIVE_SERVER();  KORVANI_LIVE_SERVER({{"NAME", "value"}});  KORVANI_LIVE_SERVER({}, [] { ... });
// The constant's name is unique within a translation unit, which in a unity build holds several
// test files.
#define KORVANI_LIVE_SERVER(...)                                                           \
  [[maybe_unused]] const bool KORVANI_LIVE_SERVER_JOIN(korvani_live_server_, __COUNTER__) = \
      ::korvani::test::register_live_server(__FILE__ __VA_OPT__(, ) __VA_ARGS__)
// KORVANI_NEW_INSTALLATION();  beside KORVANI_LIVE_SERVER(...), for register_new_installation.
#define KORVANI_NEW_INSTALLATION()                                                              \
  [[maybe_unused]] const bool KORVANI_LIVE_SERVER_JOIN(korvani_new_installation_, __COUNTER__) = \
      ::korvani::test::register_new_installation(__FILE__)

json::Value parse_json(const std::string& text);
// The "error" text of an error body, or the whole body in angle brackets when there is none.
std::string error_of(const HttpResult& r);
// The "data" member of an answer, null when there is none.
json::Value data_of(const HttpResult& r);
// A text or number member of an object; a marker text or NaN when missing, so that a missing
// key fails the comparison instead of the test program.
std::string str(const json::Value& v, std::string_view key);
double num(const json::Value& v, std::string_view key);

// `source`: the loopback address the request comes from (see HttpCall), another client's.
HttpResult api(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& token = "", std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& source = "");

struct TestUser {
  std::string id;
  std::string username;
  std::string password;
  std::string access_token;
  std::string refresh_token;
};

// A user row with a real password hash (made once per password in this program: users who share
// a password share its hash); not signed in.
TestUser create_user(const std::string& username, const std::string& role, const std::string& password = "matkhau1",
                     bool must_change_password = false, std::optional<std::string> email = std::nullopt);
// Signs in through POST /api/auth/login and keeps the token pair; `from_address` as api's source.
TestUser sign_in(TestUser user, const std::string& from_address = "");
// The owner account, registered once per binary through POST /api/auth/register, with the token
// pair that registration answers (signed in only when it was made otherwise).
TestUser& owner();

// The data of every table of the program as one text each, and each sequence's state, without
// what a restore itself changes: the sessions (cleared), the audit rows (it writes its own) and
// the token secret (kept).
std::map<std::string, std::string> table_data();
// The names whose data differ between two such pictures, for a readable failure.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

// The live server's resident peak in bytes since the last reset_peak_rss().
std::int64_t peak_rss();
void reset_peak_rss();

// A manual backup through POST /api/tools/backup as the owner; gives its file name. Two in one
// second would share a name: each waits for a second later than the last one's answer.
std::string take_manual_backup();
// A restore as the owner: of a file of the backups folder by name, or of uploaded bytes (as the
// owner, or as the holder of `access_token`).
HttpResult restore_by_name(const std::string& name);
HttpResult restore_by_upload(std::string_view bytes, const std::string& access_token = token());
// A user whose role ("backup_only") may see and use the backups and nothing else, signed in.
TestUser backup_only_user(const std::string& username);
// An answer's body and the end of the live server's log, for the message of a check that the
// answer failed: a refusal under load tells its cause.
std::string answer_and_log_end(const HttpResult& r);

// `f` again until it no longer throws: the pool's first statements after its database server
// was lost meet the connections that server left, and a few fail.
template <class F>
auto when_serving(F&& f) {
  for (int i = 0;; ++i) {
    try {
      return f();
    } catch (...) {
      if (i > 600) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// `count` calls of `call(i)`, as many at once as the server runs writes at once (its write
// workers) and no more: each runs beside others, but none waits in the server's write queue,
// whose wait (30 s) a queue of writes on one row outlasted on two busy cores, where it answers
// 503 busy.
void writes_side_by_side(int count, const std::function<void(int)>& call);

// The children of a process, by their program's name (as /proc/<pid>/stat gives it).
std::vector<pid_t> children_named(pid_t parent, const std::string& name);

}  // namespace korvani::test
