// Sign-in: first-owner setup, login with lockout, token refresh, logout, current user.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> auth_routes();

}  // namespace korvani::handlers
