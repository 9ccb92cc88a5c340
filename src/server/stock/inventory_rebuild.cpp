#include "server/stock/inventory_rebuild.h"

#include <algorithm>
#include <cmath>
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
constexpr std::size_t kWriteBatch = 5000;

std::string number_text(double d) { return db::Param(d).text(); }

struct Balance {
  double quantity = 0;
  double avg_cost = 0;
};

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
      ids.push_back(new_ulid());
      products.push_back(rows[i].first->product_id);
      warehouses.push_back(rows[i].first->warehouse_id);
      lots.push_back(rows[i].first->lot_serial);
      quantities.push_back(number_text(rows[i].second.quantity));
      costs.push_back(number_text(rows[i].second.avg_cost));
    }
    detail::db_step("recompute_inventory_from_movements: ghi tồn", [&] {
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
  return std::fabs(new_avg_cost - old_avg_cost) > 0.005 || std::fabs(new_quantity - old_quantity) > 1e-6;
}

std::vector<WholeLedgerMove> read_whole_ledger(db::Executor& ex) {
  return detail::db_step("read_whole_ledger: đọc sổ kho", [&] {
    auto r = ex.run(
        "SELECT m.id, m.product_id, m.warehouse_id, COALESCE(m.lot_serial, ''), m.movement_type, m.quantity, "
        "m.unit_cost, COALESCE(m.ref_type, ''), COALESCE(m.ref_id, ''), m.created_at, d.d FROM inventory_movements m "
        "LEFT JOIN (" +
        dated_documents_sql() + ") d ON d.ref_type = m.ref_type AND d.id = m.ref_id");
    std::vector<WholeLedgerMove> moves(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) {
      auto f = r[i].views<11>();
      auto& m = moves[i];
      m.id = f[0];
      m.product_id = f[1];
      m.warehouse_id = f[2];
      m.lot = f[3];
      m.written_in = f[4] == "in";
      m.reversal = f[7].ends_with("_reverse");
      m.inbound = m.reversal ? !m.written_in : m.written_in;
      const auto sound = sound_movement(db::as_f64(f[5]), db::field_f64(f[6]).value_or(0), f[0]);
      m.quantity = m.reversal ? -sound.quantity : sound.quantity;
      m.unit_cost = sound.unit_cost;
      m.repaired = sound.repaired;
      m.ref_type = f[7];
      m.ref_id = f[8];
      m.created_at = db::as_i64(f[9]);
      if (is_undated_ref_type(m.ref_type))
        m.date = 0;
      else
        m.date = db::field_i64(f[10]).value_or(m.created_at);
    }
    std::sort(moves.begin(), moves.end(), replay_before<WholeLedgerMove>);
    return moves;
  });
}

std::map<std::string, std::vector<CostAnchor>> all_company_anchors(db::Executor& ex) {
  return detail::db_step("all_company_anchors", [&] {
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

RebuildReport recompute_inventory_from_movements(db::Tx& tx, std::string_view log_label) {
  return recompute_inventory_from_ledger(tx, read_whole_ledger(tx), log_label);
}

RebuildReport recompute_inventory_from_ledger(db::Tx& tx, std::vector<WholeLedgerMove> moves, std::string_view log_label) {
  const std::string label(log_label);
  const bool company = is_company_cost_scope(tx);

  // Each position's rows in replay order; in company scope the unlotted ones per product.
  std::map<StockKey, std::vector<LedgerRow>> by_key;
  std::map<std::string, std::vector<CompanyLedgerRow>> by_product;
  KeySet keys;
  for (auto& m : moves) {
    StockKey key{m.product_id, m.warehouse_id, m.lot};
    if (company && m.lot.empty()) {
      CompanyLedgerRow row;
      row.date = m.date;
      row.inbound = m.inbound;
      row.quantity = m.quantity;
      row.unit_cost = m.unit_cost;
      row.warehouse_id = m.warehouse_id;
      row.ref_type = m.ref_type;
      by_product[m.product_id].push_back(std::move(row));
    } else {
      by_key[key].push_back({m.date, m.inbound, m.quantity, m.unit_cost});
    }
    keys.insert(std::move(key));
  }
  const auto movement_count = moves.size();
  moves = {};
  log::info(log::kDb, label + ": dựng lại " + std::to_string(keys.size()) + " vị trí tồn kho (" +
                          std::to_string(movement_count) + " chuyển động)");

  auto anchors = all_period_anchors(tx);
  std::map<std::string, std::vector<CostAnchor>> company_anchor_map;
  if (company) company_anchor_map = all_company_anchors(tx);
  std::map<StockKey, Balance> rebuilt;
  static const std::vector<CostAnchor> kNone;
  std::size_t done = 0;
  auto progress = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (++done % kProgressEvery == 0)
        log::info(log::kDb, label + ": đã dựng lại " + std::to_string(done) + "/" + std::to_string(keys.size()) +
                                " vị trí");
  };
  for (const auto& [key, rows] : by_key) {
    auto it = anchors.find(key);
    auto s = replay_anchored(rows, it == anchors.end() ? kNone : it->second);
    rebuilt[key] = {s.quantity, s.avg_cost};
    progress(1);
  }
  for (const auto& [product, rows] : by_product) {
    auto it = company_anchor_map.find(product);
    auto replay = replay_company(rows, it == company_anchor_map.end() ? kNone : it->second);
    for (const auto& [warehouse, quantity] : replay.by_warehouse)
      rebuilt[{product, warehouse, ""}] = {quantity, replay.avg_cost};
    progress(replay.by_warehouse.size());
  }

  RebuildReport report;
  report.keys_scanned = static_cast<std::int64_t>(keys.size());
  const auto stored = read_inventory(tx);
  std::vector<std::pair<const StockKey*, Balance>> writes;
  for (const auto& [key, now] : rebuilt) {
    auto it = stored.find(key);
    const Balance old = it == stored.end() ? Balance{} : it->second;
    writes.emplace_back(&key, now);
    const double avg_diff = std::fabs(now.avg_cost - old.avg_cost);
    if (balance_moved(old.quantity, old.avg_cost, now.quantity, now.avg_cost)) {
      ++report.rows_changed;
      report.total_abs_cost_diff += avg_diff;
      if (report.details.size() < kRebuildDetailsShown)
        report.details.push_back({key, old.quantity, now.quantity, old.avg_cost, now.avg_cost});
    }
  }
  write_balances(tx, writes);
  report.orphans_removed = detail::db_step("recompute_inventory_from_movements: xoá dòng mồ côi", [&] {
    return static_cast<std::int64_t>(
        tx.exec("DELETE FROM inventory i WHERE NOT EXISTS ( SELECT 1 FROM inventory_movements m WHERE m.product_id "
                "= i.product_id AND m.warehouse_id = i.warehouse_id AND COALESCE(m.lot_serial, '') = "
                "COALESCE(i.lot_serial, '') )")
            .affected_rows());
  });
  return report;
}

}  // namespace korvani::stock
