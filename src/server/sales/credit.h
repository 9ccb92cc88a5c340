// A customer's credit limit: the most the customer may owe. The order is written first and the
// debt measured again in the same transaction; a breach is refused unless the owner or an
// administrator confirms it with a reason, which the caller audits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Tx;
}

namespace korvani::sales {

// After every write of the order: nothing, the owner's override text (to be audited with the
// document number), or the refusal / confirmation request.
std::optional<std::string> check_credit_limit(db::Tx& tx, std::string_view customer_id, std::string_view user_id,
                                              double debt_before, bool override_allowed, bool confirm_over_limit,
                                              const std::optional<std::string>& over_limit_reason);

}  // namespace korvani::sales
