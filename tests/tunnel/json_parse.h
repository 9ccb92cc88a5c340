// The relay's side of the tunnel tests reads the tunnel's replies, up to tens of MiB of JSON,
// through here: a file of its own that the Test build compiles with optimisation.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace korvani::test {

// The whole text as one JSON value; throws nlohmann::json::parse_error when it is not one.
nlohmann::json parse_json(std::string_view text);

}  // namespace korvani::test
