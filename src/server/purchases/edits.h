// What the edit, the deletion and the VAT-method change of a purchase order share: the stored
// order as read before and under its row lock, the refusals while returns exist, the switch of
// the guard against taking back goods already issued, and the stock the stored lines brought in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/stock/guards.h"
#include "server/stock/keys.h"

namespace korvani::db {
class Executor;
class Pool;
class Tx;
}  // namespace korvani::db
namespace korvani::json {
class Value;
}

namespace korvani::purchases {

inline constexpr std::string_view kOrderNotFound = "Không tìm thấy đơn mua";
inline constexpr std::string_view kOrderChanged = "Đơn đã được người khác sửa, tải lại";

struct StoredOrder {
  std::string order_no;
  std::int64_t order_date = 0;
  std::string supplier_id;
  std::string warehouse_id;
  double subtotal = 0, vat_total = 0, total = 0, paid = 0;
  double extra_fee_1 = 0, extra_fee_2 = 0, extra_fee_3 = 0;
  bool cost_includes_vat = false;
  std::optional<bool> fee_in_cost;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// The order, or none when it does not exist; `for_update` locks its row in the transaction.
std::optional<StoredOrder> read_stored_order(db::Executor& ex, std::string_view id, bool for_update);

// The new edit version: now, raised to the stored version + 1 when the clock is not past it.
std::int64_t next_version_stamp(std::int64_t stored_updated_at);

// `expected_updated_at` of an edit body: a JSON number cut to a 64-bit integer (saturating),
// anything else none.
std::optional<std::int64_t> expected_version(const json::Value& body);

// Whether taking back goods already issued is let through: only when negative stock is allowed
// and the switch that protects sold purchases is off.
bool removal_guard_skipped(db::Pool& pool);

// Blocked with the order's purchase returns as references when it has any; `message` gets the
// count and the joined numbers.
void refuse_when_returned(db::Executor& ex, std::string_view order_id,
                          const std::function<std::string(std::int64_t count, const std::string& numbers)>& message);

// The stock the stored lines brought in: base quantities per position (lots trimmed), the
// (product, warehouse) pairs, and every position of the lines and of the order's movements.
struct StoredStock {
  stock::StockMap removal;
  stock::PairSet pairs;
  stock::KeySet keys;
};
StoredStock stored_purchase_stock(db::Executor& ex, std::string_view order_id, const std::string& order_warehouse);

// Conflict "Đơn đã được người khác sửa, tải lại" when the stored lines use a pair outside `locked`.
void require_pairs_locked(const stock::PairSet& pairs, const stock::PairSet& locked);

}  // namespace korvani::purchases
