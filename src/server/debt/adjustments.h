// Debt adjustments: one customer's or one supplier's debt raised or lowered by an amount,
// with a reason, moving no money and settling no order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Tx;
}
namespace korvani::json {
class Value;
}

namespace korvani::debt {

// The stored adjustment an edit rewrites, as read under its row lock.
struct StoredAdjustment {
  std::string id;
  std::int64_t netting_date = 0;  // already judged by the caller
  std::optional<std::string> customer_id, supplier_id;
  std::optional<std::int64_t> expected_updated_at;
};

// Creates (no stored voucher) or rewrites an adjustment in the caller's transaction, which
// the caller commits; answers {"data": {"amount","direction","id","kind","netting_no"}}.
// The body's keys are read leniently: a key of another JSON type counts as missing.
json::Value save_debt_adjustment(db::Tx& tx, const std::optional<StoredAdjustment>& stored, std::string_view user_id,
                                 const json::Value& body);

}  // namespace korvani::debt
