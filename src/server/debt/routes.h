// The routes of the debt vouchers: nettings and adjustments share /api/debt-nettings.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::debt {

std::vector<Route> debt_voucher_routes();

}  // namespace korvani::debt
