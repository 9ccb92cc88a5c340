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
// The sender check of a route that names none of its own, run on the head before a body past
// the unjudged limit is read: the caller must be signed in, with the handler's own refusals.
void require_signed_in_sender(const http::Request& req, const AppState& app);

// Where a request comes from. A request that our own tunnel forwarder marked (see
// relay_mark.h) speaks for its visitor: cf-connecting-ip when it holds an address an outside
// visitor can have (not loopback, unspecified, private or link-local, which a visitor may have
// written himself), else the last x-forwarded-for entry (the hop the relay saw, never the
// first, which the visitor writes), else the connection's peer. Every other request, from any
// peer and this machine's included, is its connection's peer address; nothing when the request
// came over no socket.
struct ClientOrigin {
  std::string address;
  bool relayed = false;  // the address is the relay's word, not a peer of ours
};
std::optional<ClientOrigin> client_origin(const http::Request& req);

// The client's address for the audit trail: the origin's address.
std::optional<std::string> client_address(const http::Request& req);

// The address under which the login lockout counts a request: a relayed request's under
// "relay:" and its address, apart from every direct peer, so that no visitor can spend the
// attempts of this machine's own window or of a client on the shop's network; "direct" for
// a request that came over no socket.
std::string lockout_address(const http::Request& req);

}  // namespace korvani::access
