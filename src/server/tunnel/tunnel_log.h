// The log target of the relay tunnel.
#pragma once

#include <string_view>

namespace korvani::tunnel {

inline constexpr std::string_view kTunnelLog = "korvani_desktop::server::tunnel";

}  // namespace korvani::tunnel
