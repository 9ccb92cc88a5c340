// Switching the remote-access tunnel on and off, and showing its public address.
#include <string>
#include <vector>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/data_dir.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/settings/routes.h"
#include "server/json/json.h"
#include "server/tunnel/tunnel.h"

namespace korvani::handlers {
namespace {

using json::Value;

// A bare {"active", "url"} object, not wrapped in "data".
http::Response status_answer(const tunnel::TunnelStatus& status) {
  // The url member is present in every answer and is null when the status has none, so clients
  // need not test for a missing key.
  return http::Response::json(
      200, json::write(Value::object({{"active", status.active},
                                      {"url", status.url ? Value(*status.url) : Value()}})));
}

http::Response start_tunnel(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  // An Error raised while starting is passed on as an internal application error; exceptions of
  // other types leave this handler unchanged.
  try {
    return status_answer(tunnel::start_tunnel(app.listen_port, db::data_dir().string()));
  } catch (const Error& e) {
    throw AppError::internal(e);
  }
}

// Answers with the status that the stop itself returns, in the same shape as start and status, so
// a client needs no second request.
http::Response stop_tunnel(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  return status_answer(tunnel::stop_tunnel());
}

// Besides the login, this passes the same network-information check as the local-ip route before
// the state is read.
http::Response tunnel_status(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  access::require_network_info_access(*app.pool, caller.sub);
  return status_answer(tunnel::tunnel_status());
}

}  // namespace

std::vector<Route> tunnel_routes() {
  return {
      {"POST", "/api/tunnel/start", start_tunnel},
      {"POST", "/api/tunnel/stop", stop_tunnel},
      {"GET", "/api/tunnel/status", tunnel_status},
  };
}

}  // namespace korvani::handlers
