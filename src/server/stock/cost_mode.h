// The costing settings and the unit cost that outbound lines take from the current stock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
}

namespace korvani::stock {

enum class CostScope { Warehouse, Company };
enum class CostMethod { Moving, Monthly, Specific };

// The stored value of an app_config key; no row or a failing read gives "" (never fails).
std::string read_config_value(db::Executor& ex, std::string_view key) noexcept;

CostScope parse_cost_scope(std::string_view text);
CostMethod parse_cost_method(std::string_view text);
// The canonical stored words.
std::string_view cost_scope_word(CostScope scope);
std::string_view cost_method_word(CostMethod method);

// Read on every call, never cached.
CostScope read_cost_scope(db::Executor& ex) noexcept;
CostMethod read_cost_method(db::Executor& ex) noexcept;
bool is_company_cost_scope(db::Executor& ex) noexcept;

// Unit cost of an outbound line from the inventory rows: the lot's own cost when it has one,
// else the company-wide or the warehouse average. Failures are internal errors.
double current_unit_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                         std::optional<std::string_view> lot_serial);

}  // namespace korvani::stock
