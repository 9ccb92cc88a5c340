// What a customer's open deposits hold for a sale: the deposit lines whose prices still hold on
// a date, with the base quantity that sale lines have not drawn yet. The sale preview shows
// them; sale creation and edits cut their lines by them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {
class Executor;
}

namespace korvani::deposits {

inline constexpr double kDepositMoneyEps = 0.01;  // money on a deposit up to this counts as none
inline constexpr double kHeldQuantityEps = 1e-9;  // base quantity up to this counts as none

struct DepositPriceSlot {
  std::string deposit_item_id;
  std::string deposit_id;
  std::string product_id;
  std::optional<std::string> unit;  // as stored; none when blank (then the base unit)
  double unit_price = 0;            // per `unit`
  double remaining_base_qty = 0;    // always above kHeldQuantityEps
};

// The lines of the customer's received, active deposits with money left whose hold has not
// ended by `date`, in deposit date, creation, deposit id and line id order. Lines drawn by
// `leave_out_order` (an order being edited) do not count against the slots. A line whose unit
// no longer converts is left out. Database failures are thrown.
std::vector<DepositPriceSlot> load_deposit_price_slots(db::Executor& db, std::string_view customer_id,
                                                       std::int64_t date,
                                                       std::optional<std::string_view> leave_out_order);

}  // namespace korvani::deposits
