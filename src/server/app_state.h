// The state every handler receives: shared, read-only handles to the process-wide services.
#pragma once

#include <memory>

namespace korvani {

namespace db {
class Pool;
struct MigrationRules;
}
class AuthService;

struct AppState {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const AuthService> auth;
  // The rules the start's migration run was given; every later run (after a restore) uses them.
  std::shared_ptr<const db::MigrationRules> migration_rules;
  // The port the HTTP server listens on; relayed requests are sent to it on 127.0.0.1.
  int listen_port = 44000;
};

}  // namespace korvani
