// Token pairs with their session rows, and the signed-in user as answers show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/access/tokens.h"
#include "server/json/json.h"

namespace korvani::db {
class Executor;
class Row;
}  // namespace korvani::db

namespace korvani::access {

struct UserInfo {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::string full_name;
  std::string role;
  bool is_active = false;
  std::int64_t created_at = 0;
  static constexpr auto fields = json::fields(
      "UserInfo", json::out("id", &UserInfo::id), json::out("username", &UserInfo::username),
      json::out("email", &UserInfo::email), json::out("full_name", &UserInfo::full_name),
      json::out("role", &UserInfo::role), json::out("is_active", &UserInfo::is_active),
      json::out("created_at", &UserInfo::created_at));
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// The seven columns id, username, email, full_name, role, is_active, created_at from `first`.
UserInfo read_user_info(const db::Row& row, int first = 0);
// The user with "must_change_password" added; keys in byte order.
json::Value user_json(const UserInfo& user, bool must_change_password);
// {"access_token", "refresh_token", "user"} in that order, the user's keys in declaration order.
std::string auth_response_json(const TokenPair& tokens, const UserInfo& user);

// Removes every session row of the user: its refresh tokens are refused from then on.
void end_sessions(db::Executor& db, std::string_view user_id);

// Makes a token pair and stores the refresh token's digest as a session row.
TokenPair issue_session(db::Executor& db, Secret secret, const UserInfo& user, std::int64_t now);

}  // namespace korvani::access
