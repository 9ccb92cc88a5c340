/*
 * Turns the body of an HTTP request into a typed record or a free JSON value, and turns what goes
 * wrong on the way into HTTP refusals. checked_body tests the content type, then the size, and
 * hands out a view of the bytes. read_body_record and read_body_value parse through a TextSource
 * capped at kMaxBodyDocumentBytes and insist that nothing follows the value. Refusals leave as
 * http::Rejection: 415 for the content type, 413 for size, 400 for broken JSON and 422 for JSON
 * that does not fit the target.
 */
#include <cstring>
#include <string>
#include <string_view>

#include "server/http.h"
#include "server/json/sources.h"
#include "server/text.h"

namespace korvani::json {
namespace detail {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating zero of its string, so without the c != 0 test a NUL byte
  // would count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The parameters after the first ';' of a media type: name=value pairs, values plain
// tokens or quoted; a blank may stand before a name or after a quoted value.
bool valid_params(std::string_view s, std::size_t semicolon) {
  const std::size_t n = s.size();
  // start marks where the current name or value begins and i is the read position, so i == start
  // means nothing has been read yet. In "application/json; charset=utf-8" the semicolon is at 16,
  // the blank moves both to 18, '=' at 25 moves them to 26, and the value runs to the end at 31.
  std::size_t start = semicolon + 1;
  std::size_t i = start;
  while (start < n) {
    bool next_param = false;
    for (;;) {  // name
      if (i >= n) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == ' ' && i == start) {
        start = ++i;
        next_param = true;
        break;
      }
      if (token_char(c)) {
        ++i;
        continue;
      }
      if (c == '=' && i > start) {
        start = ++i;
        break;
      }
      return false;
    }
    // Going back to the outer test lets a text that ends after the blank pass, where the name loop
    // would refuse it for lacking '='.
    if (next_param) continue;
    bool quoted = false;
    for (;;) {  // value
      if (quoted) {
        if (i >= n) return false;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' && i > start) {
          ++i;
          break;
        }
        if (c > 31 && c != 127) {
          ++i;
          continue;
        }
        return false;
      }
      if (i >= n) {
        start = n;
        break;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' && i == start) {
        quoted = true;
        start = ++i;
        continue;
      }
      if (token_char(c)) {
        ++i;
        continue;
      }
      if (c == ';' && i > start) {
        start = ++i;
        break;
      }
      return false;
    }
    if (quoted) {
      for (;;) {
        if (i >= n) {
          start = n;
          break;
        }
        if (s[i] == ';') {
          start = ++i;
          break;
        }
        if (s[i] != ' ') return false;
        ++i;
      }
    }
  }
  return true;
}

// application/json, application/*+json and application/json+*, letters in any case,
// with any well-formed parameters.
bool json_content_type(std::string_view s) {
  if (s.size() > 0xFFFF) return false;
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c >= 0x7F)) return false;
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;; ++i) {
    if (i >= n) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '/' && i > 0) break;
    if (!token_char(c)) return false;
  }
  const std::size_t slash = i;
  const std::size_t start = slash + 1;
  // Zero can stand for "no plus" because a plus is accepted only behind the slash. Later ones
  // overwrite it, so the last plus counts: "application/vnd.api+json" gives slash 11, plus 19 and
  // end 24, and the four characters from 20 on are "json".
  std::size_t plus = 0;
  std::size_t end = n;
  for (i = start; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '+' && i > start) {
      plus = i;
      continue;
    }
    if (c == ';' && i > start) {
      end = i;
      break;
    }
    if (!token_char(c)) return false;
  }
  if (end < n && !valid_params(s, end)) return false;
  if (!ascii_iequals(s.substr(0, slash), "application")) return false;
  const std::size_t sub_end = plus ? plus : end;
  if (ascii_iequals(s.substr(start, sub_end - start), "json")) return true;
  return plus && ascii_iequals(s.substr(plus + 1, end - plus - 1), "json");
}

constexpr std::string_view kTooLargeText = "Failed to buffer the request body: length limit exceeded";

// A body whose reading would build more than kMaxBodyDocumentBytes is refused as too large.
[[noreturn]] void reject_document() { throw http::Rejection(413, std::string(kTooLargeText)); }

[[noreturn]] void reject(const ReadError& e) {
  // Text that is not JSON gets 400; JSON that parses but does not fit the record gets 422.
  if (e.syntax) throw http::Rejection(400, "Failed to parse the request body as JSON: " + e.with_path());
  throw http::Rejection(422, "Failed to deserialize the JSON body into the target type: " + e.with_path());
}

}  // namespace

// The result is a view into the request's body, not a copy, so the request must outlive it. The
// first content-type header decides, and a wrong type is reported before an excessive size.
std::string_view checked_body(const http::Request& req) {
  const std::string* content_type = nullptr;
  for (const auto& [name, value] : req.headers) {
    if (ascii_iequals(name, "content-type")) {
      content_type = &value;
      break;
    }
  }
  if (!content_type || !json_content_type(*content_type))
    throw http::Rejection(415, "Expected request with `Content-Type: application/json`");
  // A body_limit of 0 means the route set none, and the default applies.
  const std::size_t limit = req.body_limit ? req.body_limit : kDefaultBodyLimit;
  if (req.body_over_limit || req.body.size() > limit)
    throw http::Rejection(413, std::string(kTooLargeText));
  return req.body;
}

// The record type is erased here: rec must point to an object of the very type that info
// describes, since the compiler cannot check it.
void read_body_record(std::string_view body, const RecordInfo& info, void* rec) {
  try {
    TextSource src(body, kMaxBodyDocumentBytes);
    read_record(src, info, rec);
    src.expect_end();  // a second value or stray text behind the record is a malformed body
  } catch (const ReadError& e) {
    reject(e);
  } catch (const DocumentTooLarge&) {
    reject_document();
  }
}

}  // namespace detail

// A missing key, a non-object body and a value such as the string "5" give the same empty result,
// so a caller cannot tell them apart.
std::optional<std::int64_t> expected_updated_at_of(const Value& body) {
  if (!body.is_object()) return std::nullopt;
  const Value* v = body.find("expected_updated_at");
  if (!v || !v->is_number()) return std::nullopt;
  // Numbers not held as integers go through double. A plain cast of a double outside the int64
  // range is undefined behaviour, hence the helper.
  return v->is_i64() ? v->as_i64() : saturating_i64(v->as_f64());
}

// No return is needed after the handlers because both reject functions are [[noreturn]].
Value read_body_value(const http::Request& req) {
  std::string_view body = detail::checked_body(req);
  try {
    detail::TextSource src(body, detail::kMaxBodyDocumentBytes);
    Value v;
    src.read_value(v);
    src.expect_end();
    return v;
  } catch (const ReadError& e) {
    detail::reject(e);
  } catch (const detail::DocumentTooLarge&) {
    detail::reject_document();
  }
}

}  // namespace korvani::json
