// Where the relay is and under which domain it publishes tunnels. Read from the environment at
// every use, so that a change applies to the next connection attempt or URL built; the
// built-in values are build settings.
#pragma once

#include <string>
#include <string_view>

namespace korvani::tunnel {

// KORVANI_RELAY_URL as set (untrimmed, the empty text included), else the built-in URL.
std::string relay_url();
// KORVANI_RELAY_DOMAIN likewise.
std::string relay_domain();
// "https://<tunnel id>.<relay domain>".
std::string public_url_for(std::string_view tunnel_id);

}  // namespace korvani::tunnel
