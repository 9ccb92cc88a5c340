/*
 * Recomputes stock costs from the movement ledger and serves the results over HTTP. The replay
 * walks the ledger as one stream, carries a quantity and average cost per stock position, collects
 * movements and sale lines whose cost changed, writes them, then has the balances rebuilt and
 * compares them with a snapshot taken earlier. Two further handlers skip that replay: one rebuilds
 * balances from the ledger as stored, the other first restamps purchase costs. Each handler
 * authenticates, checks the permission, opens one transaction and locks the ledger before changing
 * anything; the preview alone ends in a rollback.
 */
#include "server/handlers/admin_tools/cost_tools.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/logging.h"
#include "server/stock/cost_mode.h"
#include "server/stock/db_step.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/inventory_rebuild.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;

constexpr std::string_view kRecalcRefusal =
    "Bạn chưa được cấp quyền \"Tính lại giá vốn\". Liên hệ chủ cửa hàng để được cấp.";
// A recomputed cost this close to the stored one is left as it is.
constexpr double kCostTolerance = 1e-6;
// Quantities at or below this count as nothing on hand, which also keeps divisions by a quantity
// away from zero.
constexpr double kPresent = 1e-9;
// Caps the list of changed balances in the answer, not the count reported beside it.
constexpr std::size_t kChangesShown = 500;
// Rows sent per UPDATE, so one statement never carries the whole change list.
constexpr std::size_t kWriteBatch = 5000;

// The gate of every cost tool, asked before anything is read.
void require_recalc_cost_permission(db::Pool& pool, const std::string& caller) {
  access::require_feature_permission(pool, caller, "admin.recalc_cost", kRecalcRefusal);
}

// The separator follows each part, so {"a", "bc"} and {"ab", "c"} give different keys. This holds
// as long as no part contains the 0x1f byte itself.
std::string join_key(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    out += p;
    out += '\x1f';
  }
  return out;
}

// Running total of what a sale took out. Value divided by quantity is the mean cost: 2 units at 10
// and 3 at 20 add up to 5 and 80, so 16 each.
struct Outflow {
  double quantity = 0;
  double value = 0;
};

// The replay's position for one key. The anchors pointer borrows a vector owned by
// run_cost_replay, and next_anchor moves forward only, so an anchor once passed is never looked at
// again.
struct KeyState {
  double quantity = 0;
  double avg = 0;
  std::size_t next_anchor = 0;
  const std::vector<stock::CostAnchor>* anchors = nullptr;
};

using ClosedMonths = std::set<std::pair<int, unsigned>>;

// Judges the month of the business date, not of the raw timestamp. A timestamp that yields no date
// counts as open.
bool in_closed_month(const ClosedMonths& closed, std::int64_t ts) {
  if (closed.empty()) return false;
  auto d = business_date(ts);
  return d && closed.count({d->year, d->month});
}

// New values for one column, written in batches: id → value.
void write_costs(db::Tx& tx, const char* context, std::string_view table, std::string_view column,
                 const std::vector<std::pair<std::string, double>>& changes) {
  // Table and column names are spliced into the SQL text, so they must be literals from the code;
  // ids and costs travel as parameters.
  const std::string sql = "UPDATE " + std::string(table) + " t SET " + std::string(column) +
                          " = v.c FROM unnest($1::text[], $2::text[]::float8[]) AS v(id, c) WHERE t.id = v.id";
  // 12000 changes go out as 5000, 5000 and 2000. An empty list sends no statement.
  for (std::size_t start = 0; start < changes.size(); start += kWriteBatch) {
    const auto end = std::min(changes.size(), start + kWriteBatch);
    std::vector<std::string> ids, costs;
    for (std::size_t i = start; i < end; ++i) {
      ids.push_back(changes[i].first);
      // Costs are sent as text and cast to float8 by the database, in step with the ids: entry n
      // of one array belongs to entry n of the other.
      costs.push_back(db::Param(changes[i].second).text());
    }
    stock::detail::db_step(context, [&] { tx.exec(sql, {ids, costs}); });
  }
}

}  // namespace

// The apply flag is only echoed as "applied" in the answer. The updates and the rebuild run in the
// transaction either way, so a caller wanting a dry run must roll back.
Value run_cost_replay(db::Tx& tx, bool apply) {
  // Documents wait until this run ends; two runs take turns.
  stock::lock_whole_ledger(tx);
  // Rows dated in these months keep their stored cost, yet still pass through the replay and shape
  // the averages that follow.
  ClosedMonths closed = stock::detail::db_step("run_cost_replay: đọc kỳ khoá", [&] {
    ClosedMonths out;
    for (auto row : tx.exec("SELECT period_year, period_month FROM period_locks"))
      out.insert({static_cast<int>(row.i64(0)), static_cast<unsigned>(row.i64(1))});
    return out;
  });
  const auto anchors = stock::all_period_anchors(tx);
  const bool company = stock::is_company_cost_scope(tx);
  std::map<std::string, std::vector<stock::CostAnchor>> company_anchors;
  if (company) company_anchors = stock::all_company_anchors(tx);
  // A return without a sale order is left out here and so keeps the cost stored on its movement.
  const auto return_orders = stock::detail::db_step("run_cost_replay: đọc phiếu trả", [&] {
    std::unordered_map<std::string, std::string> out;
    for (auto row : tx.exec("SELECT id, sale_order_id FROM sale_returns WHERE sale_order_id IS NOT NULL"))
      out.emplace(row.str(0), row.str(1));
    return out;
  });

  // Stands in for keys without anchors, so the pointer in KeyState can be followed without a null
  // check.
  static const std::vector<stock::CostAnchor> kNone;
  std::unordered_map<std::string, KeyState> states;
  // Cost of a transfer's outbound leg by transfer, product and lot, kept for the inbound leg met
  // later in the stream.
  std::unordered_map<std::string, double> transfer_out;
  std::unordered_map<std::string, Outflow> sale_by_lot, sale_by_warehouse;
  // Changes are gathered while the ledger is being streamed and written after the stream has
  // ended.
  std::vector<std::pair<std::string, double>> movement_changes, line_changes;
  std::size_t movements = 0;

  // The whole ledger streamed in replay order: memory holds the positions' states and what the
  // later movements ask of earlier ones (transfers, sales), not the movements.
  stock::stream_ledger(tx, {}, std::numeric_limits<std::int64_t>::max(), stock::LedgerOrder::by_replay,
                       [&](const stock::LedgerMove& m) {
    ++movements;
    // Under company scope a product's movements without a lot share one average across all
    // warehouses, under the "*" key. Movements with a lot keep a position per warehouse.
    const bool company_key = company && m.lot.empty();
    const std::string key =
        company_key ? join_key({m.product_id, "*", ""}) : join_key({m.product_id, m.warehouse_id, m.lot});
    auto [it, fresh] = states.try_emplace(key);
    KeyState& s = it->second;
    if (fresh) {
      if (company_key) {
        auto a = company_anchors.find(m.product_id);
        s.anchors = a == company_anchors.end() ? &kNone : &a->second;
      } else {
        auto a = anchors.find({m.product_id, m.warehouse_id, m.lot});
        s.anchors = a == anchors.end() ? &kNone : &a->second;
      }
    }
    // An anchor takes effect at the first movement dated after its month end, before that movement
    // is costed. With 10 on hand at 100 and an anchor of 120, the average becomes 120 and the
    // quantity stays 10. An anchor met with nothing on hand is passed over without effect. When
    // several are due, the last one wins, so they have to come in month order.
    while (s.next_anchor < s.anchors->size() && (*s.anchors)[s.next_anchor].month_end < m.date) {
      if (s.quantity > kPresent) s.avg = (*s.anchors)[s.next_anchor].avg_cost;
      ++s.next_anchor;
    }
    const bool closed_row = in_closed_month(closed, m.date);
    // The stored cost stands unless a branch below replaces it, as it does for reversals, closed
    // months and inbound kinds without a rule here.
    double cost = m.unit_cost;
    if (m.inbound) {
      if (!m.reversal && !closed_row) {
        std::optional<double> candidate;
        // The inbound leg takes over the cost its outbound leg was just given, so a transfer
        // carries value unchanged. If no outbound leg has been seen, the stored cost stays.
        if (m.ref_type == "transfer" && m.written_in) {
          auto t = transfer_out.find(join_key({m.ref_id, m.product_id, m.lot}));
          if (t != transfer_out.end()) candidate = t->second;
        } else if (m.ref_type == "sale_return") {
          auto order = return_orders.find(m.ref_id);
          if (order != return_orders.end()) {
            // A return comes back at the mean cost its sale went out at, for the same product and
            // lot. The total spans all warehouses, so goods may return to a different one than
            // they left.
            auto o = sale_by_lot.find(join_key({order->second, m.product_id, m.lot}));
            if (o != sale_by_lot.end() && o->second.quantity > kPresent) candidate = o->second.value / o->second.quantity;
          }
        }
        if (candidate) {
          if (std::fabs(*candidate - m.unit_cost) > kCostTolerance) movement_changes.emplace_back(m.id, *candidate);
          // The candidate feeds the average even when it lies within the tolerance and the row is
          // not rewritten.
          cost = *candidate;
        }
      }
    } else if (!m.reversal) {
      // An open outbound movement leaves at the average held just before it. In a closed month the
      // stored cost is used instead, and it still reaches the transfer and sale totals below.
      if (!closed_row) {
        if (std::fabs(s.avg - m.unit_cost) > kCostTolerance) movement_changes.emplace_back(m.id, s.avg);
        cost = s.avg;
      }
      if (m.ref_type == "transfer") {
        transfer_out[join_key({m.ref_id, m.product_id, m.lot})] = cost;
      } else if (m.ref_type == "sale") {
        auto& a = sale_by_lot[join_key({m.ref_id, m.product_id, m.lot})];
        a.quantity += m.quantity;
        a.value += m.quantity * cost;
        // The same sale is also totalled per warehouse, because one order can ship a product from
        // several, each at its own average.
        auto& b = sale_by_warehouse[join_key({m.ref_id, m.product_id, m.lot, m.warehouse_id})];
        b.quantity += m.quantity;
        b.value += m.quantity * cost;
      }
    }
    // A movement stored beyond the ledger's bounds keeps the cost the replay gave it, written
    // back so that no report multiplies what is stored (outside a closed month, as above),
    // unless a branch above already wrote it.
    if (m.repaired && !closed_row && (movement_changes.empty() || movement_changes.back().first != m.id))
      movement_changes.emplace_back(m.id, cost);
    // Both legs of a transfer would land in the same company-wide position, where moving goods
    // between warehouses changes neither quantity nor average, so they are not applied. Their
    // costs were still set above.
    if (!(company_key && stock::is_transfer_ref_type(m.ref_type))) {
      auto next = stock::apply_cost_movement(m.inbound ? "in" : "out", s.quantity, s.avg, m.quantity, cost);
      s.quantity = next.quantity;
      s.avg = next.avg_cost;
    }
  });
  log::info(log::kDb, "Tính lại giá vốn: " + std::to_string(movements) + " chuyển động");

  stock::detail::db_step("run_cost_replay: đọc dòng bán", [&] {
    auto r = tx.exec(
        "SELECT i.id, i.sale_order_id, i.product_id, COALESCE(i.lot_serial, '') AS lot, COALESCE(i.warehouse_id, "
        "so.warehouse_id, '') AS wh, i.cost_price, so.order_date FROM sale_order_items i JOIN sale_orders so ON "
        "so.id = i.sale_order_id");
    for (auto row : r) {
      // A sale line is judged by the order's date, not by the dates of its movements.
      if (in_closed_month(closed, row.i64(6))) continue;
      const Outflow* total = nullptr;
      // The line's own warehouse is tried first, with the order's warehouse filling in when the
      // line has none. The total over all warehouses is the fallback.
      auto w = sale_by_warehouse.find(join_key({row.view(1), row.view(2), row.view(3), row.view(4)}));
      if (w != sale_by_warehouse.end() && w->second.quantity > kPresent) total = &w->second;
      if (!total) {
        auto l = sale_by_lot.find(join_key({row.view(1), row.view(2), row.view(3)}));
        if (l != sale_by_lot.end() && l->second.quantity > kPresent) total = &l->second;
      }
      // Without a usable outflow in the ledger there is nothing to price from, and the line keeps
      // its stored cost.
      if (!total) continue;
      double stored = 0;
      // A stored price that cannot be read as a number is compared as 0 instead of ending the
      // whole run.
      try {
        stored = row.opt_f64(5).value_or(0);
      } catch (...) {
        stored = 0;
      }
      const double price = total->value / total->quantity;
      // The finiteness test is needed because a NaN makes the difference NaN, which never exceeds
      // the tolerance, and the bad value would stay.
      if (!std::isfinite(stored) || std::fabs(price - stored) > kCostTolerance) line_changes.emplace_back(row.str(0), price);
    }
  });

  // Must be read before the rebuild below overwrites the balances, or old and new would be the
  // same.
  std::map<stock::StockKey, std::pair<double, double>> before;
  stock::detail::db_step("run_cost_replay: đọc tồn trước", [&] {
    for (auto row : tx.exec("SELECT product_id, warehouse_id, COALESCE(lot_serial, ''), quantity, avg_cost FROM inventory"))
      before[{row.str(0), row.str(1), row.str(2)}] = {row.f64(3), row.f64(4)};
  });
  // Both writes come before the rebuild, which derives its averages from the movement costs stored
  // in this transaction.
  write_costs(tx, "run_cost_replay: ghi giá vốn chuyển động", "inventory_movements", "unit_cost", movement_changes);
  write_costs(tx, "run_cost_replay: ghi giá vốn dòng bán", "sale_order_items", "cost_price", line_changes);
  // The balances from the ledger as just rewritten, read again as a stream in this transaction.
  stock::recompute_inventory_from_movements(tx, "Tính lại giá vốn");

  std::unordered_map<std::string, std::pair<std::string, std::string>> names;
  stock::detail::db_step("run_cost_replay: đọc hàng hoá", [&] {
    for (auto row : tx.exec("SELECT id, code, name FROM products")) names[row.str(0)] = {row.str(1), row.str(2)};
  });
  Value changes = Value::array();
  std::int64_t rows_updated = 0;
  stock::detail::db_step("run_cost_replay: so sánh tồn", [&] {
    // The fixed order makes the listed rows the same from run to run when more balances moved than
    // are shown.
    auto r = tx.exec(
        "SELECT product_id, warehouse_id, COALESCE(lot_serial, ''), quantity, avg_cost FROM inventory ORDER BY "
        "product_id, warehouse_id, COALESCE(lot_serial, '')");
    for (auto row : r) {
      stock::StockKey key{row.str(0), row.str(1), row.str(2)};
      const double quantity = row.f64(3), avg = row.f64(4);
      auto b = before.find(key);
      // A balance with no earlier row is compared with zero quantity and zero cost.
      const auto old = b == before.end() ? std::pair<double, double>{0, 0} : b->second;
      if (!stock::balance_moved(old.first, old.second, quantity, avg)) continue;
      ++rows_updated;
      // Counting goes on past the cap: with 620 moved balances the answer lists 500 and reports
      // 620.
      if (changes.size() >= kChangesShown) continue;
      auto n = names.find(key.product_id);
      changes.push_back(Value::object({{"lot_serial", key.lot_serial},
                                       {"new_avg_cost", avg},
                                       {"new_quantity", quantity},
                                       {"old_avg_cost", old.second},
                                       {"old_quantity", old.first},
                                       {"product_code", n == names.end() ? std::string() : n->second.first},
                                       {"product_id", key.product_id},
                                       {"product_name", n == names.end() ? std::string() : n->second.second},
                                       {"warehouse_id", key.warehouse_id}}));
    }
  });
  return Value::object({{"applied", apply},
                        {"changes", std::move(changes)},
                        {"inventory_rows_updated", rows_updated},
                        {"method", "weighted_average_replay"},
                        {"movements_updated", static_cast<std::int64_t>(movement_changes.size())},
                        {"updated_lines", static_cast<std::int64_t>(line_changes.size())}});
}

namespace {

http::Response answer(Value data) {
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

// Runs the same replay as the real recalculation, whole-ledger lock and updates included, so its
// figures come from the same code. It therefore holds up documents just as long.
http::Response cost_recalc_preview(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  require_recalc_cost_permission(pool, caller.sub);
  const auto lines = stock::detail::db_step("cost_recalc_preview: đếm dòng bán",
                          [&] { return pool.query("SELECT COUNT(*) AS c FROM sale_order_items")[0].i64(0); });
  auto tx = stock::detail::db_step("cost_recalc_preview", [&] { return pool.begin(); });
  auto result = run_cost_replay(tx, false);
  // This rollback is what makes it a preview; the result is already held in memory and survives
  // it.
  stock::detail::db_step("cost_recalc_preview: huỷ giao dịch", [&] { tx.rollback(); });
  result.set("total_lines", lines);
  return answer(std::move(result));
}

http::Response recalculate_cost(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  require_recalc_cost_permission(pool, caller.sub);
  // Taken before the transaction opens, so it marks the start of the run and leaves out any wait
  // for the ledger lock.
  const auto ran_at = unix_now();
  auto tx = stock::detail::db_step("recalculate_cost", [&] { return pool.begin(); });
  auto result = run_cost_replay(tx, true);
  // The answer is built after the commit, so a success response means the new costs are stored.
  stock::detail::db_step("recalculate_cost: ghi giao dịch", [&] { tx.commit(); });
  result.set("ran_at", ran_at);
  return answer(std::move(result));
}

// Shared by the two handlers that rebuild without the replay; the method string tells the client
// which one ran.
Value report_value(const stock::RebuildReport& report, std::string_view method) {
  Value details = Value::array();
  for (const auto& d : report.details)
    details.push_back(Value::object({{"lot_serial", d.key.lot_serial},
                                     {"new_avg_cost", d.new_avg_cost},
                                     {"new_quantity", d.new_quantity},
                                     {"old_avg_cost", d.old_avg_cost},
                                     {"old_quantity", d.old_quantity},
                                     {"product_id", d.key.product_id},
                                     {"warehouse_id", d.key.warehouse_id}}));
  return Value::object({{"details", std::move(details)},
                        {"keys_scanned", report.keys_scanned},
                        {"method", method},
                        {"orphans_removed", report.orphans_removed},
                        {"rows_changed", report.rows_changed},
                        {"total_abs_cost_diff", report.total_abs_cost_diff}});
}

// Rebuilds the balances from movement costs as they are stored. No movement or sale line is
// recosted here.
http::Response recompute_inventory_cost(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  require_recalc_cost_permission(pool, caller.sub);
  auto tx = stock::detail::db_step("recompute_inventory_cost", [&] { return pool.begin(); });
  stock::lock_whole_ledger(tx);
  auto report = stock::recompute_inventory_from_movements(tx, "Dựng lại tồn kho");
  stock::detail::db_step("recompute_inventory_cost: ghi giao dịch", [&] { tx.commit(); });
  return answer(report_value(report, "ledger_replay"));
}

http::Response recompute_cost_vat_flag(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  require_recalc_cost_permission(pool, caller.sub);
  // This flag is only reported back in the answer; of the two settings, the restamping receives
  // just the fee flag.
  const bool cost_includes_vat = db::get_config_flag(pool, "gia_von_gom_vat", false);
  const bool fee_in_cost = db::get_config_flag(pool, "phi_mua_vao_gia_von", true);
  const auto orders = stock::detail::db_step("recompute_cost_vat_flag: đọc đơn mua", [&] {
    std::vector<std::string> out;
    for (auto row : pool.query("SELECT id FROM purchase_orders ORDER BY order_date, id")) out.push_back(row.str(0));
    return out;
  });
  auto tx = stock::detail::db_step("recompute_cost_vat_flag", [&] { return pool.begin(); });
  stock::lock_whole_ledger(tx);
  log::info(log::kDb, "Áp lại phương pháp thuế: " + std::to_string(orders.size()) + " đơn mua");
  // Adds up the entries each order's restamping returns, so an order can add several or none. The
  // number of orders is reported separately.
  std::int64_t restamped = 0;
  for (const auto& id : orders)
    restamped += static_cast<std::int64_t>(stock::restamp_purchase_inbound_costs(tx, id, fee_in_cost).size());
  // Has to follow the restamping, so the balances are built on the new purchase costs. Both share
  // one transaction and are committed together.
  auto report = stock::recompute_inventory_from_movements(tx, "Áp lại phương pháp thuế");
  stock::detail::db_step("recompute_cost_vat_flag: ghi giao dịch", [&] { tx.commit(); });
  auto data = report_value(report, "reapply_per_order_vat_then_replay");
  data.set("cost_includes_vat", cost_includes_vat);
  data.set("purchase_orders_in_scope", static_cast<std::int64_t>(orders.size()));
  data.set("purchase_movements_updated", restamped);
  return answer(std::move(data));
}

}  // namespace

// The table attaches no access check of its own; each handler authenticates the caller and asks
// for the permission first.
std::vector<Route> cost_tool_routes() {
  return {
      {"GET", "/api/tools/cost-recalc-preview", cost_recalc_preview},
      {"POST", "/api/tools/recalculate-cost", recalculate_cost},
      {"POST", "/api/admin/recompute-inventory-cost", recompute_inventory_cost},
      {"POST", "/api/admin/recompute-cost-vat-flag", recompute_cost_vat_flag},
  };
}

}  // namespace korvani::handlers
