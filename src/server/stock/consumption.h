// How much of a document's inbound stock has gone out again, and to which documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/json/value.h"
#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
class Result;
}  // namespace korvani::db

namespace korvani::stock {

struct Consumer {
  std::string doc_type, id, no;
  std::int64_t date = 0;  // business time of its first uncovered movement
  double qty = 0;
  std::string label;
};

struct KeyConsumption {
  StockKey key;
  double inbound_base = 0;
  double consumed_base = 0;
  std::string base_unit;
  std::vector<Consumer> consumers;
};

struct ConsumptionLine {
  std::string id;
  StockKey key;
  double base_quantity = 0;
  double conversion_factor = 1;
};

// The lines of an inbound document out of rows (id, product_id, unit, quantity, lot_serial,
// warehouse_id) in line order: the line's warehouse or the document's, the lot trimmed, the
// quantity in base units and the base units of one line unit.
std::vector<ConsumptionLine> consumption_lines(db::Executor& ex, const db::Result& rows,
                                               std::string_view doc_warehouse_id);

// The whole answer of an inbound document: the analysis of its positions and its lines, read by
// `lines_sql` (rows as consumption_lines takes them; one parameter, the document id).
json::Value document_lot_consumption(db::Executor& ex, std::string_view ref_type, std::string_view id,
                                     std::string_view lines_sql, std::string_view doc_warehouse_id);

// ref_type "purchase", "transfer" or "opening" and the document id; failures are internal errors.
std::vector<KeyConsumption> find_inbound_consumers(db::Executor& ex, std::string_view ref_type,
                                                   std::string_view ref_id);
// The consumption answer object {"consumed", "keys", "lines", "refs"}.
json::Value build_lot_consumption(const std::vector<KeyConsumption>& keys, const std::vector<ConsumptionLine>& lines);

// c / factor in the line's unit to three decimals, rounded up, floating-point noise first taken off.
double consumed_in_line_unit(double consumed_base, double conversion_factor);

}  // namespace korvani::stock
