// The deposit facts that both the deposit documents and the start-up backfills read: the
// factor of a product's unit, the configured length of a price hold, and the two backfills
// that bring deposits written by older versions up to the current rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvani::db {

class Executor;
class Pool;

inline constexpr std::int64_t kDefaultPriceHoldDays = 60;
inline constexpr std::int64_t kMaxPriceHoldDays = 3650;

// Base units per one `unit` of the product: 1 for a blank unit or the product's own unit (both
// trimmed), else the conversion factor of its first product_units row when that is above 0;
// nothing when the unit is not one the product can convert. Database failures are thrown.
std::optional<double> unit_factor_to_base(Executor& db, std::string_view product_id, std::string_view unit);

// The setting deposit_price_hold_days as a whole number of days in 1..3650: a missing row, a
// value that is no signed whole number, a failed read or a value of 0 or less give 60.
std::int64_t deposit_price_hold_days(Executor& db) noexcept;

// Every deposit without a hold end gets max(its date, now) + the hold days. At every start.
void fill_deposit_price_hold(Pool& pool);

// Once: sale lines written before lines remembered the deposit item they drew on are linked
// to the deposit items whose held price they show, oldest deposit first, until each item's
// quantity is used up. One transaction; marker mig_deposit_qty_v1.
void allocate_legacy_deposit_quantities(Pool& pool);

}  // namespace korvani::db
