// Who calls: the bearer token, its account, and the client's address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/access/tokens.h"
#include "server/http.h"

namespace korvani {
struct AppState;
}

namespace korvani::access {

using AuthUser = Claims;

// The token of an "Authorization: Bearer <token>" header; nothing when the header is
// missing, holds other than visible ASCII and tabs, or names another scheme.
std::optional<std::string_view> bearer_token(const http::Request& req);

// One check of a caller: the claims of a token that verified, and the account they name as
// stored now. The access layer makes it once per request and hands it on in the request.
struct VerifiedCaller {
  std::string token;  // the bearer token that was checked
  Claims claims;
  bool account_found = false;
  std::string role;  // the account's role as stored
  bool active = false;
  bool must_change_password = false;
};

// Verifies the access token and reads its account; nothing when the token does not verify.
std::shared_ptr<const VerifiedCaller> check_caller(std::string_view token, const AppState& app);

// The verified caller of a handler, with an active account; throws AppError Unauthorized.
// The access layer's check of this request's token serves when there is one.
AuthUser authenticate_request(const http::Request& req, const AppState& app);

// The client's address for the login lockout and the audit trail. A request that our own
// tunnel forwarder marked (see relay_mark.h) speaks for its visitor: cf-connecting-ip when it
// holds an address, else the last x-forwarded-for entry (the hop the relay saw, never the
// first, which the visitor writes). Every other request, from any peer and this machine's
// included, is its connection's peer address; nothing when the request came over no socket.
std::optional<std::string> client_address(const http::Request& req);

}  // namespace korvani::access
