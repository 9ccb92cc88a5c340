// Query and body records of the stock reports and of month closing.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/json/json.h"

namespace korvani::reports {

struct InventoryReportQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> product_id;
  static constexpr auto fields = json::fields(
      "InventoryReportQuery", json::opt("from_date", &InventoryReportQuery::from_date),
      json::opt("to_date", &InventoryReportQuery::to_date), json::opt("warehouse_id", &InventoryReportQuery::warehouse_id),
      json::opt("product_id", &InventoryReportQuery::product_id));
};

struct InventoryValueQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> warehouse_id;
  static constexpr auto fields = json::fields(
      "InventoryValueQuery", json::opt("from_date", &InventoryValueQuery::from_date),
      json::opt("to_date", &InventoryValueQuery::to_date), json::opt("warehouse_id", &InventoryValueQuery::warehouse_id));
};

// The body of closing and reopening a month. Members are taken as sent and read leniently: one
// that is missing, not an integer or outside 32 bits reads 0.
struct PeriodBody {
  std::optional<json::Value> year;
  std::optional<json::Value> month;
  static constexpr auto fields =
      json::fields("PeriodBody", json::opt("year", &PeriodBody::year), json::opt("month", &PeriodBody::month));
};

}  // namespace korvani::reports
