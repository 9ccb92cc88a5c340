// Money accounts: list and detail with derived balances, creation with TK codes, the edit
// with its opening-balance and cash-conversion guards, deletion that falls back to
// switching the account off, and the list of cash funds below zero.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> account_routes();

}  // namespace korvani::handlers
