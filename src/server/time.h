// Time as the system keeps it: Unix seconds, and business days and months at UTC+07:00.
#pragma once

#include <cstdint>

namespace korvani {

// Business days and months are taken at this fixed offset, whatever the machine's zone.
inline constexpr std::int64_t kBusinessOffsetSeconds = 7 * 3600;

std::int64_t unix_now();

}  // namespace korvani
