/*
 * Sums a warehouse's stock per product and words the largest remainder as a sentence, adding how
 * many other products are left. Quantities are rounded to thousandths and written from whole
 * numbers, which keeps binary fractions out of the text.
 */
#include "server/master/warehouse_stock.h"

#include <cmath>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/text.h"

namespace korvani::master {

std::string stock_quantity_text(double quantity) {
  const double x = std::round(quantity * 1000.0) / 1000.0;
  const double magnitude = std::fabs(x);
  // Beyond this no thousandth is representable; the whole part alone is written.
  if (!(magnitude < 9e15)) return format_money(std::trunc(x));
  // Below 9e15 the product stays under 9e18, which fits a long long.
  const long long milli = std::llround(magnitude * 1000.0);
  std::string out = format_thousands(milli / 1000);
  if (x < 0 && milli != 0) out.insert(out.begin(), '-');
  if (const long long fraction = milli % 1000; fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Restores leading zeros before the trailing ones go: 1234.05 leaves fraction 50, padded to
    // "050", then cut to "05".
    digits.insert(digits.begin(), 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += ',';
    out += digits;
  }
  return out;
}

std::optional<std::string> describe_warehouse_stock(db::Executor& db, std::string_view warehouse_id) {
  // Looked up first, so an unknown id is an error and not an empty warehouse.
  auto warehouse = db.run("SELECT name FROM warehouses WHERE id = $1", {warehouse_id});
  if (warehouse.empty()) throw AppError::not_found("Không tìm thấy kho");
  // Grouping by id keeps products of the same name apart. Rows of +5 and -5 cancel out and are
  // dropped, while a negative sum counts by its size and may come first.
  auto rows = db.run(
      "SELECT p.name, COALESCE(p.unit, ''), SUM(i.quantity)::DOUBLE PRECISION AS q "
      "FROM inventory i JOIN products p ON p.id = i.product_id "
      "WHERE i.warehouse_id = $1 "
      "GROUP BY p.id, p.name, p.unit "
      "HAVING ABS(SUM(i.quantity)) > 0.0000001 "
      "ORDER BY ABS(SUM(i.quantity)) DESC, p.name",
      {warehouse_id});
  if (rows.empty()) return std::nullopt;
  auto first = rows[0];
  std::string unit = first.str(1);
  std::string out = "Kho '" + warehouse[0].str(0) + "' vẫn còn tồn " + stock_quantity_text(first.f64(2));
  if (!unit.empty()) out += " " + unit;
  out += " " + first.str(0);
  // Three remaining products give "và 2 mặt hàng khác".
  if (rows.size() > 1) out += " và " + std::to_string(rows.size() - 1) + " mặt hàng khác";
  return out;
}

}  // namespace korvani::master
