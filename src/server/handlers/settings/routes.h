// The settings screens: company data and business switches, the system settings with the
// costing-scope switch, the own password change and the machine's LAN address.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> settings_routes();
std::vector<Route> own_account_routes();
// Remote access: the relay tunnel switched on and off, and its public address.
std::vector<Route> tunnel_routes();

}  // namespace korvani::handlers
