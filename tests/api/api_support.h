// Shared pieces of the API tests: one real server per test binary, users made directly in
// its database, and JSON answers read with the program's own reader.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/json/json.h"
#include "support/server_process.h"

namespace korvani::test {

LiveServer& live();
// Registers `live()` as a global environment of the test binary; `env` goes to the program's
// environment (a setting that shortens a wait the binary's tests would sit out).
void use_live_server(std::vector<std::pair<std::string, std::string>> env = {});

json::Value parse_json(const std::string& text);
// The "error" text of an error body, or the whole body in angle brackets when there is none.
std::string error_of(const HttpResult& r);
// The "data" member of an answer, null when there is none.
json::Value data_of(const HttpResult& r);
// A text or number member of an object; a marker text or NaN when missing, so that a missing
// key fails the comparison instead of the test program.
std::string str(const json::Value& v, std::string_view key);
double num(const json::Value& v, std::string_view key);

HttpResult api(const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& token = "", std::vector<std::pair<std::string, std::string>> headers = {});

struct TestUser {
  std::string id;
  std::string username;
  std::string password;
  std::string access_token;
  std::string refresh_token;
};

// A user row with a real password hash; not signed in.
TestUser create_user(const std::string& username, const std::string& role, const std::string& password = "matkhau1",
                     bool must_change_password = false, std::optional<std::string> email = std::nullopt);
// Signs in through POST /api/auth/login and keeps the token pair.
TestUser sign_in(TestUser user, const std::string& from_address = "");
// The owner account, registered once per binary through POST /api/auth/register.
TestUser& owner();

}  // namespace korvani::test
