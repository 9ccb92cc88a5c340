#include "server/access/authenticate.h"

#include <arpa/inet.h>

#include "server/app_state.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/error.h"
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

bool is_loopback(std::string_view ip) {
  in_addr v4{};
  in6_addr v6{};
  std::string text(ip);
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  return false;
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

// A peer that is this machine (the desktop window, the relay tunnel) is believed about its
// client; any other peer is the client itself.
std::optional<std::string> address_of(const http::Request& req, std::initializer_list<const char*> headers) {
  if (!req.peer_ip.empty() && !is_loopback(req.peer_ip)) return req.peer_ip;
  for (const char* name : headers) {
    auto value = req.header(name);
    if (!value || !visible_ascii(*value)) continue;
    auto first = trimmed(value->substr(0, value->find(',')));
    if (!first.empty()) return first;
  }
  if (req.peer_ip.empty()) return std::nullopt;
  return req.peer_ip;
}

}  // namespace

std::string client_address(const http::Request& req) {
  return address_of(req, {"cf-connecting-ip", "x-real-ip", "x-forwarded-for"}).value_or("direct");
}

std::optional<std::string> audit_client_address(const http::Request& req) {
  return address_of(req, {"cf-connecting-ip", "x-forwarded-for", "x-real-ip"});
}

}  // namespace korvani::access
