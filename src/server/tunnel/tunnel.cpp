/*
 * Keeps at most one relay tunnel in the process and turns start, stop and status requests into
 * operations on it. Starting connects to the relay while the caller waits, then hands the
 * connection to a supervisor coroutine on the runtime; from then on the URL and the stop signal
 * are shared with it through shared pointers. One mutex guards the handle, so a stop or status
 * call made during a connection attempt waits until that attempt ends.
 */
#include "server/tunnel/tunnel.h"

#include <mutex>

#include <boost/asio/detached.hpp>

#include "server/logging.h"
#include "server/tunnel/relay_settings.h"
#include "server/tunnel/supervisor.h"
#include "server/tunnel/tunnel_log.h"

namespace korvani::tunnel {
namespace {

struct TunnelHandle {
  std::shared_ptr<PublicUrl> public_url;
  std::shared_ptr<StopSignal> shutdown;
};

// The running tunnel, if any. A start holds the lock through its whole connection attempt,
// which is bounded, so a second start waits for it and then finds the tunnel running.
struct TunnelState {
  std::mutex mutex;
  std::optional<TunnelHandle> handle;
};

TunnelState& tunnel_state() {
  static TunnelState state;
  return state;
}

}  // namespace

TunnelStatus start_tunnel(int local_port, const std::string& staging_dir) {
  auto& state = tunnel_state();
  std::lock_guard lock(state.mutex);
  if (state.handle) return {true, state.handle->public_url->get()};
  log::info(kTunnelLog, "Connecting to relay: " + relay_url());
  // A throw here leaves the handle empty, so the next start tries afresh.
  auto connected = run_blocking(connect_relay());
  auto url = public_url_for(connected.tunnel_id);
  log::info(kTunnelLog, "Tunnel active: " + url);
  TunnelHandle handle{std::make_shared<PublicUrl>(url), std::make_shared<StopSignal>()};
  net::co_spawn(runtime(),
                tunnel_supervisor(std::move(connected.connection), handle.public_url, handle.shutdown, local_port,
                                  real_hooks(), staging_dir),
                net::detached);
  state.handle = std::move(handle);
  return {true, url};
}

TunnelStatus stop_tunnel() {
  auto& state = tunnel_state();
  std::lock_guard lock(state.mutex);
  if (auto handle = std::move(state.handle)) {
    // Moving from an optional leaves it engaged with null pointers inside; without the reset,
    // tunnel_status() would still see a tunnel and dereference null.
    state.handle.reset();
    handle->shutdown->set();
    log::info(kTunnelLog, "Tunnel stopped: " + handle->public_url->get());
  }
  return {false, std::nullopt};
}

TunnelStatus tunnel_status() {
  auto& state = tunnel_state();
  std::lock_guard lock(state.mutex);
  if (state.handle) return {true, state.handle->public_url->get()};
  return {false, std::nullopt};
}

}  // namespace korvani::tunnel
