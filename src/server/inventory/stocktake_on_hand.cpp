// The on-hand view that fills a stocktake form: a warehouse's stock per product and lot at the
// end of a day, replayed from its movements (business date, inflows first, creation time, id)
// without closed-month anchors, so a past date shows the stock as it stood then.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/db/pool.h"
#include "server/inventory/common.h"
#include "server/inventory/stocktakes.h"
#include "server/inventory/surplus_cost.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

using json::Value;

constexpr double kZero = 1e-9;

struct Position {
  std::string product_id;
  std::string lot;
  stock::ReplayState state;
};

struct ProductFold {
  double total = 0;
  double positive_value = 0;
  double positive_quantity = 0;
  std::vector<Value> lots;
};

}  // namespace

Value stocktake_on_hand(db::Pool& pool, const std::string& warehouse_id, std::optional<std::int64_t> as_of,
                        bool show_cost) {
  // One read-only snapshot for the movements and the products. The ordered read of a large
  // warehouse sorts in memory rather than on disk, and is too plain to gain from compiling.
  auto ex = pool.begin();
  ex.exec("SET TRANSACTION READ ONLY");
  ex.exec("SET LOCAL work_mem = '64MB'");
  ex.exec("SET LOCAL jit = off");
  const std::int64_t cut = day_end_ts(as_of.value_or(unix_now()));
  const auto dated = stock::movement_date_join_sql("m");
  // The database orders the rows (the same work as any ordered read of them); each row is
  // replayed as it is read, so no row is held beyond the result.
  auto r = ex.exec("SELECT m.product_id, COALESCE(m.lot_serial, ''), m.movement_type = 'in', m.quantity, m.unit_cost "
                  "FROM inventory_movements m" +
                      dated.join + " WHERE m.warehouse_id = $1 AND " + dated.date + " <= $2 ORDER BY " + dated.date +
                      ", m.movement_type <> 'in', m.created_at, m.id",
                  {warehouse_id, cut});
  std::unordered_map<std::string, std::uint32_t> index;
  std::vector<Position> positions;
  std::string name;
  for (auto row : r) {
    name.assign(row.view(0));
    name.push_back('\0');
    name.append(row.view(1));
    auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(positions.size()));
    if (added) positions.push_back({row.str(0), row.str(1), {}});
    auto& s = positions[it->second].state;
    s = stock::apply_cost_movement(row.boolean(2) ? "in" : "out", s.quantity, s.avg_cost, row.f64(3), row.f64(4));
  }

  // Folded per product in (product, lot) order, the no-lot stock first within a product.
  std::sort(positions.begin(), positions.end(), [](const Position& a, const Position& b) {
    if (int c = a.product_id.compare(b.product_id)) return c < 0;
    return a.lot < b.lot;
  });
  std::map<std::string, ProductFold> products;
  for (const auto& p : positions) {
    const double q = std::fabs(p.state.quantity) < kZero ? 0.0 : p.state.quantity;
    auto& f = products[p.product_id];
    f.total += q;
    if (q > 0) {
      f.positive_value += p.state.avg_cost * q;
      f.positive_quantity += q;
    }
    if (q != 0)
      f.lots.push_back(Value::object({{"lot_serial", p.lot.empty() ? Value() : Value(p.lot)},
                                      {"quantity", number_or_null(q)},
                                      {"avg_cost", show_cost ? number_or_null(p.state.avg_cost) : Value()}}));
  }
  std::erase_if(products, [](const auto& entry) { return !(entry.second.total > kZero); });

  Value rows = Value::array();
  if (!products.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, fold] : products) ids.push_back(id);
    for (auto row : ex.exec("SELECT id, code, name, unit FROM products WHERE id = ANY($1) ORDER BY code", {ids})) {
      auto it = products.find(row.str(0));
      if (it == products.end()) continue;
      auto& f = it->second;
      const double avg = f.positive_quantity > 0 ? f.positive_value / f.positive_quantity : 0.0;
      rows.push_back(Value::object({{"product_id", row.str(0)},
                                    {"product_code", text_or_null(row.opt_str(1))},
                                    {"product_name", text_or_null(row.opt_str(2))},
                                    {"unit", text_or_null(row.opt_str(3))},
                                    {"quantity", number_or_null(f.total)},
                                    {"avg_cost", show_cost ? number_or_null(avg) : Value()},
                                    {"lots", Value(std::move(f.lots))}}));
    }
  }
  ex.commit();
  return Value::object({{"data", std::move(rows)}, {"as_of", cut}});
}

}  // namespace korvani::inventory
