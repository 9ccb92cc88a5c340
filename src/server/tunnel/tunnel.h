// The remote-access tunnel as the control routes see it: at most one runs at a time.
#pragma once

#include <optional>
#include <string>

namespace korvani::tunnel {

struct TunnelStatus {
  bool active = false;
  std::optional<std::string> url;
};

// Opens the first relay connection and starts the supervisor forwarding to 127.0.0.1 at
// `local_port`; with a tunnel already running, gives its URL and connects nothing. Throws
// korvani::Error when the relay cannot be reached or does not greet.
// Relayed bodies that must wait for their head are staged in `staging_dir` (the system's
// temporary folder when empty).
TunnelStatus start_tunnel(int local_port, const std::string& staging_dir = {});
// Tells the running supervisor to end; the answer is the same when none runs.
TunnelStatus stop_tunnel();
TunnelStatus tunnel_status();

}  // namespace korvani::tunnel
