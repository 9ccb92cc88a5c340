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
};

}  // namespace korvani
