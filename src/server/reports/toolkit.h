// What every report answer shares: the rounding each JSON answer passes through last.
#pragma once

#include "server/json/value.h"

namespace korvani::reports {

// Floats under a key holding a price, ratio or quantity fragment ("avg_cost", "rate", "qty", …)
// keep four decimals, every other float becomes whole; halves go away from zero, zero is never
// negative and a non-finite float becomes 0. Integers, texts, booleans and null stay as they are.
json::Value round_json_numbers(json::Value value);

}  // namespace korvani::reports
