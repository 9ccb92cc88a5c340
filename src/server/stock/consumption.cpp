/*
 * Works out how much of the stock one document brought in has since gone out, and through which
 * documents. The ledger of each position the document fed is replayed without the document's own
 * entries, and the outflows left uncovered become its consumers. The consumed amounts are then
 * dealt out to the document's lines and returned as one JSON answer. Positions and lines meet
 * through the StockKey of product, warehouse and lot, so both sides must build that key alike.
 */
#include "server/stock/consumption.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "server/db/pool.h"
#include "server/master/units.h"
#include "server/stock/blockers.h"
#include "server/stock/db_step.h"
#include "server/stock/guards.h"

namespace korvani::stock {
namespace {

// JSON has no notation for NaN or infinity, so such a figure becomes a default Value instead.
json::Value number(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(); }

}  // namespace

std::vector<KeyConsumption> find_inbound_consumers(db::Executor& ex, std::string_view ref_type,
                                                   std::string_view ref_id) {
  // Lines that share product, warehouse and lot are summed into one position, and a NULL lot
  // counts as the empty lot.
  auto inbound = detail::db_step([&] {
    return ex.run(
        "SELECT product_id, warehouse_id, COALESCE(lot_serial,''), SUM(quantity)::FLOAT8 FROM inventory_movements "
        "WHERE ref_type = $1 AND ref_id = $2 AND movement_type = 'in' GROUP BY product_id, warehouse_id, "
        "COALESCE(lot_serial,'') ORDER BY 1, 2, 3",
        {ref_type, ref_id});
  });
  std::vector<KeyConsumption> out;
  for (auto row : inbound) {
    KeyConsumption kc;
    kc.key = {row.str(0), row.str(1), row.str(2)};
    kc.inbound_base = row.opt_f64(3).value_or(0);

    auto ledger = load_stock_ledger(ex, kc.key);
    // The lowest balance with the document still in place becomes the start, so a deficit that
    // existed anyway is not blamed on its removal. Ledger -5, +10 (this document), -3 runs -5, 5,
    // 2 and gives start -5. Without the document it runs -5, -8, and just the last outflow counts,
    // with 3.
    double balance = 0, start = 0;
    for (const auto& e : ledger) {
      balance += e.delta;
      start = std::min(start, balance);
    }
    // This must come after the loop above, which needs the document's entries, and before the
    // deltas are copied, because the indexes in the found points are used on this shortened
    // ledger.
    std::erase_if(ledger, [&](const LedgerEntry& e) { return e.ref_type == ref_type && e.ref_id == ref_id; });
    std::vector<double> deltas;
    deltas.reserve(ledger.size());
    for (const auto& e : ledger) deltas.push_back(e.delta);
    auto found = find_negative_points(deltas, start);
    kc.base_unit = product_code_name_unit(ex, kc.key.product_id).unit;
    if (found) {
      double total = 0;
      for (const auto& [index, shortfall] : found->points) {
        const auto& e = ledger[index];
        // One document can have several uncovered movements; they merge into one consumer by type
        // and id. Points come in ledger order, so the date kept is that of the first.
        auto it = std::find_if(kc.consumers.begin(), kc.consumers.end(),
                               [&](const Consumer& c) { return c.id == e.ref_id && c.doc_type == e.ref_type; });
        if (it != kc.consumers.end()) {
          it->qty += shortfall;
        } else if (auto meta = movement_ref_meta(e.ref_type)) {
          kc.consumers.push_back({e.ref_type, e.ref_id,
                                  lookup_doc_no(ex, meta->table, meta->number_column, e.ref_id).value_or(e.ref_id),
                                  e.time, shortfall, std::string(meta->label)});
        } else {
          // A type outside the catalogue has no table to take a number from, so the id serves as
          // number and the type as label.
          kc.consumers.push_back({e.ref_type, e.ref_id, e.ref_id, e.time, shortfall, e.ref_type});
        }
        total += shortfall;
      }
      // The sum of shortfalls can exceed what came in. With +10 (this document), -10, +10, -10 the
      // replay without it runs -10, 0, -10, so the shortfalls add up to 20 while the document
      // supplied 10. The cap applies to the position's total; the consumers keep their uncapped
      // quantities.
      kc.consumed_base = std::min(total, std::max(kc.inbound_base, 0.0));
    }
    out.push_back(std::move(kc));
  }
  return out;
}

std::vector<ConsumptionLine> consumption_lines(db::Executor& ex, const db::Result& rows,
                                               std::string_view doc_warehouse_id) {
  std::vector<ConsumptionLine> out;
  for (auto row : rows) {
    const double quantity = row.f64(3);
    ConsumptionLine line;
    line.id = row.str(0);
    line.key = {row.str(1), line_warehouse(row.opt_str(5), doc_warehouse_id), line_lot(row.opt_str(4))};
    line.base_quantity = master::to_base_quantity(ex, row.str(1), row.str(2), quantity);
    // A line of nothing still shows its share in its own unit.
    line.conversion_factor = std::fabs(quantity) > 1e-12 ? line.base_quantity / quantity
                                                         : master::to_base_quantity(ex, row.str(1), row.str(2), 1);
    out.push_back(std::move(line));
  }
  return out;
}

json::Value document_lot_consumption(db::Executor& ex, std::string_view ref_type, std::string_view id,
                                     std::string_view lines_sql, std::string_view doc_warehouse_id) {
  // The positions come from the stored movements and the lines from the caller's query;
  // build_lot_consumption joins them by key.
  auto keys = find_inbound_consumers(ex, ref_type, id);
  auto rows = detail::db_step([&] { return ex.run(lines_sql, {id}); });
  return build_lot_consumption(keys, consumption_lines(ex, rows, doc_warehouse_id));
}

double consumed_in_line_unit(double consumed_base, double conversion_factor) {
  // A zero or negative factor cannot divide, so the amount is then shown in base units.
  const double f = conversion_factor > 0 ? conversion_factor : 1;
  // Rounding happens in whole thousandths: 5 base units at factor 12 give 416.67, which goes up to
  // 417 and is shown as 0.417.
  const double thousandths = consumed_base / f * 1000;
  // Sums like 0.1 + 0.2 land a hair above the clean value; without the tolerance they would round up a step.
  const double tolerance = 1e-6 + std::fabs(thousandths) * 1e-13;
  const double shown = std::ceil(thousandths - tolerance) / 1000;
  return shown > 0 ? shown : 0.0;  // the tolerance must not turn nothing into -0
}

json::Value build_lot_consumption(const std::vector<KeyConsumption>& keys, const std::vector<ConsumptionLine>& lines) {
  // What is still to be dealt out per position; the lines below draw it down.
  std::map<StockKey, double> left;
  bool consumed = false;
  json::Value key_list = json::Value::array(), refs = json::Value::array(), line_list = json::Value::array();
  for (const auto& k : keys) {
    left[k.key] += k.consumed_base;
    // Amounts up to this limit are treated as rounding residue and do not mark the document as
    // consumed.
    if (k.consumed_base > 0.000001) consumed = true;
    json::Value consumers = json::Value::array();
    for (const auto& c : k.consumers) {
      consumers.push_back(json::Value::object({{"doc_type", c.doc_type},
                                               {"id", c.id},
                                               {"no", c.no},
                                               {"date", c.date},
                                               {"qty", number(c.qty)},
                                               {"label", c.label}}));
      // The same consumers again as one flat list over all positions, so every entry has to carry
      // its own unit, product and warehouse.
      refs.push_back(json::Value::object({{"doc_type", c.doc_type},
                                          {"id", c.id},
                                          {"no", c.no},
                                          {"date", c.date},
                                          {"qty", number(c.qty)},
                                          {"unit", k.base_unit},
                                          {"label", c.label},
                                          {"product_id", k.key.product_id},
                                          {"warehouse_id", k.key.warehouse_id}}));
    }
    key_list.push_back(json::Value::object({{"product_id", k.key.product_id},
                                            {"warehouse_id", k.key.warehouse_id},
                                            {"lot_serial", k.key.lot_serial},
                                            {"inbound_base", number(k.inbound_base)},
                                            {"consumed_base", number(k.consumed_base)},
                                            {"base_unit", k.base_unit},
                                            {"consumers", std::move(consumers)}}));
  }
  for (const auto& line : lines) {
    auto it = left.find(line.key);
    const double x = it == left.end() ? 0.0 : it->second;
    // Lines take their share in the order given, each at most its own base quantity. With 7
    // consumed and lines of 5 and 4, the first takes 5 and the second 2. A line whose key has no
    // position, or whose quantity is negative, takes nothing.
    const double c = std::max(0.0, std::min(x, std::max(line.base_quantity, 0.0)));
    if (it != left.end()) it->second -= c;
    line_list.push_back(json::Value::object({{"item_id", line.id},
                                             {"product_id", line.key.product_id},
                                             {"warehouse_id", line.key.warehouse_id},
                                             {"lot_serial", line.key.lot_serial},
                                             {"consumed_base", number(c)},
                                             {"consumed", number(consumed_in_line_unit(c, line.conversion_factor))}}));
  }
  return json::Value::object({{"consumed", consumed},
                              {"keys", std::move(key_list)},
                              {"lines", std::move(line_list)},
                              {"refs", std::move(refs)}});
}

}  // namespace korvani::stock
