// What a stock position held at the end of a day, and the three sources that price a counted
// surplus: the average at that date, the last purchase up to that day, a product-wide fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvani::db {
class Executor;
}

namespace korvani::inventory {

// The last second of the business day (UTC+07:00) holding t; saturates at the top of the range.
std::int64_t day_end_ts(std::int64_t t);

struct StockAt {
  double quantity = 0;
  double unit_cost = 0;
};

// A day not yet ended at `now` reads the current inventory rows; a past day replays the
// position's ledger up to that day's end over its closed-month anchors. An unlotted position
// takes the company-wide cost in company scope. `lot` is none for the unlotted stock.
StockAt average_cost_at(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                        std::optional<std::string_view> lot, std::int64_t as_of, std::int64_t now);

// The latest purchase receipt at a positive cost dated up to `cut_off`: in the warehouse first,
// then in any warehouse; 0 when there is none. The lot plays no part.
double last_purchase_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                          std::int64_t cut_off);

// The product's positive-stock average over every position, else its latest purchase cost,
// else its latest inbound cost, else 0.
double fallback_unit_cost(db::Executor& ex, std::string_view product_id);

struct SurplusCost {
  double unit_cost = 0;
  std::string_view source;  // "last_purchase", "avg_cost" or "fallback"
};

// The cost of a surplus on a position holding `quantity` at average `average` on `date`. With
// `last_purchase_first`, an empty (or negative) position takes the last purchase cost first.
SurplusCost surplus_cost(db::Executor& ex, std::string_view product_id, std::string_view warehouse_id,
                         std::int64_t date, double quantity, double average, bool last_purchase_first);

}  // namespace korvani::inventory
