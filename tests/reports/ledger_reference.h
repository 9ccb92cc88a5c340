// The whole ledger loaded into memory and folded there: the references that the streamed
// reports and the streamed month closing must equal to the last bit.
#pragma once

#include <cstdint>
#include <vector>

#include "server/reports/month_close_fold.h"
#include "server/reports/stock_replay.h"

namespace korvani::db {
class Executor;
}  // namespace korvani::db

namespace korvani::test {

// The ledger up to `as_of` (business dates), read whole (stock::read_ledger) and turned into the
// event stream: ordered by (product, warehouse, lot), inside a key in replay order, the key's
// anchors of still-closed months interleaved. On the pool the reads share one snapshot.
std::vector<reports::StockEvent> load_stock_events(db::Executor& ex, const reports::StockEventFilter& filter,
                                                   std::int64_t as_of);

// What closing the month computes, folded over the whole ledger loaded (load_stock_events to the
// end of time) with the closing's own rules.
reports::MonthlyClosing fold_monthly_closing(std::vector<reports::StockEvent> ledger,
                                             const reports::MonthlyInputs& in);

}  // namespace korvani::test
