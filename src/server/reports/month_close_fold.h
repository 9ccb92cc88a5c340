// What closing a month computes from the stock ledger before it writes anything: under the
// monthly method the month's average cost of each sold pair, the month-end snapshot at the costs
// it stores, and the stock of the repriced pairs rebuilt over the snapshot's new anchors. The
// closing streams the ledger.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/reports/period_close.h"
#include "server/reports/stock_replay.h"
#include "server/stock/keys.h"

namespace korvani::db {
class Tx;
}  // namespace korvani::db

namespace korvani::reports {

// (product, warehouse) of a monthly average; the warehouse is "" in the company scope.
using PairKey = std::pair<std::string, std::string>;
using MonthlyAverages = std::map<PairKey, double>;
struct PairFigures {
  double quantity = 0;
  double value = 0;
};

// What the fold reads beside the ledger, before it: the month, the scope, the month's sold pairs
// that the rewrite may reprice (products without lot tracking, lines without a lot) and, when
// there are any, the quantity and value received in the month per pair.
struct MonthlyInputs {
  ClosingSpan month;
  bool company = false;
  std::set<PairKey> sold;
  std::map<PairKey, PairFigures> receipts;
};
MonthlyInputs read_monthly_inputs(db::Tx& tx, const ClosingSpan& month, bool company);

struct MonthlyClosing {
  MonthlyAverages averages;
  // Every month-end position of at least 1e-9 either way, at the cost the snapshot stores.
  std::map<stock::StockKey, StockPosition> snapshot;
  // The unlotted positions of the repriced pairs as recompute_stock_cost rebuilds them over the
  // snapshot: a quantity within 1e-9 of zero is 0.
  std::map<stock::StockKey, StockPosition> rebuilt;
};

// The closing of the month over the whole ledger, streamed (stream_stock_events): the memory it
// takes grows with the positions, not with the movements.
MonthlyClosing stream_monthly_closing(db::Tx& tx, const MonthlyInputs& in);

// The closing's rules, one position or pair at a time:
// adds a position on hand just before the month to its pair's opening (unlotted stock only);
void add_opening(std::map<PairKey, PairFigures>& openings, const StockPosition& p, bool company);
// the month's average of a sold pair: what was on hand at its start plus what was bought in it;
// none when there was next to nothing, or the figures make no cost;
std::optional<double> pair_average(const std::map<PairKey, PairFigures>& openings, const MonthlyInputs& in,
                                   const PairKey& pair);
// the rebuilt row of a position after the closing: only the unlotted positions of repriced pairs.
std::optional<StockPosition> rebuilt_position(const StockPosition& p, bool company, const MonthlyAverages& averages);

// The snapshot row of a month-end position, or none below 1e-9 either way: an unlotted position
// of a repriced pair stores the month's average, every other its own average.
std::optional<StockPosition> snapshot_position(const StockPosition& p, bool company, const MonthlyAverages& averages);

}  // namespace korvani::reports
