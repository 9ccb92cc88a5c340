// The rules a purchase order applies to its lines and fees before anything is written: the
// checks, the order's warehouse, the lot requirement and the line amounts. Pure computation;
// the lot rule takes the product's flag and the costing method from its caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/purchases/records.h"

namespace korvani::purchases {

using api::purchases::CreatePurchaseItemRequest;

// The text trimmed, or none when it is absent or blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s);

// BadRequest with the first failing check, line by line.
void validate_purchase_lines(const std::vector<CreatePurchaseItemRequest>& lines);
// BadRequest "Phí khác không được âm" for a fee that is negative or not finite.
void validate_purchase_fees(std::optional<double> fee1, std::optional<double> fee2, std::optional<double> fee3);

// The warehouse stored on the order (trimmed), or none when nothing names one: the lines' own
// warehouses decide, the requested one (else the second choice) only breaks a tie or fills in.
std::optional<std::string> resolve_purchase_order_warehouse(const std::optional<std::string>& requested,
                                                            const std::vector<CreatePurchaseItemRequest>& lines,
                                                            const std::optional<std::string>& second_choice);

// The line's own warehouse as sent when it is not blank, else the order's.
std::string purchase_line_warehouse(const CreatePurchaseItemRequest& line, const std::string& order_warehouse);

// The refusal text of a line that needs a lot and has none.
std::string require_lot_on_inbound(bool tracked, const std::string& code, const std::string& name);

struct LineAmounts {
  double net = 0;
  double vat_amount = 0;
  double line_total = 0;
};
LineAmounts purchase_line_amounts(const CreatePurchaseItemRequest& line);

}  // namespace korvani::purchases
