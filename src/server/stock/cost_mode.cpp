/*
 * Reads the costing settings from app_config and computes a unit cost from the inventory rows.
 * Settings pass through tolerant reads and parsers with a default, so a failed read ends in a
 * usable mode, while a failed cost query is thrown as an error. current_unit_cost tries the lot
 * first and then the average that the cost scope selects.
 */
#include "server/stock/cost_mode.h"

#include "server/db/pool.h"
#include "server/stock/db_step.h"
#include "server/text.h"

namespace korvani::stock {
namespace {

// Weighted mean of avg_cost over the rows, negative stock counting as none; with no positive
// stock the highest cost; with no rows 0.
#define KORVANI_WEIGHTED_COST \
  "COALESCE(SUM(GREATEST(quantity,0)*avg_cost)/NULLIF(SUM(GREATEST(quantity,0)),0), MAX(avg_cost), 0)"

// Rows of 10 at 100 and 30 at 200 give 7000 / 40 = 175; a further row of -5 would add nothing to
// either sum.
constexpr std::string_view kLotCost =
    "SELECT " KORVANI_WEIGHTED_COST
    " FROM inventory WHERE product_id = $1 AND warehouse_id = $2 AND COALESCE(lot_serial,'') = $3";
// Spans all warehouses but takes just the rows without a lot.
constexpr std::string_view kCompanyUnlottedCost =
    "SELECT " KORVANI_WEIGHTED_COST " FROM inventory WHERE product_id = $1 AND COALESCE(lot_serial,'') = ''";
constexpr std::string_view kProductCost = "SELECT " KORVANI_WEIGHTED_COST " FROM inventory WHERE product_id = $1";
// Covers every lot in the warehouse, with or without a serial.
constexpr std::string_view kWarehouseCost =
    "SELECT " KORVANI_WEIGHTED_COST " FROM inventory WHERE product_id = $1 AND warehouse_id = $2";

#undef KORVANI_WEIGHTED_COST

// No row and a NULL both become 0, which current_unit_cost reads as no cost found.
double scalar(db::Executor& ex, std::string_view sql, const db::Params& params) {
  return detail::db_step([&] {
    auto r = ex.run(sql, params);
    return r.empty() ? 0.0 : r[0].opt_f64(0).value_or(0.0);
  });
}

}  // namespace

std::string read_config_value(db::Executor& ex, std::string_view key) noexcept {
  return detail::tolerant_read(ex, std::string(), [&] {
    auto r = ex.run("SELECT value FROM app_config WHERE key = $1", {key});
    return r.empty() ? std::string() : r[0].str(0);
  });
}

// Any word other than "company" means Warehouse, including the empty text of a missing setting.
CostScope parse_cost_scope(std::string_view text) {
  return trimmed(text) == "company" ? CostScope::Company : CostScope::Warehouse;
}

CostMethod parse_cost_method(std::string_view text) {
  auto t = trimmed(text);
  if (t == "specific") return CostMethod::Specific;
  if (t == "monthly") return CostMethod::Monthly;
  return CostMethod::Moving;
}

std::string_view cost_scope_word(CostScope scope) { return scope == CostScope::Company ? "company" : "warehouse"; }

std::string_view cost_method_word(CostMethod method) {
  switch (method) {
    case CostMethod::Monthly: return "monthly";
    case CostMethod::Specific: return "specific";
    // Moving leaves the switch and shares the final return, which also answers a value outside the
    // enum.
    case CostMethod::Moving: break;
  }
  return "moving";
}

CostScope read_cost_scope(db::Executor& ex) noexcept { return parse_cost_scope(read_config_value(ex, "cost_scope")); }
CostMethod read_cost_method(db::Executor& ex) noexcept {
  return parse_cost_method(read_config_value(ex, "cost_method"));
}
bool is_company_cost_scope(db::Executor& ex) noexcept { return read_cost_scope(ex) == CostScope::Company; }

double current_unit_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                         std::optional<std::string_view> lot_serial) {
  if (lot_serial) {
    auto lot = trimmed(*lot_serial);
    if (!lot.empty()) {
      double c = scalar(ex, kLotCost, {product_id, warehouse_id, lot});
      // A lot without a positive cost falls through to the averages rather than pricing the line
      // at zero.
      if (c > 0) return c;
    }
  }
  if (is_company_cost_scope(ex)) {
    double c = scalar(ex, kCompanyUnlottedCost, {product_id});
    if (c > 0) return c;
    // Without a positive cost on unlotted stock, the mean over all rows of the product decides,
    // lots included.
    return scalar(ex, kProductCost, {product_id});
  }
  return scalar(ex, kWarehouseCost, {product_id, warehouse_id});
}

}  // namespace korvani::stock
