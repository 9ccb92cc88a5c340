// The VAT repair tool: orders with returns whose stored revenue, VAT, total or remaining
// drifted from what their lines, fees and returns give, shown side by side and rewritten on
// request by the owner or an administrator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> vat_repair_routes();

// The status a repaired order takes: with money paid it is "paid" once nothing remains, else
// "partial"; with nothing paid it keeps the stored status once nothing remains, else "pending".
std::string repaired_status(std::string_view stored, double paid, double remaining_correct);

}  // namespace korvani::handlers
