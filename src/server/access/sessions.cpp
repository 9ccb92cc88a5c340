/*
 * Builds the sign-in answer and keeps the local_sessions rows behind refresh tokens. issue_session
 * signs a token pair and records the refresh token's digest, auth_response_json puts the pair and
 * the user into one answer, and end_sessions deletes the user's rows.
 */
#include "server/access/sessions.h"

#include "server/db/pool.h"
#include "server/ids.h"

namespace korvani::access {
namespace {

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  UserInfo user;
  static constexpr auto fields = json::fields("AuthResponse", json::out("access_token", &AuthResponse::access_token),
                                              json::out("refresh_token", &AuthResponse::refresh_token),
                                              json::out("user", &AuthResponse::user));
};

}  // namespace

// Reads by position, so a query must select the columns in the header's order, starting at first.
// A NULL username becomes "", while a NULL email stays empty.
UserInfo read_user_info(const db::Row& row, int first) {
  UserInfo u;
  u.id = row.str(first);
  u.username = row.opt_str(first + 1).value_or("");
  u.email = row.opt_str(first + 2);
  u.full_name = row.str(first + 3);
  u.role = row.str(first + 4);
  u.is_active = row.boolean(first + 5);
  u.created_at = row.i64(first + 6);
  return u;
}

json::Value user_json(const UserInfo& user, bool must_change_password) {
  auto v = json::to_value(user);
  v.set("must_change_password", must_change_password);
  return v;
}

std::string auth_response_json(const TokenPair& tokens, const UserInfo& user) {
  return json::write(AuthResponse{tokens.access_token, tokens.refresh_token, user});
}

void end_sessions(db::Executor& db, std::string_view user_id) {
  db.run("DELETE FROM local_sessions WHERE user_id = $1", {user_id});
}

TokenPair issue_session(db::Executor& db, Secret secret, const UserInfo& user, std::int64_t now) {
  // The email claim is a plain string, so a user without an email carries the username there.
  const std::string& email_claim = user.email ? *user.email : user.username;
  TokenPair pair;
  pair.access_token = create_access_token(secret, user.id, email_claim, user.role);
  pair.refresh_token = create_refresh_token(secret, user.id, email_claim, user.role);
  // The row holds only the digest, so the returned pair is the one place to get the refresh
  // token's text. With now = 1,000,000 the row expires at 3,592,000; the token's own exp comes
  // from unix_now(), so now should be the current Unix time in seconds.
  db.run(
      "INSERT INTO local_sessions (id, user_id, refresh_token_hash, expires_at, created_at)\n"
      "VALUES ($1, $2, $3, $4, $5)",
      {new_ulid(), user.id, hash_refresh_token(pair.refresh_token), now + kRefreshTokenSeconds, now});
  return pair;
}

}  // namespace korvani::access
