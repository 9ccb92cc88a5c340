// Expense codes: list, creation with automatic CP codes, the edit, and deletion that only
// switches off a code that vouchers name.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> expense_code_routes();

}  // namespace korvani::handlers
