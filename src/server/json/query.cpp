/*
 * Turns a URL query string into a record described by a RecordInfo, the same kind of field table
 * the JSON reader uses. read_query_record cuts the text at '&' and '=', decodes key and value with
 * form_decode, and hands the value to the field's own parser, which can be one of the query_*
 * functions below. Fields that were not sent are then settled or, if required, refused. A refusal
 * is thrown as a 400 Rejection, and the record may by then be partly filled.
 */
#include <limits>

#include "server/json/json.h"
#include "server/json/text.h"
#include "server/text.h"

namespace korvani::json::detail {
namespace {

// '+' is a space, %XX the byte it spells (a '%' not so followed stays), and the bytes are
// then read as UTF-8 with U+FFFD for what is malformed. Never fails.
void form_decode(std::string_view in, std::string& bytes, std::string& out) {
  bytes.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%') {
      // Near the end of the text a missing digit counts as -1, so "%4" or a last "%" is kept as
      // written. After a kept '%' the next characters are decoded in their own right.
      const int hi = i + 1 < in.size() ? hex_digit_value(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? hex_digit_value(in[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        bytes += '%';
      }
    } else {
      bytes += c;
    }
  }
  out.clear();
  append_utf8_lossy(out, bytes);
}

// Decimal integers as the standard text-to-integer conversion reads them: one optional
// sign, then digits only, checked against the range digit by digit from the left.
template <class I>
bool parse_int(std::string_view t, I& out, std::string& error) {
  if (t.empty()) {
    error = "cannot parse integer from empty string";
    return false;
  }
  bool negative = false;
  std::size_t i = 0;
  // A '+' typed straight into a URL has already become a space and fails as an invalid digit; +5
  // has to be sent as %2B5.
  if (t[0] == '+' || t[0] == '-') {
    if (t.size() == 1) {
      error = "invalid digit found in string";
      return false;
    }
    negative = t[0] == '-';
    i = 1;
  }
  I acc = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c < '0' || c > '9') {
      error = "invalid digit found in string";
      return false;
    }
    const I digit = static_cast<I>(c - '0');
    if (!negative) {
      // Tested before multiplying, as signed overflow is undefined. For 32 bits and acc 214748364,
      // the digit 7 passes and 8 is refused.
      if (acc > (std::numeric_limits<I>::max() - digit) / 10) {
        error = "number too large to fit in target type";
        return false;
      }
      acc = static_cast<I>(acc * 10 + digit);
    } else {
      // Negative numbers are built downwards, because the lowest value has no positive
      // counterpart: -2147483648 is accepted and -2147483649 is not.
      if (acc < (std::numeric_limits<I>::min() + digit) / 10) {
        error = "number too small to fit in target type";
        return false;
      }
      acc = static_cast<I>(acc * 10 - digit);
    }
  }
  out = acc;
  return true;
}

constexpr std::size_t kNoQueryField = static_cast<std::size_t>(-1);
// %00 decodes to a byte that no database text can hold.
constexpr std::string_view kNulRefusal = "U+0000 (NUL) is not allowed in text";

}  // namespace

bool query_string(std::string_view text, std::string& out, std::string&) {
  out.assign(text.data(), text.size());
  return true;
}

bool query_bool(std::string_view text, bool& out, std::string& error) {
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  error = "provided string was not `true` or `false`";
  return false;
}

bool query_i64(std::string_view text, std::int64_t& out, std::string& error) { return parse_int(text, out, error); }
bool query_i32(std::string_view text, std::int32_t& out, std::string& error) { return parse_int(text, out, error); }

void read_query_record(std::string_view query, const RecordInfo& info, void* rec) {
  auto reject = [](std::string_view text) {
    throw http::Rejection(400, "Failed to deserialize query string: " + std::string(text));
  };
  const std::size_t n = info.fields.size();
  std::vector<bool> seen(n, false);
  std::string bytes, key, value, error;
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    form_decode(piece.substr(0, eq), bytes, key);
    if (key.find('\0') != std::string::npos) reject(kNulRefusal);
    std::size_t idx = kNoQueryField;
    for (std::size_t i = 0; i < n; ++i) {
      if (info.fields[i].name == key) {
        idx = i;
        break;
      }
    }
    // Unknown keys are dropped before their value is decoded, so just the key has been checked for
    // NUL.
    if (idx == kNoQueryField) continue;
    const FieldInfo& f = info.fields[idx];
    // The repeat is refused even when both values are equal.
    if (seen[idx]) reject("duplicate field `" + std::string(f.name) + "`");
    seen[idx] = true;
    // A key without '=' reads as an empty text: for a text field that is a value, for a number or
    // a bool it is an error.
    form_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), bytes, value);
    if (value.find('\0') != std::string::npos) reject(kNulRefusal);
    if (!f.query(value, f.member(rec), error)) reject(error);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const FieldInfo& f = info.fields[i];
    if (f.presence == Presence::required) reject("missing field `" + std::string(f.name) + "`");
    f.settle(f.member(rec), f.desc);
  }
}

}  // namespace korvani::json::detail
