// Text helpers shared by the reader, the writer and the query reader (not for handlers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/text.h"

namespace korvani::json::detail {

// Shortest decimal form that reads back to the same double, as answers carry it:
// 100.0, 0.25, 1e16, 1e-7; null when not finite.
void append_json_number(std::string& out, double d);

// The double as error messages name it: plain decimal digits, never an exponent,
// and always a decimal point (5.0, 100000000000000000000.0, -0.0).
std::string display_float(double d);

// A text in double quotes with the escapes that error messages use for what they quote.
std::string debug_quoted(std::string_view s);

// Appends s, turning every malformed UTF-8 sequence into U+FFFD, one per maximal
// invalid part, as the decoders of query strings and old stored texts do.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace korvani::json::detail
