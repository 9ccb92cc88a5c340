/*
 * Computes stock events and month-closing figures with everything held in memory. The loader reads
 * the movements and the period anchors, and an event feed turns them into one vector. The fold
 * takes such a vector, derives averages for the sold pairs, then the month-end snapshot, and last
 * the positions rebuilt with that snapshot's costs as anchors.
 */
#include "reports/ledger_reference.h"

#include <map>
#include <utility>

#include "server/stock/keys.h"
#include "server/stock/ledger.h"

namespace korvani::test {
namespace {

stock::StockKey key_of(const reports::StockPosition& p) { return {p.product_id, p.warehouse_id, p.lot}; }

}  // namespace

std::vector<reports::StockEvent> load_stock_events(db::Executor& ex, const reports::StockEventFilter& filter,
                                                   std::int64_t as_of) {
  auto moves = stock::read_ledger(ex, {filter.product_id, filter.warehouse_id, filter.unlotted_only}, as_of);
  const auto anchors = stock::all_period_anchors(ex);
  std::vector<reports::StockEvent> out;
  out.reserve(moves.size());
  reports::KeyEventFeed feed(anchors, as_of, [&](const reports::StockEvent& e) { out.push_back(e); });
  for (const auto& m : moves) feed.add(m);
  feed.finish();
  return out;
}

reports::MonthlyClosing fold_monthly_closing(std::vector<reports::StockEvent> ledger,
                                             const reports::MonthlyInputs& in) {
  reports::MonthlyClosing out;
  // The opening is the position at the last second before the month. A pair without an average
  // gets no entry.
  if (!in.sold.empty()) {
    std::map<reports::PairKey, reports::PairFigures> openings;
    for (const auto& p : reports::stock_positions_at(ledger, in.company, in.month.start - 1))
      reports::add_opening(openings, p, in.company);
    for (const auto& pair : in.sold)
      if (auto average = reports::pair_average(openings, in, pair)) out.averages[pair] = *average;
  }
  std::map<stock::StockKey, double> anchors;
  for (const auto& p : reports::stock_positions_at(ledger, in.company, in.month.end - 1))
    if (auto row = reports::snapshot_position(p, in.company, out.averages)) {
      // Read the cost before the row is moved into the snapshot below.
      anchors[key_of(*row)] = row->avg_cost;
      out.snapshot[key_of(*row)] = std::move(*row);
    }
  // Without averages there is nothing to rebuild, so the rebuilt part stays empty.
  if (out.averages.empty()) return out;
  for (const auto& p :
       reports::stock_positions_at(reports::with_month_anchors(std::move(ledger), in.month.end - 1, anchors), in.company))
    if (auto r = reports::rebuilt_position(p, in.company, out.averages)) out.rebuilt[key_of(*r)] = std::move(*r);
  return out;
}

}  // namespace korvani::test
