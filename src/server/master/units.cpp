/*
 * Validates a product's unit list, finds whether a unit is named by stored rows, and converts
 * quantities to the base unit. Validation works on the input alone, without the database. For the
 * usage check, unit_tables supplies the table list that unit_in_use goes through, so one list can
 * serve several units.
 */
#include "server/master/units.h"

#include <cmath>
#include <set>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/master_records.h"
#include "server/text.h"

namespace korvani::master {

void validate_product_units(const std::vector<api::master::ProductUnitInput>& units, std::string_view base_unit) {
  const std::string base_trimmed = trimmed(base_unit);
  // Names are compared trimmed and in lower case, so " Hộp " and "hộp" are one unit; the trimmed
  // original is kept for the messages.
  const std::string base = to_lower_unicode(base_trimmed);
  std::set<std::string> seen;
  bool base_seen = false;
  for (const auto& u : units) {
    const std::string name = trimmed(u.unit_name);
    // Skipped before the factor is looked at, so a blank line with factor 0 is no error.
    if (name.empty()) continue;
    // Infinity would pass the test against 0, hence the finite check.
    if (!std::isfinite(u.conversion_factor) || !(u.conversion_factor > 0))
      throw AppError::bad_request("Hệ số quy đổi của đơn vị '" + name + "' phải là số lớn hơn 0");
    const std::string lower = to_lower_unicode(name);
    if (!seen.insert(lower).second)
      throw AppError::bad_request("Đơn vị '" + name +
                                  "' bị khai báo trùng — mỗi đơn vị chỉ được khai báo một lần cho một hàng");
    // A list without a base item is accepted; one that is present must carry the product's own
    // unit name.
    if (u.is_base) {
      if (base_seen) throw AppError::bad_request("Mỗi hàng chỉ có MỘT đơn vị cơ sở");
      if (lower != base)
        throw AppError::bad_request("Đơn vị cơ sở phải là '" + base_trimmed + "' (đơn vị tính chính của hàng), không phải '" +
                                    name + "'");
      base_seen = true;
      // Allows for floating-point noise: 1.0000000001 passes, 1.001 is refused.
      if (std::fabs(u.conversion_factor - 1.0) > 1e-9)
        throw AppError::bad_request("Đơn vị cơ sở '" + name + "' phải có hệ số quy đổi = 1");
    } else if (lower == base) {
      throw AppError::bad_request("Đơn vị quy đổi '" + name + "' trùng tên đơn vị cơ sở của hàng");
    }
  }
}

std::vector<std::string> unit_tables(db::Executor& db) {
  // The self-join demands both columns in the same table, and the BASE TABLE condition leaves out
  // views.
  auto rows = db.run(
      "SELECT c1.table_name::text FROM information_schema.columns c1 "
      "JOIN information_schema.columns c2 ON c2.table_schema = c1.table_schema AND c2.table_name = c1.table_name "
      "AND c2.column_name = 'unit' "
      "JOIN information_schema.tables t ON t.table_schema = c1.table_schema AND t.table_name = c1.table_name "
      "AND t.table_type = 'BASE TABLE' "
      "WHERE c1.table_schema = current_schema() AND c1.column_name = 'product_id' ORDER BY 1");
  std::vector<std::string> out;
  for (auto row : rows) out.push_back(row.str(0));
  return out;
}

bool unit_in_use(db::Executor& db, std::string_view product_id, std::string_view unit,
                 const std::vector<std::string>& tables) {
  // The names come from the information schema, never from a request.
  for (const auto& table : tables) {
    // A table name cannot be a bound parameter, so it is quoted into the text; product and unit
    // stay bound.
    auto rows = db.run("SELECT EXISTS(SELECT 1 FROM " + quoted_identifier(table) +
                           " WHERE product_id = $1 AND unit = $2)",
                       {product_id, unit});
    if (rows[0].boolean(0)) return true;
  }
  return false;
}

double to_base_quantity(db::Executor& db, std::string_view product_id, std::string_view unit_name, double quantity) {
  // The name is matched exactly, without the trimming and lower-casing used in validation.
  auto rows = db.run("SELECT conversion_factor FROM product_units WHERE product_id = $1 AND unit_name = $2 LIMIT 1",
                     {product_id, unit_name});
  double factor = 1;
  if (!rows.empty()) {
    auto stored = rows[0].opt_f64(0);
    if (stored && *stored > 0) factor = *stored;  // NaN is not above 0
  }
  // With a stored factor of 12, a quantity of 3 gives 36; without a usable factor it stays 3.
  return quantity * factor;
}

}  // namespace korvani::master
