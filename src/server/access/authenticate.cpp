#include "server/access/authenticate.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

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

void require_signed_in_sender(const http::Request& req, const AppState& app) { authenticate_request(req, app); }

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

// A visitor's public address in its standard text form; nothing for a text that is no IP
// address, or one that no visitor reaching the relay from outside can have: loopback,
// unspecified, private, link-local or unique-local (IPv4-mapped IPv6 judged as its IPv4).
std::optional<std::string> public_visitor_address(std::string_view text) {
  const std::string value(text);
  std::array<unsigned char, 16> v6{};
  std::array<unsigned char, 4> v4{};
  bool is_v4 = ::inet_pton(AF_INET, value.c_str(), v4.data()) == 1;
  if (!is_v4) {
    if (::inet_pton(AF_INET6, value.c_str(), v6.data()) != 1) return std::nullopt;
    static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
      std::memcpy(v4.data(), v6.data() + 12, 4);
      is_v4 = true;
    }
  }
  char out[INET6_ADDRSTRLEN] = {};
  if (is_v4) {
    const unsigned a = v4[0], b = v4[1];
    if (a == 0 || a == 127 || a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) ||
        (a == 169 && b == 254))
      return std::nullopt;
    ::inet_ntop(AF_INET, v4.data(), out, sizeof out);
    return std::string(out);
  }
  static constexpr std::array<unsigned char, 16> kUnspecified{};
  std::array<unsigned char, 16> loopback{};
  loopback[15] = 1;
  if (v6 == kUnspecified || v6 == loopback) return std::nullopt;
  if (v6[0] == 0xfe && (v6[1] & 0xC0) == 0x80) return std::nullopt;  // fe80::/10
  if ((v6[0] & 0xFE) == 0xfc) return std::nullopt;                   // fc00::/7
  ::inet_ntop(AF_INET6, v6.data(), out, sizeof out);
  return std::string(out);
}

}  // namespace

std::optional<ClientOrigin> client_origin(const http::Request& req) {
  const auto mark = req.header(kRelayMarkHeader);
  if (mark && is_relay_mark(*mark)) {
    // The relay may pass on a cf-connecting-ip that its visitor wrote: an address that cannot
    // be an outside visitor's is not believed, and the relay's own entry decides.
    if (auto cf = usable_header(req.header("cf-connecting-ip")))
      if (auto address = public_visitor_address(*cf)) return ClientOrigin{std::move(*address), true};
    if (auto hop = last_forwarded_hop(req)) return ClientOrigin{std::move(*hop), true};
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
