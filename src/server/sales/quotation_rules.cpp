/*
 * Checks and prices quotation lines and settles what a quotation shows or keeps, without touching
 * the database. Callers validate the lines first and compute totals after, since the pricing loop
 * itself tests nothing. The amounts come back in line order, so that a caller can pair them with
 * its items by index. Failed checks leave as bad-request errors, while the other functions return
 * plain values.
 */
#include "server/sales/quotation_rules.h"

#include <algorithm>
#include <cmath>

#include "server/error.h"
#include "server/json/value.h"
#include "server/sales/lines.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

// Throws one message for the whole list, without saying which line is bad; the range checks
// further down do name the line.
template <class Bad>
void refuse_any(const std::vector<QuotationItemDto>& items, Bad bad, const char* message) {
  if (std::any_of(items.begin(), items.end(), bad)) throw AppError::bad_request(message);
}

}  // namespace

void validate_quotation_lines(const std::vector<QuotationItemDto>& items) {
  if (items.empty()) throw AppError::bad_request("Báo giá phải có ít nhất 1 dòng");
  refuse_any(items, [](const auto& l) { return trimmed(l.product_id).empty(); },
             "Mỗi dòng báo giá phải chọn hàng hoá");
  // Infinity would pass a plain "above 0" test, so finiteness is tested as well.
  refuse_any(items, [](const auto& l) { return !std::isfinite(l.quantity) || !(l.quantity > 0); },
             "Số lượng mỗi dòng báo giá phải lớn hơn 0");
  // A price of exactly 0 is accepted, so a free line can be quoted.
  refuse_any(items, [](const auto& l) { return !std::isfinite(l.unit_price) || l.unit_price < 0; },
             "Đơn giá báo giá không được âm");
  // The ranges a sale line keeps, so that no quotation total can go negative.
  std::size_t n = 0;
  for (const auto& line : items) {
    // Lines are counted from 1 in the message: the first item is "Dòng 1".
    const auto at = "Dòng " + std::to_string(++n) + ": ";
    if (!percent_ok(line.vat_pct)) throw AppError::bad_request(at + "%VAT phải từ 0 đến 100");
    if (!percent_ok(line.discount_pct)) throw AppError::bad_request(at + "%chiết khấu phải từ 0 đến 100");
    if (line.discount_amount && (!std::isfinite(*line.discount_amount) || *line.discount_amount < 0))
      throw AppError::bad_request(at + "tiền chiết khấu không được âm");
  }
}

QuotationTotals compute_quotation_totals(const std::vector<QuotationItemDto>& items) {
  QuotationTotals t;
  for (const auto& line : items) {
    const auto a = price_sale_piece(line.quantity, line.unit_price, line.discount_pct, line.discount_amount,
                                    line.vat_pct);
    t.subtotal += a.gross;
    t.discount_total += a.discount_amount;
    t.vat_total += a.vat_amount;
    // One entry per item in the same order; insert_quotation_items relies on this.
    t.lines.push_back({a.discount_pct, a.discount_amount, a.vat_amount, a.line_total});
  }
  return t;
}

std::string effective_quotation_status(std::string_view stored, std::optional<std::int64_t> valid_until,
                                       std::int64_t now) {
  // With D as the start of the validity day, now = D + 86399 is still "open" and D + 86400 is
  // "expired". No validity date means the quotation does not expire.
  if (stored == "open" && valid_until && business_day_start(*valid_until) + 86399 < now) return "expired";
  return std::string(stored);
}

std::optional<std::string> merge_optional_text(const json::Patch<std::string>& field,
                                               const std::optional<std::string>& stored) {
  if (!field.sent()) return stored;
  if (field.cleared()) return std::nullopt;
  auto t = trimmed(field.value);
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> missing_lot_labels(const std::vector<QuotationLotRow>& rows,
                                            const std::vector<bool>& has_split, const json::Value* lots) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    // A has_split shorter than rows counts the remaining rows as not split.
    if (!row.track_lot || (i < has_split.size() && has_split[i])) continue;
    // Lots are keyed by product, so one text covers all lines of that product.
    const auto* lot = lots && lots->is_object() ? lots->find(row.product_id) : nullptr;
    if (lot && lot->is_string() && !trimmed(lot->as_string()).empty()) continue;
    out.push_back(row.code.value_or("") + " - " + row.name.value_or(""));
  }
  return out;
}

}  // namespace korvani::sales
