/*
 * Handles the account routes: it reports whether setup is needed, creates the first owner, signs
 * users in, exchanges refresh tokens, ends sessions and describes the current user. Registration,
 * login and refresh each end in issue_session, while refresh and logout look sessions up by the
 * digest of the refresh token. Login reports its failures to the throttle and asks it before
 * touching the database. Logout and the current-user route authenticate the request first; the
 * others work without that step. Refusals are mostly thrown as AppError, but a locked login is
 * returned as a response because it carries extra fields.
 */
#include "server/handlers/auth.h"

#include "server/access/authenticate.h"
#include "server/access/login_throttle.h"
#include "server/access/passwords.h"
#include "server/access/sessions.h"
#include "server/app_state.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/logging.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

// Named one by one: a using-directive would reach the files built with this one in a unity batch.
using access::auth_response_json;
using access::authenticate_request;
using access::Claims;
using access::clear_login_failures;
using access::lockout_address;
using access::login_side;
using access::decode_claims;
using access::hash_password;
using access::hash_refresh_token;
using access::issue_session;
using access::login_lock_remaining;
using access::read_user_info;
using access::record_login_failure;
using access::user_json;
using access::UserInfo;
using access::validate_password_length;
using access::verify_password;

// $1 must already be lower-cased, since it is compared with LOWER() of both columns. If one
// account's username equals another's email, the username match sorts first and wins. The
// comparison is NULL for an account without a username, and NULLS LAST keeps such a row behind a
// real match. login reads the columns by position.
constexpr std::string_view kLookupUser =
    "SELECT id, username, email, password_hash, full_name, role, is_active, created_at,\n"
    "must_change_password\n"
    "FROM local_users\n"
    "WHERE LOWER(username) = $1 OR LOWER(email) = $1\n"
    "ORDER BY (LOWER(username) = $1) DESC NULLS LAST\n"
    "LIMIT 1";
constexpr std::string_view kInsertOwner =
    "INSERT INTO local_users (id, username, email, password_hash, full_name, role, is_active, created_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, TRUE, $7)";
constexpr std::string_view kUserById =
    "SELECT id, username, email, full_name, role, is_active, created_at FROM local_users WHERE id = $1";
// The first seven columns match kUserById, so read_user_info can read both results;
// must_change_password comes last, as column 7.
constexpr std::string_view kMeById =
    "SELECT id, username, email, full_name, role, is_active, created_at, must_change_password FROM local_users "
    "WHERE id = $1";

// First-owner setup runs one at a time, so exactly one owner is ever created.
constexpr std::int64_t kSetupLock = 7432001;

// login verifies against this outside a try block, so it has to stay a hash that verify_password
// can read. An exception there would give unknown names an answer of their own and skip the
// recorded failure.
constexpr std::string_view kNoSuchUserHash =
    "$argon2id$v=19$m=19456,t=2,p=1$pGGLGbUpwBQVu+vqu+8hKg$1QpWUSDWcAvOfOapcNQbejCOIL6kXeYWrvS8RZ2W9uc";
// Shared by the unknown name and the wrong password, so the two answers read the same.
constexpr std::string_view kWrongCredentials = "Sai tên đăng nhập hoặc mật khẩu";
constexpr std::string_view kRevoked = "Phiên đăng nhập đã bị thu hồi hoặc hết hạn, vui lòng đăng nhập lại";

http::Response json_ok(std::string body) { return http::Response::json(200, std::move(body)); }

// A hint for the client only: it applies the same test as register_owner, which repeats it under
// the lock and decides there.
http::Response auth_status(const http::Request&, const AppState& app) {
  auto count = app.pool->query("SELECT COUNT(*) FROM local_users")[0].i64(0);
  return json_ok(count == 0 ? R"({"needs_setup":true})" : R"({"needs_setup":false})");
}

// Only ASCII passes, so the byte count is also the character count. "@" is refused, which keeps a
// username registered here from looking like an email address.
bool valid_username(std::string_view key) {
  if (key.size() < 3) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

http::Response register_owner(const http::Request& req, const AppState& app) {
  auto body = json::read_body<api::RegisterRequest>(req);
  auto key = to_lower_unicode(trimmed(body.username));
  auto full_name = trimmed(body.full_name);
  if (key.empty() || full_name.empty()) throw AppError::bad_request("Vui lòng nhập tên đăng nhập và họ tên");
  validate_password_length(body.password);
  if (!valid_username(key))
    throw AppError::bad_request("Username chỉ chứa chữ, số, dấu gạch dưới, dấu chấm (≥3 ký tự)");
  std::optional<std::string> email;
  if (body.email) {
    auto e = to_lower_unicode(trimmed(*body.email));
    // A blank email is stored as NULL, not as empty text.
    if (!e.empty()) email = e;
  }
  // Hashing is slow by design, so it is done before the transaction begins and the setup lock is
  // not held meanwhile.
  auto hash = hash_password(body.password);

  auto tx = app.pool->begin();
  // The lock has to come before the count. A second registration waits here until the first
  // transaction ends, then counts one user and is refused. PostgreSQL releases the lock at commit
  // or rollback.
  tx.exec("SELECT pg_advisory_xact_lock($1)", {kSetupLock});
  if (tx.exec("SELECT COUNT(*) FROM local_users")[0].i64(0) > 0)
    throw AppError::forbidden("Hệ thống đã khởi tạo. Liên hệ quản trị viên để được cấp tài khoản.");
  auto now = unix_now();
  UserInfo user{new_ulid(), key, email, full_name, "owner", true, now};
  tx.exec(kInsertOwner, {user.id, key, email, hash, full_name, "owner", now});
  // Issued through the same transaction as the insert, so a failure here leaves no owner behind
  // and setup can be tried again.
  auto tokens = issue_session(tx, app.auth->secret(), user, now);
  tx.commit();
  return json_ok(auth_response_json(tokens, user));
}

http::Response locked_answer(std::int64_t remaining) {
  // Rounds up to whole minutes and shows at least one: 60 seconds give 1, 61 give 2, and 0 gives
  // 1. The client gets the exact seconds in retry_after.
  auto minutes = std::max<std::int64_t>(1, (remaining + 59) / 60);
  auto text = "Đăng nhập sai quá nhiều lần. Tài khoản tạm khoá đăng nhập trong " + std::to_string(minutes) +
              " phút, vui lòng thử lại sau.";
  auto v = json::Value::object({{"code", "LOGIN_LOCKED"}, {"error", text}, {"message", text},
                                {"retry_after", remaining}});
  return http::Response::json(429, json::write(v));
}

http::Response login(const http::Request& req, const AppState& app) {
  auto body = json::read_body<api::LoginRequest>(req);
  // Trimmed and lower-cased to suit the lookup, and also so that " An" and "an" share one failure
  // count.
  auto login_name = to_lower_unicode(trimmed(body.username));
  auto address = lockout_address(req);
  const auto side = login_side(req);
  auto now = unix_now();
  // Asked before the user lookup, so a locked attempt costs neither a query nor a hash
  // verification, and the answer does not depend on whether the name exists.
  if (auto remaining = login_lock_remaining(login_name, address, side, now)) return locked_answer(*remaining);

  auto found = app.pool->query(kLookupUser, {login_name});
  if (found.empty()) {
    // The same work as for a wrong password, so the answer's timing does not tell which names
    // exist: one verification against a fixed hash of the same cost.
    verify_password(body.password, kNoSuchUserHash);
    record_login_failure(login_name, address, side, now);
    throw AppError::unauthorized(std::string(kWrongCredentials));
  }
  auto row = found[0];
  bool matches = false;
  try {
    matches = verify_password(body.password, row.view(3));
  } catch (const Error& e) {
    // An account whose stored hash is unreadable must look like any failed login: the
    // answer may not tell that the name exists.
    log::warn(log::kServer, "Stored password hash of user " + row.str(0) + " cannot be read: " + e.message());
  }
  // Reached for a wrong password and for an unreadable hash alike, because matches stays false
  // when the verification throws.
  if (!matches) {
    record_login_failure(login_name, address, side, now);
    throw AppError::unauthorized(std::string(kWrongCredentials));
  }
  // The right password clears the failures even for a disabled account. That account is refused
  // only after this point, so someone guessing passwords does not learn that it is disabled.
  clear_login_failures(login_name, address, side);
  if (!row.boolean(6)) throw AppError::unauthorized("Tài khoản đã bị vô hiệu hoá");

  UserInfo user;
  user.id = row.str(0);
  // The username may be NULL, for an account that signs in by email.
  user.username = row.opt_str(1).value_or("");
  user.email = row.opt_str(2);
  user.full_name = row.str(4);
  user.role = row.str(5);
  user.is_active = row.boolean(6);
  user.created_at = row.i64(7);
  auto tokens = issue_session(*app.pool, app.auth->secret(), user, unix_now());
  bool must_change = row.opt_bool(8).value_or(false);

  auto answer = json::Value::object({{"access_token", tokens.access_token},
                                     {"refresh_token", tokens.refresh_token},
                                     {"user", user_json(user, must_change)}});
  return json_ok(json::write(answer));
}

http::Response refresh_tokens(const http::Request& req, const AppState& app) {
  auto body = json::read_body<api::RefreshRequest>(req);
  Claims claims;
  // Any decoding failure becomes one and the same 401 answer, whatever was wrong with the token.
  try {
    claims = decode_claims(app.auth->secret(), body.refresh_token);
  } catch (const Error&) {
    throw AppError::unauthorized("Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại");
  }
  // Decoding does not settle the kind of token, so one that decodes but was not issued for
  // refreshing is turned away here.
  if (claims.token_type != "refresh")
    throw AppError::unauthorized("Phiên đăng nhập đã hết hạn, vui lòng đăng nhập lại");
  auto digest = hash_refresh_token(body.refresh_token);
  auto now = unix_now();
  // The session table holds digests, so the token is looked up by its hash. A session whose expiry
  // equals now is already over.
  auto live = app.pool->query("SELECT COUNT(*) FROM local_sessions WHERE refresh_token_hash = $1 AND expires_at > $2",
                              {digest, now});
  if (live[0].i64(0) == 0) throw AppError::unauthorized(std::string(kRevoked));
  // The account is read again instead of being rebuilt from the claims, so a new role reaches the
  // next token and a disabled account stops here. These checks precede the delete, so a refusal
  // does not use up the session.
  auto found = app.pool->query(kUserById, {claims.sub});
  if (found.empty()) throw AppError::unauthorized("Không tìm thấy tài khoản");
  auto user = read_user_info(found[0]);
  if (!user.is_active) throw AppError::unauthorized("Tài khoản đã bị vô hiệu hoá");
  // The delete decides between two uses of one token: only the one that removes the row goes on.
  auto removed = app.pool->query("DELETE FROM local_sessions WHERE refresh_token_hash = $1", {digest});
  if (removed.affected_rows() == 0) throw AppError::unauthorized(std::string(kRevoked));
  auto tokens = issue_session(*app.pool, app.auth->secret(), user, now);
  return json_ok(auth_response_json(tokens, user));
}

http::Response logout(const http::Request& req, const AppState& app) {
  auto caller = authenticate_request(req, app);
  auto body = json::read_optional_body<api::RefreshRequest>(req);
  if (body) {
    // The user id in the condition confines the delete to the caller's own sessions. The number of
    // removed rows is not checked, so logging out of a session that is already gone succeeds too.
    app.pool->query("DELETE FROM local_sessions WHERE user_id = $1 AND refresh_token_hash = $2",
                    {caller.sub, hash_refresh_token(body->refresh_token)});
  } else {
    // Without a body there is no token to single out one session, so the end covers the caller's
    // sessions as a whole.
    access::end_sessions(*app.pool, caller.sub);
  }
  return json_ok(R"({"message":"Đã đăng xuất"})");
}

http::Response current_user(const http::Request& req, const AppState& app) {
  auto caller = authenticate_request(req, app);
  auto found = app.pool->query(kMeById, {caller.sub});
  if (found.empty()) throw AppError::not_found("Không tìm thấy tài khoản");
  auto user = read_user_info(found[0]);
  return json_ok(json::write(user_json(user, found[0].opt_bool(7).value_or(false))));
}

}  // namespace

std::vector<Route> auth_routes() {
  return {
      // The routes that take no token hold no more of a sender's body than any sender may send.
      {"GET", "/api/auth/status", auth_status, kUnjudgedBodyLimit},
      {"POST", "/api/auth/register", register_owner, kUnjudgedBodyLimit},
      {"POST", "/api/auth/login", login, kUnjudgedBodyLimit},
      {"POST", "/api/auth/refresh", refresh_tokens, kUnjudgedBodyLimit},
      {"POST", "/api/auth/logout", logout, kSmallBodyLimit},
      {"GET", "/api/auth/me", current_user},
  };
}

}  // namespace korvani::handlers
