/*
 * Turns what a document line carries into values stock can book, and refuses by throwing AppError
 * what cannot be booked. The unit name sent with a line is matched against the product's
 * declarations, which gives a LineUnit; its factor then scales the quantity to base units, and
 * that result is what the whole-number check expects. No state is kept between calls, and the
 * database is only read.
 */
#include "server/stock/line_rules.h"

#include <cmath>
#include <cstdio>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/stock/db_step.h"
#include "server/text.h"

namespace korvani::stock {

std::optional<std::string> normalize_lot(const std::optional<std::string>& lot_serial) {
  if (!lot_serial) return std::nullopt;
  std::string t = trimmed(*lot_serial);
  if (t.empty()) return std::nullopt;
  return t;
}

LineUnit resolve_line_unit(db::Executor& ex, std::string_view product_id, const std::optional<std::string>& unit) {
  auto product = detail::db_step([&] {
    return ex.run("SELECT COALESCE(code,''), COALESCE(name,''), COALESCE(unit,'') FROM products WHERE id = $1",
                  {product_id});
  });
  if (product.empty()) throw AppError::not_found("Không tìm thấy mặt hàng");
  LineUnit out;
  out.base_unit = product[0].str(2);
  out.unit = out.base_unit;
  const std::string sent = unit ? trimmed(*unit) : std::string();
  if (sent.empty()) return out;
  const std::string wanted = to_lower_unicode(sent);
  // The product's own unit is tried first, so a product_units row of the same name cannot give it
  // another factor.
  if (to_lower_unicode(trimmed(out.base_unit)) == wanted) return out;
  auto units = detail::db_step([&] {
    return ex.run("SELECT unit_name, conversion_factor FROM product_units WHERE product_id = $1 ORDER BY unit_name",
                  {product_id});
  });
  for (auto row : units) {
    if (to_lower_unicode(trimmed(row.view(0))) != wanted) continue;
    // The declared spelling replaces the sent one: " THÙNG " matched against a row "Thùng" leaves
    // as "Thùng".
    out.unit = row.str(0);
    out.is_base = false;
    auto factor = row.opt_f64(1);
    // A null or infinite factor also falls back to 1, and NaN fails the > 0 test.
    out.factor = factor && *factor > 0 && std::isfinite(*factor) ? *factor : 1.0;
    return out;
  }
  throw AppError::bad_request("Đơn vị '" + sent + "' không thuộc hàng '" + product[0].str(0) + " - " +
                              product[0].str(1) + "'");
}

double line_base_quantity(double quantity, const LineUnit& unit) {
  const double base = quantity * unit.factor;
  // Two finite inputs can still overflow, as 1e200 × 1e200 does; a NaN quantity is refused here
  // too.
  if (!std::isfinite(base)) throw AppError::bad_request("Số lượng quy về đơn vị cơ sở quá lớn");
  return base;
}

void check_whole_base_quantity(db::Executor& ex, std::string_view base_unit, double base_quantity,
                               std::optional<int> fixed_decimals) {
  const auto listed = detail::db_step(
      [&] { return ex.run("SELECT COUNT(*) FROM units_must_round WHERE unit_name = $1", {base_unit})[0].i64(0); });
  if (listed == 0) return;
  // The tolerance absorbs float error from the multiplication: 2.9999999999996 passes as 3, while
  // 2.5 goes on to the refusal.
  if (std::fabs(base_quantity - std::round(base_quantity)) < 1e-9) return;
  std::string shown = format_quantity(base_quantity);
  if (fixed_decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", *fixed_decimals, base_quantity);
    shown = buf;
  }
  throw AppError::bad_request("Số lượng quy về đơn vị cơ sở '" + std::string(base_unit) + "' bị lẻ (" + shown +
                              ") — đơn vị này bắt buộc làm tròn");
}

std::string plain_quantity_text(double quantity) {
  if (!std::isfinite(quantity)) return "0";
  const double x = std::round(quantity * 1000.0) / 1000.0;
  char buf[64];
  // Printing three decimals guarantees a "." that stops the zero stripping, so 100 becomes
  // "100.000", "100." and then "100". 2.5 goes "2.500", "2.5", "2,5". A tiny negative such as
  // -0.0004 is left as "-0", hence the sign fix below.
  std::snprintf(buf, sizeof buf, "%.3f", x);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  for (auto& c : s)
    if (c == '.') c = ',';
  return s;
}

}  // namespace korvani::stock
