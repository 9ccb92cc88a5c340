// The routes of KPI tiers, commission rules, group rates and the commission report.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::commissions {

std::vector<Route> commission_routes();

}  // namespace korvani::commissions
