// A supplier's credit limit: the most the business wants to owe it. Orders write their change
// first and measure the debt again in the same transaction; a breach is refused unless the
// owner or an administrator confirms it with a reason, which the caller audits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Tx;
}

namespace korvani::purchases {

// The supplier's credit limit, 0 when it has none (NULL, 0 or negative) or is unknown.
double supplier_credit_limit(db::Tx& tx, std::string_view supplier_id);

// After every change of the order is written: nothing, the owner's override text (to be
// audited with the document number), or the refusal / confirmation request.
std::optional<std::string> check_supplier_credit_limit(db::Tx& tx, std::string_view supplier_id, double debt_before,
                                                       std::string_view user_id, bool confirm_over_limit,
                                                       const std::optional<std::string>& over_limit_reason);

}  // namespace korvani::purchases
