// The date on which a partner's opening debt was confirmed.
#pragma once

#include <cstdint>
#include <optional>

namespace korvani::debt {

// No value, or one not above 0, stores no date. A date from 00:00 of tomorrow at UTC+07:00
// on is refused with BadRequest; any moment of today passes.
std::optional<std::int64_t> validate_opening_balance_date(std::optional<std::int64_t> value, std::int64_t now);

}  // namespace korvani::debt
