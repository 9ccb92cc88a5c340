/*
 * Finds the quantity and average cost of a stock position at the end of a business day, and picks
 * a unit cost for goods counted above the books. A caller first runs average_cost_at, then hands
 * its two figures to surplus_cost, which tries the sources in turn and names the one used. A cost
 * of zero means "nothing found" throughout, so each step moves on unless it has a positive figure.
 * Everything here only reads, through whichever executor the caller passes.
 */
#include "server/inventory/surplus_cost.h"

#include <algorithm>
#include <limits>
#include <string>

#include "server/db/pool.h"
#include "server/stock/cost_mode.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

// Quantities are floating point, so a position emptied by several movements may keep a tiny
// remainder; up to this much still counts as empty.
constexpr double kSurplusEmpty = 1e-9;

// No row and a NULL in the first column both come back as no cost, so callers test once for
// either.
std::optional<double> first_cost(db::Executor& ex, std::string_view sql, const db::Params& params) {
  auto r = ex.run(sql, params);
  if (r.empty()) return std::nullopt;
  return r[0].opt_f64(0);
}

}  // namespace

// The limit is tested before the addition, because signed overflow would be undefined. For t = 0,
// which is 07:00 local time, the day starts at -25200 and ends at 61199.
std::int64_t day_end_ts(std::int64_t t) {
  const std::int64_t start = business_day_start(t);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return start > kMax - (kSecondsPerDay - 1) ? kMax : start + kSecondsPerDay - 1;
}

StockAt average_cost_at(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                        std::optional<std::string_view> lot, std::int64_t as_of, std::int64_t now) {
  const std::int64_t cut = day_end_ts(as_of);
  StockAt out;
  // Only positive rows weigh in the average, while the quantity sums all of them. A position
  // holding just -4 at cost 50 has no positive weight, so MAX(avg_cost) supplies 50 and the
  // quantity stays -4.
  if (cut >= now) {
    auto r = ex.run(
        "SELECT COALESCE(SUM(quantity), 0)::FLOAT8, COALESCE(SUM(GREATEST(quantity,0)*avg_cost)/"
        "NULLIF(SUM(GREATEST(quantity,0)),0), MAX(avg_cost), 0)::FLOAT8 FROM inventory WHERE product_id = $1 AND "
        "warehouse_id = $2 AND COALESCE(lot_serial,'') = COALESCE($3,'')",
        {product_id, warehouse_id, lot});
    out.quantity = r[0].opt_f64(0).value_or(0);
    out.unit_cost = r[0].opt_f64(1).value_or(0);
    if (!lot && stock::is_company_cost_scope(ex))
      out.unit_cost = stock::current_unit_cost(ex, product_id, warehouse_id, std::nullopt);
    return out;
  }
  auto rows = stock::ledger_rows(ex, product_id, warehouse_id, lot, cut);
  auto anchors = stock::period_anchors(ex, product_id, warehouse_id, lot);
  // A month closed after the cut-off would bring later stock into an earlier day, so its anchor is
  // dropped before the replay.
  std::erase_if(anchors, [&](const stock::CostAnchor& a) { return a.month_end > cut; });
  auto s = stock::replay_anchored(rows, anchors);
  out = {s.quantity, s.avg_cost};
  if (!lot && stock::is_company_cost_scope(ex)) out.unit_cost = stock::company_replay(ex, product_id, cut).avg_cost;
  return out;
}

double last_purchase_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                          std::int64_t cut_off) {
  const std::string date = stock::movement_effective_date_sql("m");
  const std::string head =
      "SELECT m.unit_cost FROM inventory_movements m WHERE m.product_id = $1 AND m.movement_type = 'in' AND "
      "m.ref_type = 'purchase' AND m.unit_cost > 0 AND " +
      date + " <= $2";
  // Both searches share $1 and $2; the warehouse is $3 so that the wider one can simply leave it
  // out.
  const std::string tail = " ORDER BY " + date + " DESC, m.created_at DESC, m.id DESC LIMIT 1";
  if (auto c = first_cost(ex, head + " AND m.warehouse_id = $3" + tail, {product_id, cut_off, warehouse_id})) return *c;
  if (auto c = first_cost(ex, head + tail, {product_id, cut_off})) return *c;
  return 0;
}

double fallback_unit_cost(db::Executor& ex, std::string_view product_id) {
  auto average = first_cost(ex,
                            "SELECT COALESCE(SUM(GREATEST(quantity,0)*avg_cost)/NULLIF(SUM(GREATEST(quantity,0)),0), "
                            "MAX(avg_cost), 0)::FLOAT8 FROM inventory WHERE product_id = $1",
                            {product_id});
  // The aggregate returns a row even for a product with no stock, so zero, not a missing row,
  // sends the search on to the receipts.
  if (average && *average > 0) return *average;
  constexpr std::string_view kLatestIn =
      "SELECT unit_cost FROM inventory_movements WHERE product_id = $1 AND movement_type = 'in' AND unit_cost > 0";
  if (auto c = first_cost(ex, std::string(kLatestIn) + " AND ref_type = 'purchase' ORDER BY created_at DESC, id DESC "
                                                       "LIMIT 1",
                          {product_id}))
    return *c;
  if (auto c = first_cost(ex, std::string(kLatestIn) + " ORDER BY created_at DESC, id DESC LIMIT 1", {product_id}))
    return *c;
  return 0;
}

SurplusCost surplus_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                         std::int64_t date, double quantity, double average, bool last_purchase_first) {
  // An empty position with average 11000 and last purchase 12000 gives 12000; the same position
  // holding 5 gives 11000. Without a purchase, the empty one falls back to its average too.
  if (last_purchase_first && quantity <= kSurplusEmpty) {
    const double p = last_purchase_cost(ex, product_id, warehouse_id, day_end_ts(date));
    if (p > 0) return {p, "last_purchase"};
  }
  if (average > 0) return {average, "avg_cost"};
  return {fallback_unit_cost(ex, product_id), "fallback"};
}

}  // namespace korvani::inventory
