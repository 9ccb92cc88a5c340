// The stock cost repair tools (the weighted-average replay with its preview, the rebuild of
// every balance, the re-application of each purchase's own VAT method) and the COGS worksheet.
#pragma once

#include <vector>

#include "server/router.h"

namespace korvani::db {
class Tx;
}
namespace korvani::json {
class Value;
}

namespace korvani::handlers {

// Recosts every outbound movement, inbound transfer leg and sale return and every sale line by a
// moving-average replay of the whole ledger (closed months kept as booked), rebuilds the stock
// balances and reports the balances that moved. The caller's transaction decides whether it stays.
json::Value run_cost_replay(db::Tx& tx, bool apply);

std::vector<Route> cost_tool_routes();
std::vector<Route> cogs_worksheet_routes();

}  // namespace korvani::handlers
