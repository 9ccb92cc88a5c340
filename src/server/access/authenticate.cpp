#include "server/access/authenticate.h"

#include "server/app_state.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/relay_mark.h"
#include "server/text.h"

namespace korvani::access {
namespace {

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
  if (!header || !visible_ascii(*header) || header->size() < 7 || header->substr(0, 7) != "Bearer ")
    return std::nullopt;
  return header->substr(7);
}

std::shared_ptr<const VerifiedCaller> check_caller(std::string_view token, const AppState& app) {
  auto caller = std::make_shared<VerifiedCaller>();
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
  if (!caller || caller->token != *token) caller = check_caller(*token, app);
  if (!caller) throw AppError::unauthorized("Phiên đăng nhập không hợp lệ hoặc đã hết hạn");
  if (!caller->account_found || !caller->active) throw AppError::unauthorized("Tài khoản đã bị vô hiệu hoá");
  return caller->claims;
}

namespace {

// A header's text when it is made of visible ASCII and tabs, trimmed; nothing when it is
// missing, unusable or blank.
std::optional<std::string> usable_header(std::optional<std::string_view> value) {
  if (!value || !visible_ascii(*value)) return std::nullopt;
  auto text = trimmed(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// The last x-forwarded-for entry: the hop that the relay itself saw. The entries before it
// are what the visitor wrote, and a later header line continues the list.
std::optional<std::string> last_forwarded_hop(const http::Request& req) {
  std::optional<std::string_view> last_line;
  for (const auto& [name, value] : req.headers)
    if (http::iequals(name, "x-forwarded-for")) last_line = value;
  if (!last_line) return std::nullopt;
  // Only the relay's own entry is judged: a visitor's bytes before it must not void it.
  const auto comma = last_line->rfind(',');
  return usable_header(comma == std::string_view::npos ? *last_line : last_line->substr(comma + 1));
}

}  // namespace

std::optional<std::string> client_address(const http::Request& req) {
  const auto mark = req.header(kRelayMarkHeader);
  if (mark && is_relay_mark(*mark)) {
    if (auto cf = usable_header(req.header("cf-connecting-ip"))) return cf;
    if (auto hop = last_forwarded_hop(req)) return hop;
  }
  if (req.peer_ip.empty()) return std::nullopt;
  return req.peer_ip;
}

}  // namespace korvani::access
