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

#include "server/db/binary_cursor.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/inventory/common.h"
#include "server/inventory/stocktakes.h"
#include "server/inventory/surplus_cost.h"
#include "server/stock/ledger.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

using json::Value;

constexpr double kZero = 1e-9;

// Rows of the movement read per batch: large enough that a fetch's round trip is small beside
// its rows, small enough that a batch stays in cache while it is decoded.
constexpr int kOnHandBatchRows = 16384;

// A movement as the replay needs it. Its id lives in its position's id buffer: the batch it
// came in is gone by the time the position is sorted.
struct OnHandMove {
  std::int64_t date = 0;
  std::int64_t created_at = 0;
  double quantity = 0;
  double unit_cost = 0;
  std::uint32_t id_at = 0;
  std::uint32_t id_size = 0;
  bool inbound = false;
};

struct Position {
  std::string product_id;
  std::string lot;
  stock::ReplayState state;
  std::vector<OnHandMove> moves;
  std::string ids;
};

// Business date, inflows first within a date, creation time, id (in byte order).
void sort_for_replay(Position& p) {
  const std::string_view ids = p.ids;
  auto id_of = [ids](const OnHandMove& m) { return ids.substr(m.id_at, m.id_size); };
  auto before = [&](const OnHandMove& a, const OnHandMove& b) {
    if (a.date != b.date) return a.date < b.date;
    if (a.inbound != b.inbound) return a.inbound;
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return id_of(a) < id_of(b);
  };
  // Movements are mostly written in business order: a sorted run costs one pass.
  if (!std::is_sorted(p.moves.begin(), p.moves.end(), before)) std::sort(p.moves.begin(), p.moves.end(), before);
}

template <class T>
T present(const std::optional<T>& v, const char* column) {
  if (!v) throw Error(std::string("inventory_movements.") + column + " is NULL");
  return *v;
}

struct ProductFold {
  double total = 0;
  double positive_value = 0;
  double positive_quantity = 0;
  std::vector<Value> lots;
};

}  // namespace

Value stocktake_on_hand(db::Pool& pool, const std::string& warehouse_id, std::optional<std::int64_t> as_of,
                        bool show_cost) {
  // One read-only snapshot for the document dates, the movements and the products.
  auto ex = pool.begin();
  ex.exec("SET TRANSACTION READ ONLY");
  const std::int64_t cut = day_end_ts(as_of.value_or(unix_now()));
  // Dated by their documents here, from one read of the document dates, and ordered here:
  // cheaper than a join and a sort of every movement in the database.
  std::unordered_map<std::string, std::int64_t> dates;
  for (auto row : ex.exec("SELECT ref_type || chr(1) || id, d FROM (" + stock::dated_documents_sql() +
                          ") docs WHERE d IS NOT NULL"))
    dates.emplace(row.str(0), row.i64(1));
  std::vector<Position> positions;
  {
    std::unordered_map<std::string, std::uint32_t> index;
    // The movements come in binary batches, each decoded while the server makes the next.
    db::BinaryCursor moves(ex, "stocktake_on_hand_moves",
                           "SELECT product_id, COALESCE(lot_serial, ''), movement_type = 'in', quantity, unit_cost, "
                           "COALESCE(ref_type, ''), COALESCE(ref_id, ''), created_at, id FROM inventory_movements "
                           "WHERE warehouse_id = $1",
                           {warehouse_id}, kOnHandBatchRows);
    std::string name;
    // The movements of one document are mostly read one after another: the last document's
    // date serves them without a look-up.
    std::string last_ref_type, last_ref_id;
    std::int64_t last_date = 0;
    bool have_last = false;
    while (!moves.done()) {
      const db::BinaryRows batch = moves.next();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        OnHandMove m;
        m.created_at = present(batch.i64(i, 7), "created_at");
        const auto ref_type = batch.text(i, 5), ref_id = batch.text(i, 6);
        if (have_last && ref_type == last_ref_type && ref_id == last_ref_id) {
          m.date = last_date < 0 ? m.created_at : last_date;
        } else {
          // -1: no document date, the movement's own time stands in.
          std::int64_t date = -1;
          if (stock::is_undated_ref_type(ref_type)) {
            date = 0;
          } else {
            name.assign(ref_type);
            name.push_back('\1');
            name.append(ref_id);
            if (auto d = dates.find(name); d != dates.end()) date = d->second;
          }
          last_ref_type.assign(ref_type);
          last_ref_id.assign(ref_id);
          last_date = date;
          have_last = true;
          m.date = date < 0 ? m.created_at : date;
        }
        if (m.date > cut) continue;
        const auto product = batch.text(i, 0), lot = batch.text(i, 1);
        name.assign(product);
        name.push_back('\0');
        name.append(lot);
        auto [it, added] = index.try_emplace(name, static_cast<std::uint32_t>(positions.size()));
        if (added) positions.push_back({std::string(product), std::string(lot), {}, {}, {}});
        m.inbound = present(batch.boolean(i, 2), "movement_type");
        auto& p = positions[it->second];
        const auto id = batch.text(i, 8);
        const auto sound =
            stock::sound_movement(present(batch.f64(i, 3), "quantity"), present(batch.f64(i, 4), "unit_cost"), id);
        m.quantity = sound.quantity;
        m.unit_cost = sound.unit_cost;
        if (p.ids.size() > UINT32_MAX - id.size()) throw Error("too many movements in one stock position");
        m.id_at = static_cast<std::uint32_t>(p.ids.size());
        m.id_size = static_cast<std::uint32_t>(id.size());
        p.ids.append(id);
        p.moves.push_back(m);
      }
  }
  }
  // Only the order within a position matters to its replay: each is sorted and replayed apart.
  for (auto& p : positions) {
    sort_for_replay(p);
    auto& s = p.state;
    for (const auto& m : p.moves)
      s = stock::apply_cost_movement(m.inbound ? "in" : "out", s.quantity, s.avg_cost, m.quantity, m.unit_cost);
    p.moves = {};
    p.ids = {};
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
