// The state every handler receives: shared, read-only handles to the process-wide services.
#pragma once

#include <memory>

namespace korvani {

namespace db {
class Pool;
}
class AuthService;

struct AppState {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const AuthService> auth;
  // The port the HTTP server listens on; relayed requests are sent to it on 127.0.0.1.
  int listen_port = 44000;
};

}  // namespace korvani
