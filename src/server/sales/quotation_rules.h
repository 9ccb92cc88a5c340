// The rules of quotations that hold no request state: the line checks, the money of the lines
// and the header, the status a quotation is shown with, the merge of optional texts on edit,
// and the lot-tracked lines that a conversion still has to give a lot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sales/quotation_records.h"

namespace korvani::json {
class Value;
}

namespace korvani::sales {

using api::quotations::QuotationItemDto;

// BadRequest with the first failing test; each test looks at every line before the next one:
// at least one line, a product on every line, quantities above 0, prices not negative, then
// the sale-line ranges of VAT and discount.
void validate_quotation_lines(const std::vector<QuotationItemDto>& items);

struct QuotationLineAmounts {
  double discount_pct = 0;
  double discount_amount = 0;
  double vat_amount = 0;
  double line_total = 0;
};
struct QuotationTotals {
  double subtotal = 0;
  double discount_total = 0;
  double vat_total = 0;
  std::vector<QuotationLineAmounts> lines;
  double total() const { return subtotal - discount_total + vat_total; }
};
// Whole đồng, as a sale line is priced.
QuotationTotals compute_quotation_totals(const std::vector<QuotationItemDto>& items);

// "expired" for a stored "open" quotation after 23:59:59 (UTC+07:00) of its validity day;
// otherwise the stored status.
std::string effective_quotation_status(std::string_view stored, std::optional<std::int64_t> valid_until,
                                       std::int64_t now);

// Not sent keeps the stored text as it is; null, or a text blank after trimming, gives none;
// any other text is stored trimmed.
std::optional<std::string> merge_optional_text(const json::Patch<std::string>& field,
                                               const std::optional<std::string>& stored);

struct QuotationLotRow {
  bool track_lot = false;
  std::string product_id;
  std::optional<std::string> code;
  std::optional<std::string> name;
};
// "{code} - {name}" of every lot-tracked line without a lot split and without a non-blank text
// for its product in `lots` (an object, or null for none), in line order.
std::vector<std::string> missing_lot_labels(const std::vector<QuotationLotRow>& rows,
                                            const std::vector<bool>& has_split, const json::Value* lots);

}  // namespace korvani::sales
