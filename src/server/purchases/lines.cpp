/*
 * Checks the lines and fees of a purchase order and computes what each line costs. Validation
 * stops at the first bad value, and the amounts are meant for lines that have passed it. A line
 * whose own warehouse is blank falls back to the order's.
 */
#include "server/purchases/lines.h"

#include <algorithm>
#include <cmath>

#include "server/error.h"
#include "server/handlers/common.h"
#include "server/rules/discount.h"
#include "server/text.h"

namespace korvani::purchases {
namespace {

// An absent percentage passes; NaN and infinity do not.
bool percent_ok(std::optional<double> v) { return !v || (std::isfinite(*v) && *v >= 0 && *v <= 100); }

}  // namespace

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Line numbers in the messages start at 1. Numbers are tested for being finite as well as for
// range, because NaN would slip through a plain less-than test.
void validate_purchase_lines(const std::vector<CreatePurchaseItemRequest>& lines) {
  if (lines.empty()) throw AppError::bad_request("Đơn mua phải có ít nhất một dòng hàng");
  std::size_t n = 0;
  for (const auto& line : lines) {
    const auto at = "Dòng " + std::to_string(++n) + ": ";
    if (!std::isfinite(line.quantity) || !(line.quantity > 0))
      throw AppError::bad_request(at + "số lượng phải lớn hơn 0 (trả hàng cho NCC thì lập phiếu trả hàng NCC)");
    if (!std::isfinite(line.unit_price) || line.unit_price < 0)
      throw AppError::bad_request(at + "đơn giá không được âm (giảm giá thì dùng chiết khấu)");
    if (!percent_ok(line.vat_pct)) throw AppError::bad_request(at + "%VAT phải từ 0 đến 100");
    if (!percent_ok(line.discount_pct)) throw AppError::bad_request(at + "%chiết khấu phải từ 0 đến 100");
    if (line.discount_amount && (!std::isfinite(*line.discount_amount) || *line.discount_amount < 0))
      throw AppError::bad_request(at + "tiền chiết khấu không được âm");
  }
}

void validate_purchase_fees(std::optional<double> fee1, std::optional<double> fee2, std::optional<double> fee3) {
  for (auto fee : {fee1, fee2, fee3})
    if (fee && (!std::isfinite(*fee) || *fee < 0)) throw AppError::bad_request("Phí khác không được âm");
}

std::optional<std::string> resolve_purchase_order_warehouse(const std::optional<std::string>& requested,
                                                            const std::vector<CreatePurchaseItemRequest>& lines,
                                                            const std::optional<std::string>& second_choice) {
  std::vector<std::optional<std::string>> own;
  // An absent warehouse is passed on as an empty entry instead of being dropped.
  for (const auto& line : lines) own.push_back(line.warehouse_id);
  return resolve_header_warehouse(requested, own, second_choice);
}

std::string purchase_line_warehouse(const CreatePurchaseItemRequest& line, const std::string& order_warehouse) {
  if (line.warehouse_id && !trimmed(*line.warehouse_id).empty()) return *line.warehouse_id;
  return order_warehouse;
}

// A lot is required either because the product is tracked by lot or because the costing method
// works per lot; the flag picks which reason the user reads.
std::string require_lot_on_inbound(bool tracked, const std::string& code, const std::string& name) {
  if (tracked) return "Mặt hàng " + code + " – " + name + " theo dõi lô — bắt buộc nhập Lô/Serial khi nhập kho.";
  return "Mặt hàng " + code + " – " + name +
         " chưa nhập Lô/Serial — cách tính giá vốn đang chọn (theo từng lô hàng) bắt buộc nhập Lô/Serial khi nhập kho.";
}

// Rounds the gross and the VAT to whole units, with VAT taken on the net. For 2.5 at 10001 the
// gross is 25002.5, rounded to 25003; if the discount comes to 2500, the net is 22503, VAT at 8%
// is 1800.24, rounded to 1800, and the line total is 24303.
LineAmounts purchase_line_amounts(const CreatePurchaseItemRequest& line) {
  const double gross = std::round(line.quantity * line.unit_price);
  std::optional<double> pct;
  // An absent percentage stays absent, so the discount rule can tell it from a given 0.
  if (line.discount_pct) pct = std::clamp(*line.discount_pct, 0.0, 100.0);
  const double discount = rules::resolve_line_discount(pct, line.discount_amount, gross).amount;
  LineAmounts out;
  out.net = gross - discount;
  out.vat_amount = std::round(line.vat_pct.value_or(0) * out.net / 100);
  out.line_total = out.net + out.vat_amount;
  return out;
}

}  // namespace korvani::purchases
