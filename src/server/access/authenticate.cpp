/*
 * Settles who sends a request and which address it counts under. authenticate_request reuses the
 * check carried in the request or has check_caller make one, which verifies the token before it
 * reads the account. client_origin decides between relayed and direct, and client_address and
 * lockout_address only reshape its answer. Nothing is kept here between requests.
 */
#include "server/access/authenticate.h"

#include "server/app_state.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/relay_mark.h"
#include "server/text.h"
#include "server/visitor_address.h"

namespace korvani::access {
namespace {

// An empty value passes here; the length test in bearer_token turns it away.
bool visible_ascii(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> bearer_token(const http::Request& req) {
  auto header = req.header("Authorization");
  // The match is exact, case and single space included: "Bearer abc" yields "abc", "bearer abc"
  // yields nothing.
  if (!header || !visible_ascii(*header) || header->size() < 7 || header->substr(0, 7) != "Bearer ")
    return std::nullopt;
  return header->substr(7);
}

std::shared_ptr<const VerifiedCaller> check_caller(std::string_view token, const AppState& app) {
  auto caller = std::make_shared<VerifiedCaller>();
  // Only the token check sits inside the try, so a database failure reaches the caller as an error
  // and is not mistaken for a bad token.
  try {
    caller->claims = verify_access_token(app.auth->secret(), token);
  } catch (const Error&) {
    return nullptr;
  }
  caller->token = std::string(token);
  // Asked on every signed-in request: parsed and planned once per database connection.
  auto found = app.pool->query_prepared(
      "SELECT role, is_active, COALESCE(must_change_password, FALSE) FROM local_users WHERE id = $1",
      {caller->claims.sub});
  // Without a row the result is still non-null, with account_found false, so a vanished account
  // differs from a token that failed.
  if (!found.empty()) {
    const auto row = found[0];
    caller->account_found = true;
    caller->role = row.str(0);
    caller->active = row.boolean(1);
    caller->must_change_password = row.boolean(2);
  }
  return caller;
}

AuthUser authenticate_request(const http::Request& req, const AppState& app) {
  auto token = bearer_token(req);
  if (!token) throw AppError::unauthorized("Chưa đăng nhập hoặc thiếu mã đăng nhập");
  auto caller = req.verified_caller;
  // A check made for another token is not reused, since its claims would belong to someone else.
  if (!caller || caller->token != *token) caller = check_caller(*token, app);
  if (!caller) throw AppError::unauthorized("Phiên đăng nhập không hợp lệ hoặc đã hết hạn");
  if (!caller->account_found || !caller->active) throw AppError::unauthorized("Tài khoản đã bị vô hiệu hoá");
  return caller->claims;
}

void require_signed_in_sender(const http::Request& req, const AppState& app) { authenticate_request(req, app); }

namespace {

// The value of the last line of a header, which continues the lines before it.
std::optional<std::string_view> last_line_of(const http::Request& req, std::string_view name) {
  std::optional<std::string_view> last;
  // No early exit: each later match overwrites the one before it.
  for (const auto& [n, value] : req.headers)
    if (http::iequals(n, name)) last = value;
  return last;
}

}  // namespace

std::optional<ClientOrigin> client_origin(const http::Request& req) {
  const auto mark = req.header(kRelayMarkHeader);
  // The mark is tested before the forwarding headers are read, so an unmarked request cannot
  // choose its address through them.
  if (mark && is_relay_mark(*mark)) {
    if (auto address = relayed_visitor_address(req.header("cf-connecting-ip"), last_line_of(req, "x-forwarded-for")))
      return ClientOrigin{std::move(*address), true};
    if (!req.peer_ip.empty()) return ClientOrigin{req.peer_ip, true};
    return std::nullopt;
  }
  if (req.peer_ip.empty()) return std::nullopt;
  return ClientOrigin{req.peer_ip, false};
}

std::optional<std::string> client_address(const http::Request& req) {
  auto origin = client_origin(req);
  if (!origin) return std::nullopt;
  return std::move(origin->address);
}

std::string lockout_address(const http::Request& req) {
  auto origin = client_origin(req);
  if (!origin) return "direct";
  return origin->relayed ? "relay:" + origin->address : std::move(origin->address);
}

}  // namespace korvani::access
