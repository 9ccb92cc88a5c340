/*
 * Parses JSON text into a value tree.
 */
#include "tunnel/json_parse.h"

namespace korvani::test {

// The iterators bound the text, so it needs no terminating null.
nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text.begin(), text.end()); }

}  // namespace korvani::test
