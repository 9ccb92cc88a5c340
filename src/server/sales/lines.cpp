/*
 * Refuses bad line and fee numbers, settles which warehouse a line or order uses, prices a piece
 * and blanks cost keys, with no state kept between calls. The number checks throw on the first bad
 * value, while the two label lookups turn every failure into a fixed text. Pricing tests none of
 * its inputs, so check_sale_line_numbers has to run before price_sale_piece for the amounts to be
 * meaningful.
 */
#include "server/sales/lines.h"

#include <algorithm>
#include <cmath>

#include "server/access/checks.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/value.h"
#include "server/rules/discount.h"
#include "server/text.h"

namespace korvani::sales {
namespace {

// Text made only of blanks counts as absent, which lets a caller fall back with value_or.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

const std::vector<std::string_view> kCostKeys = {"cost_price",   "cogs",         "total_cogs", "profit",
                                                 "gross_profit", "gross_margin", "margin"};

}  // namespace

bool percent_ok(std::optional<double> v) { return !v || (std::isfinite(*v) && *v >= 0 && *v <= 100); }

// The number in each message starts at 1, because n is raised before the line's first check.
void check_sale_line_numbers(const std::vector<CreateSaleItemRequest>& lines) {
  if (lines.empty()) throw AppError::bad_request("Đơn bán phải có ít nhất 1 dòng hàng");
  std::size_t n = 0;
  for (const auto& line : lines) {
    const auto at = "Dòng " + std::to_string(++n) + ": ";
    // Written as !(quantity > 0) so that zero is refused along with negatives; a price of 0 passes
    // the next check.
    if (!std::isfinite(line.quantity) || !(line.quantity > 0))
      throw AppError::bad_request(at + "số lượng phải lớn hơn 0 (khách trả hàng thì lập phiếu trả hàng)");
    if (!std::isfinite(line.unit_price) || line.unit_price < 0)
      throw AppError::bad_request(at + "đơn giá không được âm (giảm giá thì dùng chiết khấu)");
    if (!percent_ok(line.vat_pct)) throw AppError::bad_request(at + "%VAT phải từ 0 đến 100");
    if (!percent_ok(line.discount_pct)) throw AppError::bad_request(at + "%chiết khấu phải từ 0 đến 100");
    // Only the sign and finiteness are tested here; an amount above the line's gross passes and
    // reaches rules::resolve_line_discount in price_sale_piece.
    if (line.discount_amount && (!std::isfinite(*line.discount_amount) || *line.discount_amount < 0))
      throw AppError::bad_request(at + "tiền chiết khấu không được âm");
  }
}

void check_sale_fee_amounts(const std::vector<std::optional<double>>& slots,
                            const std::optional<std::vector<CreateSaleFeeRequest>>& fees) {
  auto bad = [](double v) { return !std::isfinite(v) || v < 0; };
  for (auto slot : slots)
    if (slot && bad(*slot)) throw AppError::bad_request("Phí khác không được âm");
  if (fees)
    for (const auto& fee : *fees)
      if (bad(fee.amount)) throw AppError::bad_request("Phí khác không được âm");
}

std::optional<std::string> resolve_sale_warehouse(const std::optional<std::string>& requested,
                                                  const std::vector<CreateSaleItemRequest>& lines,
                                                  const std::optional<std::string>& fallback) {
  std::vector<std::optional<std::string>> own;
  for (const auto& line : lines) own.push_back(line.warehouse_id);
  return resolve_header_warehouse(requested, own, fallback);
}

std::string sale_line_warehouse(const CreateSaleItemRequest& line, const std::string& order_warehouse) {
  return trimmed_or_none(line.warehouse_id).value_or(order_warehouse);
}

std::string sale_product_label(db::Executor& ex, std::string_view product_id) {
  // The label goes into a refusal, so a failing query must not replace that refusal with its own
  // error; everything thrown ends in the fixed text.
  try {
    auto rows = ex.run("SELECT code, name FROM products WHERE id = $1", {product_id});
    if (!rows.empty()) {
      auto code = rows[0].opt_str(0);
      auto name = rows[0].opt_str(1);
      if (code && name) return *code + " - " + *name;
      if (name) return *name;
      if (code) return *code;
    }
  } catch (...) {
  }
  return "(hàng hoá không còn tồn tại)";
}

std::string sale_warehouse_name(db::Executor& ex, std::string_view warehouse_id) {
  try {
    auto rows = ex.run("SELECT name FROM warehouses WHERE id = $1", {warehouse_id});
    if (!rows.empty())
      if (auto name = rows[0].opt_str(0)) return *name;
  } catch (...) {
  }
  return "(kho không còn tồn tại)";
}

std::optional<std::int64_t> read_expected_stamp(const json::Value& body) {
  const auto* v = body.is_object() ? body.find("expected_updated_at") : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  // An integer is taken directly because a double cannot hold every value above 2^53, and a
  // rounded stamp would no longer equal the stored one.
  return v->is_i64() ? v->as_i64() : saturating_i64(v->as_f64());
}

std::string sale_fee_label(std::string_view label) {
  auto t = trimmed(std::string(label));
  return t.empty() ? "Phí khác" : t;
}

void strip_sale_cost_keys(json::Value& order) {
  // strip_cost_fields works on a list of rows, so the order is wrapped as a list of one and moved
  // back afterwards.
  std::vector<json::Value> one{order};
  access::strip_cost_fields(one, kCostKeys);
  order = std::move(one[0]);
  if (!order.is_object()) return;
  if (const auto* items = order.find("items"); items && items->is_array()) {
    // find gives read-only access, so the items are copied, stripped and set back as a whole.
    auto rows = items->as_array();
    access::strip_cost_fields(rows, kCostKeys);
    order.set("items", json::Value(std::move(rows)));
  }
}

// Example: 3 × 15000 gives gross 45000; with a resolved discount of 4500 the net is 40500, VAT at
// 8% is 3240 and the line total 43740.
PricedAmounts price_sale_piece(double quantity, double unit_price, std::optional<double> discount_pct,
                               std::optional<double> discount_amount, std::optional<double> vat_pct) {
  PricedAmounts out;
  out.gross = std::round(quantity * unit_price);
  // The discount is resolved against the rounded gross, so the stored gross, discount and VAT add
  // up to the line total without a further rounding.
  const auto discount = rules::resolve_line_discount(discount_pct, discount_amount, out.gross);
  out.discount_pct = discount.pct;
  out.discount_amount = discount.amount;
  const double net = out.gross - out.discount_amount;
  out.vat_amount = std::round(net * vat_pct.value_or(0) / 100);
  out.line_total = net + out.vat_amount;
  return out;
}

}  // namespace korvani::sales
