// Product units: the rule every unit list of one product obeys, the tables whose rows name a
// product's unit, and the conversion of a line quantity to the base unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {
class Executor;
}
namespace korvani::api::master {
struct ProductUnitInput;
}

namespace korvani::master {

// Throws AppError BadRequest at the first item that breaks a rule; blank names are skipped.
void validate_product_units(const std::vector<api::master::ProductUnitInput>& units, std::string_view base_unit);

// Base tables of the current schema with both a product_id and a unit column, by name.
std::vector<std::string> unit_tables(db::Executor& db);
// Some row of those tables names this product in this unit (compared exactly).
bool unit_in_use(db::Executor& db, std::string_view product_id, std::string_view unit,
                 const std::vector<std::string>& tables);

// quantity × the unit's conversion factor; a unit without a row, or with a factor that is
// not above 0, converts 1:1. A database failure is thrown, never taken as a factor of 1.
double to_base_quantity(db::Executor& db, std::string_view product_id, std::string_view unit_name, double quantity);

}  // namespace korvani::master
