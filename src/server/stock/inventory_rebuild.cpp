/*
 * Replays the stock ledger into a map of balances, then compares that map with the stored
 * inventory and writes it back. In company scope the ledger is streamed twice: lotted movements
 * position by position, then unlotted ones product by product with one average for all warehouses;
 * otherwise the first stream covers everything. Each stream relies on its rows arriving grouped,
 * since a change of key is what closes one running state and opens the next. Nothing is written
 * until both streams have ended, so the stored rows are still the old ones when the report is
 * made.
 */
#include "server/stock/inventory_rebuild.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "server/db/pool.h"
#include "server/ids.h"
#include "server/logging.h"
#include "server/stock/cost_mode.h"
#include "server/stock/db_step.h"

namespace korvani::stock {
namespace {

constexpr std::size_t kProgressEvery = 1000;
// Each batch binds six arrays whatever its row count, so the number of parameters stays fixed
// while the size of a statement stays bounded.
constexpr std::size_t kWriteBatch = 5000;

std::string number_text(double d) { return db::Param(d).text(); }

struct Balance {
  double quantity = 0;
  double avg_cost = 0;
};

// A NULL lot is read as the empty text, the form StockKey uses, so stored rows and rebuilt
// positions meet under the same key.
std::map<StockKey, Balance> read_inventory(db::Executor& ex) {
  return detail::db_step("recompute_inventory_from_movements: đọc tồn kho", [&] {
    auto r = ex.run("SELECT product_id, warehouse_id, COALESCE(lot_serial, ''), quantity, avg_cost FROM inventory");
    std::map<StockKey, Balance> out;
    for (auto row : r) out[{row.str(0), row.str(1), row.str(2)}] = {row.f64(3), row.f64(4)};
    return out;
  });
}

// Writes the rebuilt balances (every one, as a per-position rebuild would) in a few statements
// rather than one per position.
void write_balances(db::Tx& tx, const std::vector<std::pair<const StockKey*, Balance>>& rows) {
  for (std::size_t start = 0; start < rows.size(); start += kWriteBatch) {
    const auto end = std::min(rows.size(), start + kWriteBatch);
    std::vector<std::string> ids, products, warehouses, lots, quantities, costs;
    for (std::size_t i = start; i < end; ++i) {
      // The new id serves only a row that gets inserted; on a conflict the existing row keeps its
      // own id, because the update sets quantity and average alone.
      ids.push_back(new_ulid());
      products.push_back(rows[i].first->product_id);
      warehouses.push_back(rows[i].first->warehouse_id);
      lots.push_back(rows[i].first->lot_serial);
      quantities.push_back(number_text(rows[i].second.quantity));
      costs.push_back(number_text(rows[i].second.avg_cost));
    }
    detail::db_step("recompute_inventory_from_movements: ghi tồn", [&] {
      // The empty lot goes back to NULL, while the conflict target treats NULL and empty as one.
      // PostgreSQL refuses to update the same row twice in one such statement; the rows come from
      // a map, so no position repeats.
      tx.exec(
          "INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) SELECT v.id, "
          "v.product_id, v.warehouse_id, NULLIF(v.lot, ''), v.quantity, v.avg_cost FROM unnest($1::text[], "
          "$2::text[], $3::text[], $4::text[], $5::text[]::float8[], $6::text[]::float8[]) AS v(id, product_id, "
          "warehouse_id, lot, quantity, avg_cost) ON CONFLICT(product_id, warehouse_id, COALESCE(lot_serial, '')) "
          "DO UPDATE SET quantity = EXCLUDED.quantity, avg_cost = EXCLUDED.avg_cost",
          {ids, products, warehouses, lots, quantities, costs});
    });
  }
}

}  // namespace

bool balance_moved(double old_quantity, double old_avg_cost, double new_quantity, double new_avg_cost) {
  // A stored balance that is not a number (left from before the ledger's bounds) always moved.
  if (!std::isfinite(old_quantity) || !std::isfinite(old_avg_cost)) return true;
  // A comparison with NaN is false, so without the finite test above, a stored NaN would pass as
  // unmoved. A step in the average from 10 to 10.004 does not count as a move.
  return std::fabs(new_avg_cost - old_avg_cost) > 0.005 || std::fabs(new_quantity - old_quantity) > 1e-6;
}

std::map<std::string, std::vector<CostAnchor>> all_company_anchors(db::Executor& ex) {
  return detail::db_step("all_company_anchors", [&] {
    // Stocks of 10 at 100 and 30 at 120 give 115. Negative quantities weigh 0; if no weight is
    // left, NULLIF turns the division into NULL and the largest average is taken. The ordering by
    // month matters because anchors are appended as read and replayed from front to back.
    auto r = ex.run(
        "SELECT s.product_id, s.period_year, s.period_month, COALESCE(SUM(GREATEST(s.quantity,0) * s.avg_cost) / "
        "NULLIF(SUM(GREATEST(s.quantity,0)), 0), MAX(s.avg_cost), 0)::float8 FROM period_inventory_snapshot s JOIN "
        "period_locks pl ON pl.period_year = s.period_year AND pl.period_month = s.period_month WHERE "
        "COALESCE(s.lot_serial, '') = '' GROUP BY s.product_id, s.period_year, s.period_month ORDER BY "
        "s.period_year, s.period_month");
    std::map<std::string, std::vector<CostAnchor>> out;
    for (auto row : r)
      add_anchor(out[row.str(0)], row.i64(1), row.i64(2), row.opt_f64(3));
    return out;
  });
}

namespace {

// Every position's progress in the log, one line a thousand positions.
class RebuildProgress {
 public:
  RebuildProgress(std::string label, std::size_t total) : label_(std::move(label)), total_(total) {}
  // Counts one by one so that a product with several warehouses cannot step over a mark: adding 5
  // at 998 still logs at 1000.
  void add(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (++done_ % kProgressEvery == 0)
        log::info(log::kDb, label_ + ": đã dựng lại " + std::to_string(done_) + "/" + std::to_string(total_) +
                                " vị trí");
  }

 private:
  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
};

void log_rebuild(const std::string& label, std::size_t keys, std::size_t movements) {
  log::info(log::kDb, label + ": dựng lại " + std::to_string(keys) + " vị trí tồn kho (" +
                          std::to_string(movements) + " chuyển động)");
}

// Writes the rebuilt balances of every position with movements and deletes the inventory rows
// of the positions without, telling what changed.
RebuildReport store_rebuilt(db::Tx& tx, const std::map<StockKey, Balance>& rebuilt, std::size_t keys);

}  // namespace

RebuildReport recompute_inventory_from_movements(db::Tx& tx, std::string_view log_label) {
  // The ledger streamed in two passes (positions, then the company's products), so that memory
  // holds one position's (one product's) running state and the balances, never the history.
  const std::string label(log_label);
  const bool company = is_company_cost_scope(tx);
  // Read first because its size is the total in the progress lines and the number of scanned keys
  // in the report.
  const auto keys = positions_with_movements(tx, "recompute_inventory_from_movements: đọc vị trí");
  const auto anchors = all_period_anchors(tx);
  std::map<std::string, std::vector<CostAnchor>> company_anchor_map;
  if (company) company_anchor_map = all_company_anchors(tx);
  // Static because the replays keep a pointer to their anchors; an empty list made on the spot
  // would be gone before the first row is added.
  static const std::vector<CostAnchor> kNone;
  std::map<StockKey, Balance> rebuilt;
  RebuildProgress progress(label, keys.size());
  std::size_t movements = 0;

  std::optional<StockKey> key;
  std::optional<AnchoredReplay> replay;
  // Stores the finished position. It does nothing before the first row, when no key is open yet.
  auto close_key = [&] {
    if (!key) return;
    const auto s = replay->finish();
    rebuilt[*key] = {s.quantity, s.avg_cost};
    progress.add(1);
  };
  LedgerFilter positions;
  // In company scope unlotted movements are left to the second stream, since their average spans
  // warehouses; lotted positions keep an average of their own.
  positions.lotted_only = company;
  // The largest until means no cut-off by date. Grouping by position is essential: if a position
  // came back later, its second part would start from empty and overwrite the first result.
  stream_ledger(tx, positions, std::numeric_limits<std::int64_t>::max(), LedgerOrder::by_position,
                [&](const LedgerMove& m) {
                  ++movements;
                  if (!key || key->product_id != m.product_id || key->warehouse_id != m.warehouse_id ||
                      key->lot_serial != m.lot) {
                    close_key();
                    // The key is copied because the stream refills the same LedgerMove for each
                    // row, so references into it would change underneath.
                    key = StockKey{m.product_id, m.warehouse_id, m.lot};
                    auto it = anchors.find(*key);
                    // Emplacing discards the previous state, so the replay starts at zero with
                    // this position's own anchors.
                    replay.emplace(it == anchors.end() ? kNone : it->second);
                  }
                  replay->add(m);
                });
  // The last position has no following row to close it, so it is closed here.
  close_key();

  if (company) {
    std::optional<std::string> product;
    std::optional<CompanyAnchoredReplay> by_product;
    auto close_product = [&] {
      if (!product) return;
      const auto r = by_product->finish();
      // Each warehouse keeps its own quantity but takes the product's average: 4 and 6 units at a
      // company average of 50 become two rows, both at 50.
      for (const auto& [warehouse, quantity] : r.by_warehouse)
        rebuilt[{*product, warehouse, ""}] = {quantity, r.avg_cost};
      progress.add(r.by_warehouse.size());
    };
    LedgerFilter unlotted;
    unlotted.unlotted_only = true;
    stream_ledger(tx, unlotted, std::numeric_limits<std::int64_t>::max(), LedgerOrder::by_product,
                  [&](const LedgerMove& m) {
                    ++movements;
                    if (!product || *product != m.product_id) {
                      close_product();
                      product = m.product_id;
                      auto it = company_anchor_map.find(*product);
                      by_product.emplace(it == company_anchor_map.end() ? kNone : it->second);
                    }
                    // The warehouse and the kind are passed along because a transfer changes the
                    // warehouse quantities but leaves the company average alone.
                    by_product->add(m, m.warehouse_id, m.ref_type);
                  });
    close_product();
  }
  log_rebuild(label, keys.size(), movements);
  return store_rebuilt(tx, rebuilt, keys.size());
}

namespace {

RebuildReport store_rebuilt(db::Tx& tx, const std::map<StockKey, Balance>& rebuilt, std::size_t keys) {
  RebuildReport report;
  report.keys_scanned = static_cast<std::int64_t>(keys);
  const auto stored = read_inventory(tx);
  // Holds pointers to the keys inside the rebuilt map, which therefore must stay unchanged until
  // the writes are done.
  std::vector<std::pair<const StockKey*, Balance>> writes;
  for (const auto& [key, now] : rebuilt) {
    auto it = stored.find(key);
    // A position without a stored row is compared with a zero balance, so a new row of 5 units
    // counts as changed.
    const Balance old = it == stored.end() ? Balance{} : it->second;
    writes.emplace_back(&key, now);
    const double avg_diff = std::fabs(now.avg_cost - old.avg_cost);
    if (balance_moved(old.quantity, old.avg_cost, now.quantity, now.avg_cost)) {
      ++report.rows_changed;
      report.total_abs_cost_diff += avg_diff;
      // The cap limits the details only; the count of changed rows and the cost difference go on
      // past it.
      if (report.details.size() < kRebuildDetailsShown)
        report.details.push_back({key, old.quantity, now.quantity, old.avg_cost, now.avg_cost});
    }
  }
  write_balances(tx, writes);
  // A rebuilt position has movements by construction, so this removes just the rows that the
  // replay did not produce.
  report.orphans_removed = detail::db_step("recompute_inventory_from_movements: xoá dòng mồ côi", [&] {
    return static_cast<std::int64_t>(
        tx.exec("DELETE FROM inventory i WHERE NOT EXISTS ( SELECT 1 FROM inventory_movements m WHERE m.product_id "
                "= i.product_id AND m.warehouse_id = i.warehouse_id AND COALESCE(m.lot_serial, '') = "
                "COALESCE(i.lot_serial, '') )")
            .affected_rows());
  });
  return report;
}

}  // namespace

}  // namespace korvani::stock
