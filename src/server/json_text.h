// The JSON string form of a text, for the small objects the core writes by hand.
#pragma once

#include <string>
#include <string_view>

namespace korvani {

// "…" with ", \ and control characters escaped; other characters as they are.
std::string json_quote(std::string_view text);

}  // namespace korvani
