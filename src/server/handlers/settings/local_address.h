// The address under which other machines of the local network reach this one.
#pragma once

#include <string>

struct sockaddr;

namespace korvani::handlers {

// The local end of a route as the socket layer reported it (null when finding it failed):
// its dotted text when it is IPv4 outside 127.0.0.0/8, else "127.0.0.1".
std::string choose_local_address(const sockaddr* local);

// The source address the system would use towards the outside world. A UDP connect sends no
// packet; it only picks the route. Never fails: without a route the answer is "127.0.0.1".
std::string local_network_address();

}  // namespace korvani::handlers
