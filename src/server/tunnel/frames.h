// The messages that cross the relay connection: the relay's greeting, the relayed requests and
// our replies, with the strict Base64 form their bodies travel in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvani::tunnel {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The relay's first message on a new connection; `type` is read but nothing depends on it.
struct WelcomeMessage {
  std::string type;
  std::string tunnel_id;
};

// One public HTTP request pushed down the tunnel.
struct WsRequest {
  std::string id;
  std::string method;
  std::string uri;
  HeaderPairs headers;
  std::string body;  // decoded bytes
};

// Our answer to one WsRequest, matched by the relay through `id`.
struct WsResponse {
  std::string id;
  int status = 0;
  HeaderPairs headers;
  std::string body;  // raw bytes; written in Base64
};

// Standard alphabet, always padded.
std::string base64_encode(std::string_view bytes);
// Strict: padding exactly where the length needs it, no stray bits in the last character,
// nothing outside the alphabet (no whitespace or line breaks). Nothing on any fault.
std::optional<std::string> base64_decode(std::string_view text);

// Exactly one JSON object (whitespace around it allowed); unknown keys skipped, a known key
// given twice, missing or of the wrong type makes the text unreadable (nothing).
std::optional<WelcomeMessage> read_welcome(std::string_view text);
std::optional<WsRequest> read_ws_request(std::string_view text);

// Compact JSON, keys in the order id, status, headers, body.
std::string write_ws_response(const WsResponse& response);

}  // namespace korvani::tunnel
