// What every stock document does to its lines at intake, before any transaction: the lot is
// normalised once, the unit is one the product declares, and the base quantity is whole where
// the product's base unit must stay whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
}

namespace korvani::stock {

// Trimmed; blank or absent is no lot. The one text that keys, checks, rows and movements use.
std::optional<std::string> normalize_lot(const std::optional<std::string>& lot_serial);

struct LineUnit {
  std::string unit;       // the declared name the line is in (the base unit when none was sent)
  bool is_base = true;    // the product's own unit
  double factor = 1;      // base units per line unit
  std::string base_unit;  // the product's unit
};

// Blank or absent is the base unit. Otherwise the unit must be the product's own unit or one
// of its product_units, compared trimmed and case-insensitively; anything else is refused
// with BadRequest "Đơn vị '{}' không thuộc hàng '{} - {}'", never booked 1:1. A factor that is
// not above 0 counts as 1. An unknown product gives NotFound "Không tìm thấy mặt hàng".
LineUnit resolve_line_unit(db::Executor& ex, std::string_view product_id, const std::optional<std::string>& unit);

// quantity × the unit's factor; BadRequest "Số lượng quy về đơn vị cơ sở quá lớn" when that leaves
// the range of a double, so no infinite quantity ever reaches the ledger.
double line_base_quantity(double quantity, const LineUnit& unit);

// BadRequest "Số lượng quy về đơn vị cơ sở '{}' bị lẻ ({}) — đơn vị này bắt buộc làm tròn" when
// the base unit is listed in units_must_round (exact text) and the base quantity lies 1e-9 or
// more from a whole number.
// The quantity is shown grouped ("2,5"), or with `fixed_decimals` decimals after a "." ("1.2000")
// where the document's own refusal asks for that form.
void check_whole_base_quantity(db::Executor& ex, std::string_view base_unit, double base_quantity,
                               std::optional<int> fixed_decimals = std::nullopt);

// A quantity rounded to three decimals, halves away from zero, "," before the decimals and no
// thousands separator ("2,5", "1234", "-0,25"): the form of the current-stock refusal.
std::string plain_quantity_text(double quantity);

}  // namespace korvani::stock
