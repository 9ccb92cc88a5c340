// A relay URL taken apart, without the connection's Asio types (server/tunnel/relay_connection.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::tunnel {

// The parts of a relay URL that the connection uses.
struct RelayAddress {
  bool tls = false;
  std::string host;     // without brackets for IPv6
  std::string port;     // digits
  std::string host_field;  // the Host field of the handshake: the host, and the port when the URL names one
  std::string target;   // path and query, "/" at least
};
// Nothing (and `why`) for anything but a ws:// or wss:// URL with a host.
std::optional<RelayAddress> parse_relay_url(std::string_view url, std::string& why);

}  // namespace korvani::tunnel
