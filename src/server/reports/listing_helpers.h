// What the listings and alerts share: row limits and "now ± days" computed without overflow,
// optional texts as JSON and the blank test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/pool.h"
#include "server/json/value.h"

namespace korvani::reports {

// The rows a listing answers: its default without `limit`, else `limit` capped; a negative
// limit answers like 0.
inline std::int64_t listing_limit(std::optional<std::int64_t> limit, std::int64_t fallback, std::int64_t cap) {
  return limit ? std::clamp(*limit, std::int64_t{0}, cap) : fallback;
}

// The days of an alert: 30 without `days`, at least 1.
inline std::int64_t alert_days(std::optional<std::int64_t> days) { return days ? std::max<std::int64_t>(*days, 1) : 30; }

// now + sign × days × 86400, saturated at the ends of the 64-bit range.
inline std::int64_t shifted_by_days(std::int64_t now, std::int64_t days, int sign) {
  std::int64_t span = 0, out = 0;
  const bool big = __builtin_mul_overflow(days, std::int64_t{86400}, &span);
  const bool past = sign < 0;
  if (big || (past ? __builtin_sub_overflow(now, span, &out) : __builtin_add_overflow(now, span, &out))) {
    const bool towards_max = (days >= 0) != past;
    return towards_max ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A text column as JSON: null when NULL.
json::Value opt_text_value(const db::Row& row, std::string_view column);

// Nothing but white space (or nothing at all).
inline bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace korvani::reports
