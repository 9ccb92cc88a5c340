// The rules a sale order applies to its lines and fees before anything is written, and the
// labels its refusals name products and warehouses by. Pure computation apart from the labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sales/records.h"

namespace korvani::db {
class Executor;
}
namespace korvani::json {
class Value;
}

namespace korvani::sales {

using api::sales::CreateSaleFeeRequest;
using api::sales::CreateSaleItemRequest;

// A percentage a line may carry: absent, or finite from 0 to 100.
bool percent_ok(std::optional<double> v);

// BadRequest with the first failing check, line by line.
void check_sale_line_numbers(const std::vector<CreateSaleItemRequest>& lines);
// BadRequest "Phí khác không được âm" for a fixed slot or a fee amount below 0 or not finite.
void check_sale_fee_amounts(const std::vector<std::optional<double>>& slots,
                            const std::optional<std::vector<CreateSaleFeeRequest>>& fees);

// The order's warehouse: the lines' own warehouses decide, the requested one (else the
// fallback) breaks a tie or fills in; none when nothing names one.
std::optional<std::string> resolve_sale_warehouse(const std::optional<std::string>& requested,
                                                  const std::vector<CreateSaleItemRequest>& lines,
                                                  const std::optional<std::string>& fallback);
// The line's own warehouse trimmed when not blank, else the order's.
std::string sale_line_warehouse(const CreateSaleItemRequest& line, const std::string& order_warehouse);

// "{code} - {name}", else whichever exists, else "(hàng hoá không còn tồn tại)". Never fails.
std::string sale_product_label(db::Executor& ex, std::string_view product_id);
// The stored name, else "(kho không còn tồn tại)". Never fails.
std::string sale_warehouse_name(db::Executor& ex, std::string_view warehouse_id);

// `expected_updated_at` of an edit body: a JSON number (a fraction cut toward zero, saturated);
// anything else, or a body that is no object, asks for no version check.
std::optional<std::int64_t> read_expected_stamp(const json::Value& body);

// The label a fee is stored under: trimmed, a blank one is "Phí khác".
std::string sale_fee_label(std::string_view label);

// Sets the cost and profit keys of an order object and of its items to null where present.
void strip_sale_cost_keys(json::Value& order);

struct PricedAmounts {
  double gross = 0;
  double discount_pct = 0;
  double discount_amount = 0;
  double vat_amount = 0;
  double line_total = 0;
};
// gross = round(quantity × price); the discount resolved against it; VAT on the net.
PricedAmounts price_sale_piece(double quantity, double unit_price, std::optional<double> discount_pct,
                               std::optional<double> discount_amount, std::optional<double> vat_pct);

}  // namespace korvani::sales
