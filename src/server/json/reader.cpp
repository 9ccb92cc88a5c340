/*
 * Reads JSON into records and Value trees. read_record drives a Source through a field table and
 * does not know whether it walks raw text (TextSource) or an already parsed Value (ValueSource);
 * both offer the same steps, which must be called in pairs: begin_record then next_key until
 * false, begin_value before a value and end_value after it. TextSource keeps a cursor, a stack of
 * open containers and a path for messages. Syntax and type errors leave as ReadError, a number or
 * key text outside its bound as AppError, and either may leave the record partly filled.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "server/json/sources.h"
#include "server/json/text.h"
#include "server/text.h"

namespace korvani::json {

ReadError::ReadError(bool syntax_, std::string message_, std::string path_, bool positioned_, std::size_t line_,
                     std::size_t column_)
    : syntax(syntax_),
      message(std::move(message_)),
      path(std::move(path_)),
      line(line_),
      column(column_),
      positioned(positioned_) {
  // The position is added just for text input; a ReadError from a ValueSource has none, so its
  // full text equals the message.
  full = message;
  if (positioned) {
    full += " at line ";
    full += std::to_string(line);
    full += " column ";
    full += std::to_string(column);
  }
}

std::string ReadError::with_path() const { return path.empty() ? full : path + ": " + full; }

namespace detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::size_t kMaxDepth = 127;  // the 128th open container is refused

// Bytes that end the fast scan of a string: 1 for '"', '\\' and controls, 2 for non-ASCII.
struct StringStops {
  unsigned char v[256];
  constexpr StringStops() : v() {
    // Of the two marks only 1 stops the scanning loops; 2 lets them run on and tells string_body
    // that the result needs a UTF-8 check, which plain ASCII strings are spared.
    for (int c = 0; c < 256; ++c) v[c] = (c == '"' || c == '\\' || c < 0x20) ? 1 : c >= 0x80 ? 2 : 0;
  }
};
constexpr StringStops kStops;

std::string int_text(std::uint64_t u) { return std::to_string(u); }

}  // namespace

// ---------------- TextSource ----------------

int TextSource::ws() {
  // Returns the next significant byte without consuming it, or -1 at the end. The cast to unsigned
  // keeps bytes of 0x80 and above from turning negative and passing for the end.
  while (i_ < n_) {
    char c = p_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
      ++i_;
    else
      return static_cast<unsigned char>(c);
  }
  return -1;
}

void TextSource::raise(bool syntax, std::string message, std::size_t at) {
  // Lines are counted here, on failure, so that reading itself carries no cost for them. The
  // column is the number of bytes between the line start and the given offset, so a character of
  // three bytes counts as three.
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  throw ReadError(syntax, std::move(message), path_text(), true, line, at - line_start);
}

std::string TextSource::path_text() const {
  std::string out;
  // Segments "units", index 1 and "unit_name" give units[1].unit_name: a dot goes before a key
  // unless it is first, and an index follows directly.
  for (const Segment& s : path_) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      if (s.in_arena)
        out.append(path_keys_, s.key_begin, s.key_len);
      else
        out.append(s.key, s.key_len);
    }
  }
  return out;
}

void TextSource::fail(std::string message) { raise(false, std::move(message), i_); }

void TextSource::fail_after_key(std::string message) {
  // Moves past blanks first so that the reported position is at the ':' after the key. It has to
  // run before begin_value, which consumes that ':'.
  ws();
  raise(false, std::move(message), i_);
}

void TextSource::ident(const char* rest) {
  // The caller has already consumed the first letter, so "ull" finishes null. What follows the
  // word is not looked at here; "nullx" fails at the next step that expects a comma or a bracket.
  for (; *rest; ++rest) {
    if (i_ >= n_) error("EOF while parsing a value");
    if (p_[i_++] != *rest) error("expected ident");
  }
}

void TextSource::open(int) {
  // Nested containers built by read_value pass through here, which also bounds its recursion. The
  // matching pop is in next_key, next_element or end_positional, when the closing bracket is read.
  if (frames_.size() >= kMaxDepth) peek_error("recursion limit exceeded");
  ++i_;
  frames_.push_back(Frame{});
}

TextSource::Number TextSource::number(bool negative) {
  // The caller has consumed a '-' already; start goes back over it so that to_double converts the
  // text with its sign.
  const std::size_t start = negative ? i_ - 1 : i_;
  if (i_ >= n_) error("EOF while parsing a value");
  const char c = p_[i_++];
  std::uint64_t sig = 0;
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (i_ < n_ && is_digit(p_[i_])) {
      const auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
      // Tests the next step before taking it: with 1844674407370955161 so far, a 5 still fits 64
      // bits and a 6 does not.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        // too long for 64 bits: the number becomes a double
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        // sig is incomplete at this point, which does no harm: with is_float set, number_tail
        // converts the text again from start and does not use it.
        return number_tail(negative, sig, start, true);
      }
      ++i_;
      sig = sig * 10 + digit;
    }
  } else {
    error("invalid number");
  }
  return number_tail(negative, sig, start, false);
}

TextSource::Number TextSource::number_tail(bool negative, std::uint64_t sig, std::size_t start, bool is_float) {
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    bool digits = false;
    while (i_ < n_ && is_digit(p_[i_])) {
      ++i_;
      digits = true;
    }
    if (!digits) {
      if (i_ < n_) peek_error("invalid number");
      peek_error("EOF while parsing a value");
    }
    is_float = true;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) error("EOF while parsing a value");
    // At least one digit must follow the exponent sign, so 1e and 1e+ are refused.
    if (!is_digit(p_[i_++])) error("invalid number");
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = true;
  }
  Number num{};
  if (is_float) {
    num.kind = Number::Kind::f64;
    num.d = to_double(start, negative);
  } else if (!negative) {
    num.kind = Number::Kind::u64;
    num.u = sig;
  } else {
    // -0 and magnitudes beyond the signed range are doubles, as the parsed values hold them
    const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - sig);
    // Negating modulo 2^64 and reading the result as signed gives -5 for 5 and the lowest 64-bit
    // value for 2^63. For 0 and for anything above 2^63 the result is not negative, and the number
    // becomes a double, which read_i64 then refuses for its type.
    if (neg >= 0) {
      num.kind = Number::Kind::f64;
      num.d = -static_cast<double>(sig);
    } else {
      num.kind = Number::Kind::i64;
      num.i = neg;
    }
  }
  return num;
}

double TextSource::to_double(std::size_t start, bool negative) {
  double d = 0;
  const char* first = p_ + start;
  const char* last = p_ + i_;
  auto res = std::from_chars(first, last, d);
  // The text between start and the cursor already follows the JSON grammar, so the one failure
  // left is a value out of double's range. from_chars leaves d untouched then, hence the second
  // look at the digits.
  if (res.ec == std::errc()) return d;
  // Out of range either way: tell overflow (refused) from underflow (zero) by the
  // decimal magnitude of the text.
  const char* p = first + (negative ? 1 : 0);
  // Counts where the first nonzero digit stands: 123 gives 3, 0.5 gives 0 and 0.0001 gives -3.
  // Added to the exponent this is the power of ten: 1e400 gives 401 and is refused, 1e-400 gives
  // -399 and becomes zero.
  long magnitude = 0;
  bool seen_nonzero = false;
  for (; p < last && is_digit(*p); ++p) {
    if (*p != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (p < last && *p == '.') {
    for (++p; p < last && is_digit(*p); ++p) {
      if (seen_nonzero) break;
      if (*p != '0')
        seen_nonzero = true;
      else
        --magnitude;
    }
    while (p < last && is_digit(*p)) ++p;
  }
  long exponent = 0;
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg_exp = false;
    if (*p == '+' || *p == '-') neg_exp = *p++ == '-';
    for (; p < last; ++p) {
      // Stops growing once it reaches 100000, so an exponent of many digits cannot overflow the
      // long; it ends below 1000000 at most.
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (neg_exp) exponent = -exponent;
  }
  if (seen_nonzero && magnitude + exponent > 0) error("number out of range");
  // The sign is kept, so a tiny negative number becomes -0.0.
  return negative ? -0.0 : 0.0;
}

std::string TextSource::describe(const Number& n) const {
  switch (n.kind) {
    case Number::Kind::u64: return "integer `" + int_text(n.u) + "`";
    case Number::Kind::i64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + display_float(n.d) + "`";
  }
}

void TextSource::invalid_type(std::string_view expected) {
  // Consumes the offending scalar so that the message can quote it, as in "invalid type: integer
  // `5`, expected a string". A scalar that is itself malformed raises its own syntax error
  // instead. Lists and objects are named but not read.
  const int c = i_ < n_ ? static_cast<unsigned char>(p_[i_]) : 0;
  std::string what;
  switch (c) {
    case 'n': ++i_; ident("ull"); what = "null"; break;
    case 't': ++i_; ident("rue"); what = "boolean `true`"; break;
    case 'f': ++i_; ident("alse"); what = "boolean `false`"; break;
    case '-': ++i_; what = describe(number(true)); break;
    case '"': {
      ++i_;
      std::string buf;
      what = "string " + debug_quoted(string_body(buf));
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
      if (c >= '0' && c <= '9') {
        what = describe(number(false));
        break;
      }
      peek_error("expected value");
  }
  std::string msg = "invalid type: ";
  msg += what;
  msg += ", expected ";
  msg += expected;
  raise(false, std::move(msg), i_);
}

std::uint16_t TextSource::hex4() {
  // Written as a subtraction because i_ does not pass n_. The cursor is moved to the end first, so
  // the error points at the end of the input.
  if (n_ - i_ < 4) {
    i_ = n_;
    error("EOF while parsing a string");
  }
  std::uint16_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_digit_value(p_[i_++]);
    if (h < 0) error("invalid escape");
    v = static_cast<std::uint16_t>((v << 4) | h);
  }
  return v;
}

void TextSource::escape(std::string& buf) {
  if (i_ >= n_) error("EOF while parsing a string");
  switch (p_[i_++]) {
    case '"': buf += '"'; break;
    case '\\': buf += '\\'; break;
    case '/': buf += '/'; break;
    case 'b': buf += '\b'; break;
    case 'f': buf += '\f'; break;
    case 'n': buf += '\n'; break;
    case 'r': buf += '\r'; break;
    case 't': buf += '\t'; break;
    case 'u': {
      std::uint32_t c = hex4();
      // PostgreSQL cannot store U+0000 in any text: refused here, before a handler runs,
      // rather than cut short or failing at the database.
      if (c == 0) error("U+0000 (NUL) is not allowed in text");
      if (c >= 0xDC00 && c <= 0xDFFF) error("lone leading surrogate in hex escape");
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i_ >= n_) error("EOF while parsing a string");
        if (p_[i_++] != '\\') error("unexpected end of hex escape");
        if (i_ >= n_) error("EOF while parsing a string");
        if (p_[i_++] != 'u') error("unexpected end of hex escape");
        const std::uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) error("lone leading surrogate in hex escape");
        // Joins the two halves: D83D and DE00 give 0x3D << 10 = 0xF400, with 0x200 added 0xF600,
        // and with 0x10000 the code point 0x1F600.
        c = (((c - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
      }
      korvani::append_utf8(buf, c);
      break;
    }
    default: error("invalid escape");
  }
}

std::string_view TextSource::string_body(std::string& buf) {
  // Called with the cursor just after the opening quote. Without escapes the result is a view into
  // the input and buf stays untouched; with escapes the pieces are put together in buf and the
  // view points there, so it lasts until buf changes. Callers compare data() to learn which it
  // was.
  std::size_t start = i_;
  bool high = false;
  bool copied = false;
  for (;;) {
    while (i_ < n_) {
      const unsigned char stop = kStops.v[static_cast<unsigned char>(p_[i_])];
      if (stop == 1) break;
      high |= stop == 2;
      ++i_;
    }
    if (i_ >= n_) error("EOF while parsing a string");
    const char ch = p_[i_];
    if (ch == '"') {
      std::string_view result;
      if (copied) {
        buf.append(p_ + start, i_ - start);
        result = buf;
      } else {
        result = std::string_view(p_ + start, i_ - start);
      }
      ++i_;
      // Runs on the finished string, and just when a byte of 0x80 or above came by in the raw
      // text; escapes are turned into valid UTF-8 by themselves.
      if (high && !korvani::is_valid_utf8(result)) error("invalid unicode code point");
      return result;
    }
    if (ch == '\\') {
      if (!copied) {
        buf.clear();
        copied = true;
      }
      // The plain run before the backslash goes in first, then the decoded escape; start is
      // afterwards set past the escape so that its raw text is not copied.
      buf.append(p_ + start, i_ - start);
      ++i_;
      escape(buf);
      start = i_;
      continue;
    }
    ++i_;
    error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void TextSource::skip_string() {
  for (;;) {
    while (i_ < n_ && kStops.v[static_cast<unsigned char>(p_[i_])] != 1) ++i_;
    if (i_ >= n_) error("EOF while parsing a string");
    const char ch = p_[i_++];
    if (ch == '"') return;
    if (ch == '\\') {
      if (i_ >= n_) error("EOF while parsing a string");
      switch (p_[i_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u':
          if (hex4() == 0) error("U+0000 (NUL) is not allowed in text");
          break;
        default: error("invalid escape");
      }
      continue;
    }
    error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void TextSource::skip_number() {
  // Checks the form without converting, so 1e999 passes under an ignored key although a field of
  // type double would refuse it.
  const char c = i_ < n_ ? p_[i_++] : '\0';
  if (c == '0') {
    if (i_ < n_ && is_digit(p_[i_])) peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  } else {
    error("invalid number");
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    bool digits = false;
    while (i_ < n_ && is_digit(p_[i_])) {
      ++i_;
      digits = true;
    }
    if (!digits) peek_error("invalid number");
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    const char d = i_ < n_ ? p_[i_++] : '\0';
    if (!is_digit(d)) error("invalid number");
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
}

// Skips one value of any depth with an explicit stack of open brackets, so that no input
// can exhaust the call stack.
void TextSource::skip_value() {
  // enclosing holds the innermost open bracket and open_frames the ones around it. In [1,{"a":2}]
  // the '{' pushes '[' onto the stack; after the 2 the '}' closes the object, '[' comes back from
  // the stack, and the ']' finds the stack empty and ends the skip. The string is a member, so its
  // memory is kept for later calls.
  std::string& open_frames = skip_frames_;
  open_frames.clear();
  char enclosing = 0;
  for (;;) {
    const int c = ws();
    if (c < 0) peek_error("EOF while parsing a value");
    char frame = 0;
    switch (c) {
      case 'n': ++i_; ident("ull"); break;
      case 't': ++i_; ident("rue"); break;
      case 'f': ++i_; ident("alse"); break;
      case '-': ++i_; skip_number(); break;
      case '"': ++i_; skip_string(); break;
      case '[':
      case '{':
        if (enclosing) open_frames += enclosing;
        enclosing = 0;
        ++i_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c >= '0' && c <= '9') {
          skip_number();
          break;
        }
        peek_error("expected value");
    }
    // False right after an opening bracket, where a comma may not stand, and true once a value has
    // been read. In [1,] the comma is taken and the ']' then fails as "expected value".
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!open_frames.empty()) {
      frame = open_frames.back();
      open_frames.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    for (;;) {
      const int d = ws();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        // One value may close several containers in a row, so this loops until a comma follows or
        // the outermost bracket is closed.
        ++i_;
        if (open_frames.empty()) return;
        frame = open_frames.back();
        open_frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (frame == '{') {
      int d = ws();
      if (d == '"')
        ++i_;
      else if (d < 0)
        peek_error("EOF while parsing an object");
      else
        peek_error("key must be a string");
      skip_string();
      d = ws();
      if (d == ':')
        ++i_;
      else if (d < 0)
        peek_error("EOF while parsing an object");
      else
        peek_error("expected `:`");
    }
    enclosing = frame;
  }
}

Source::Shape TextSource::begin_record(std::string_view expect_struct) {
  // An object may arrive as {...} or as a positional [...]; the returned shape tells read_record
  // which loop to run. Anything else is refused with the record's name.
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  if (c == '{') {
    open(c);
    return Shape::object;
  }
  if (c == '[') {
    open(c);
    return Shape::array;
  }
  invalid_type(expect_struct);
}

bool TextSource::next_key(std::string_view& key) {
  int c = ws();
  if (c == '}') {
    ++i_;
    frames_.pop_back();
    return false;
  }
  Frame& f = frames_.back();
  // first separates {"a" from {,"a": a comma is taken as a separator just after an earlier member,
  // so one right after the brace ends up as "key must be a string".
  if (c == ',' && !f.first) {
    ++i_;
    c = ws();
  } else if (c >= 0) {
    if (!f.first) peek_error("expected `,` or `}`");
    f.first = false;
  } else {
    peek_error("EOF while parsing an object");
  }
  if (c == '"') {
    ++i_;
    // The view may point into key_buf_, which the next key with escapes overwrites, also one in a
    // nested object. Use it or copy it before reading on.
    key = string_body(key_buf_);
    return true;
  }
  if (c == '}') peek_error("trailing comma");
  if (c < 0) peek_error("EOF while parsing a value");
  peek_error("key must be a string");
}

void TextSource::begin_value(std::string_view key) {
  const int c = ws();
  if (c == ':')
    ++i_;
  else if (c < 0)
    peek_error("EOF while parsing an object");
  else
    peek_error("expected `:`");
  // A key that lies in the input is kept as a pointer, since the input stays in place. One
  // unescaped into key_buf_ is copied to path_keys_ and remembered by offset, because that string
  // may move when it grows.
  if (key.data() >= p_ && key.data() + key.size() <= p_ + n_) {
    path_.push_back(Segment{false, false, 0, key.data(), 0, key.size()});
  } else {
    path_.push_back(Segment{false, true, 0, nullptr, path_keys_.size(), key.size()});
    path_keys_.append(key);
  }
}

void TextSource::end_value() {
  // Path segments are removed in reverse order of their making, so cutting path_keys_ back to this
  // key's start drops this key and no other.
  if (path_.back().in_arena) path_keys_.resize(path_.back().key_begin);
  path_.pop_back();
}

void TextSource::begin_list() {
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  if (c != '[') invalid_type("a sequence");
  open(c);
}

bool TextSource::next_element() {
  int c = ws();
  if (c == ']') {
    ++i_;
    frames_.pop_back();
    return false;
  }
  Frame& f = frames_.back();
  if (c == ',' && !f.first) {
    ++i_;
    c = ws();
  } else if (c >= 0) {
    if (!f.first) peek_error("expected `,` or `]`");
    f.first = false;
  } else {
    peek_error("EOF while parsing a list");
  }
  if (c == ']') peek_error("trailing comma");
  if (c < 0) peek_error("EOF while parsing a value");
  // Each true result leaves an index segment on the path, so the caller must call end_element
  // after the value; otherwise later messages name the wrong place.
  path_.push_back(Segment{true, false, f.index++, nullptr, 0, 0});
  return true;
}

void TextSource::end_element() { path_.pop_back(); }

void TextSource::end_positional() {
  // Reached when each field has been read from the array, so the bracket has to close now. One
  // element too many is "trailing characters", a comma before the bracket "trailing comma".
  const int c = ws();
  if (c == ']') {
    ++i_;
    frames_.pop_back();
    return;
  }
  if (c == ',') {
    ++i_;
    if (ws() == ']') peek_error("trailing comma");
    peek_error("trailing characters");
  }
  if (c < 0) peek_error("EOF while parsing a list");
  peek_error("trailing characters");
}

bool TextSource::take_null() {
  // Consumes nothing unless a null starts here, so the caller can go on to read the real value.
  if (ws() != 'n') return false;
  ++i_;
  ident("ull");
  return true;
}

void TextSource::read_string(std::string& out) {
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  if (c != '"') invalid_type("a string");
  ++i_;
  std::string_view v = string_body(out);
  built(v.size());
  // With escapes the text was built in out itself and the view points there, so copying is needed
  // just when it came from the input.
  if (v.data() != out.data()) out.assign(v.data(), v.size());
}

bool TextSource::read_bool() {
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  if (c == 't') {
    ++i_;
    ident("rue");
    return true;
  }
  if (c == 'f') {
    ++i_;
    ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

double TextSource::read_f64() {
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  Number n{};
  if (c == '-') {
    ++i_;
    n = number(true);
  } else if (c >= '0' && c <= '9') {
    n = number(false);
  } else {
    invalid_type("f64");
  }
  switch (n.kind) {
    // Integers above 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    case Number::Kind::u64: return static_cast<double>(n.u);
    case Number::Kind::i64: return static_cast<double>(n.i);
    default: return n.d;
  }
}

std::int64_t TextSource::read_i64() {
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  Number n{};
  if (c == '-') {
    ++i_;
    n = number(true);
  } else if (c >= '0' && c <= '9') {
    n = number(false);
  } else {
    invalid_type("i64");
  }
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail("invalid value: integer `" + int_text(n.u) + "`, expected i64");
      return static_cast<std::int64_t>(n.u);
    case Number::Kind::i64: return n.i;
    // Whole values written as 1.0 or 1e3 land here too: the spelling decides, not the value.
    default: fail("invalid type: " + describe(n) + ", expected i64");
  }
}

std::int32_t TextSource::read_i32() {
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  Number n{};
  if (c == '-') {
    ++i_;
    n = number(true);
  } else if (c >= '0' && c <= '9') {
    n = number(false);
  } else {
    invalid_type("i32");
  }
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail("invalid value: integer `" + int_text(n.u) + "`, expected i32");
      return static_cast<std::int32_t>(n.u);
    case Number::Kind::i64:
      // This kind holds negative numbers only, as number_tail makes it, so the lower end is the
      // one to test.
      if (n.i < std::numeric_limits<std::int32_t>::min())
        fail("invalid value: integer `" + std::to_string(n.i) + "`, expected i32");
      return static_cast<std::int32_t>(n.i);
    default: fail("invalid type: " + describe(n) + ", expected i32");
  }
}

void TextSource::read_value(Value& out) {
  const int c = ws();
  if (c < 0) peek_error("EOF while parsing a value");
  switch (c) {
    case 'n': ++i_; ident("ull"); out = Value(); return;
    case 't': ++i_; ident("rue"); out = Value(true); return;
    case 'f': ++i_; ident("alse"); out = Value(false); return;
    case '"': {
      ++i_;
      std::string buf;
      std::string_view v = string_body(buf);
      built(sizeof(std::string) + v.size());
      // The buffer is moved into the Value when escapes were decoded into it; otherwise the Value
      // is made from the view into the input.
      out = v.data() == buf.data() ? Value(std::move(buf)) : Value(v);
      return;
    }
    case '[': {
      open(c);
      built(sizeof(Value::Array));
      Value::Array arr;
      while (next_element()) {
        built(sizeof(Value));
        // The element is created first and read in place. The nested call works on containers of
        // its own, so the reference stays valid while it runs.
        arr.emplace_back();
        read_value(arr.back());
        end_element();
      }
      out = Value(std::move(arr));
      return;
    }
    case '{': {
      open(c);
      built(sizeof(Value::Object));
      Value::Object members;
      std::string_view key;
      while (next_key(key)) {
        built(sizeof(Value::Member) + key.size());
        begin_value(key);
        // Copied before the member is read, because a nested object may overwrite the buffer
        // behind key.
        std::string k(key);
        Value v;
        read_value(v);
        end_value();
        members.emplace_back(std::move(k), std::move(v));
      }
      out = Value::object(std::move(members));
      return;
    }
    default: break;
  }
  if (c != '-' && !(c >= '0' && c <= '9')) peek_error("expected value");
  Number n{};
  if (c == '-') {
    ++i_;
    n = number(true);
  } else {
    n = number(false);
  }
  switch (n.kind) {
    case Number::Kind::u64: out = Value(n.u); break;
    case Number::Kind::i64: out = Value(n.i); break;
    default: out = Value(n.d); break;
  }
}

void TextSource::expect_end() {
  if (ws() >= 0) peek_error("trailing characters");
}

// ---------------- ValueSource ----------------

std::string describe_value(const Value& v) {
  // Uses the same words as the text reader, so a type error reads alike whether the data came as
  // text or as a parsed value, apart from the position.
  switch (v.type()) {
    case Value::Type::null: return "null";
    case Value::Type::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Type::uint: return "integer `" + int_text(v.as_u64()) + "`";
    case Value::Type::sint: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Type::real: return "floating point `" + display_float(v.as_f64()) + "`";
    case Value::Type::string: return "string " + debug_quoted(v.as_string());
    case Value::Type::array: return "sequence";
    case Value::Type::object: return "map";
  }
  return "null";
}

void ValueSource::fail(std::string message) { throw ReadError(false, std::move(message), {}, false, 0, 0); }

void ValueSource::invalid_type(std::string_view expected) {
  std::string msg = "invalid type: " + describe_value(*cur_);
  msg += ", expected ";
  msg += expected;
  fail(std::move(msg));
}

Source::Shape ValueSource::begin_record(std::string_view expect_struct) {
  if (cur_->is_object()) {
    // Frames point into the Value tree and copy nothing, so the tree must outlive the source and
    // stay unchanged during the read. cur_ moves on to the members; the frame remembers the
    // container.
    frames_.push_back(Frame{cur_, 0});
    return Shape::object;
  }
  if (cur_->is_array()) {
    frames_.push_back(Frame{cur_, 0});
    return Shape::array;
  }
  invalid_type(expect_struct);
}

bool ValueSource::next_key(std::string_view& key) {
  Frame& f = frames_.back();
  const auto& members = f.container->as_object();
  if (f.next >= members.size()) {
    frames_.pop_back();
    return false;
  }
  key = members[f.next].first;
  // The value is made current together with its key; there is no ':' to wait for as in the text
  // reader.
  cur_ = &members[f.next].second;
  ++f.next;
  return true;
}

void ValueSource::begin_list() {
  if (!cur_->is_array()) invalid_type("a sequence");
  frames_.push_back(Frame{cur_, 0});
}

bool ValueSource::next_element() {
  Frame& f = frames_.back();
  const auto& items = f.container->as_array();
  if (f.next >= items.size()) {
    frames_.pop_back();
    return false;
  }
  cur_ = &items[f.next++];
  return true;
}

void ValueSource::end_positional() {
  const Frame& f = frames_.back();
  const std::size_t len = f.container->as_array().size();
  // Tells the full length of the array, whereas the text reader stops at the first element too
  // many.
  if (f.next < len) fail("invalid length " + std::to_string(len) + ", expected fewer elements in array");
  frames_.pop_back();
}

void ValueSource::read_string(std::string& out) {
  if (!cur_->is_string()) invalid_type("a string");
  out = cur_->as_string();
}

bool ValueSource::read_bool() {
  if (!cur_->is_bool()) invalid_type("a boolean");
  return cur_->as_bool();
}

double ValueSource::read_f64() {
  if (!cur_->is_number()) invalid_type("f64");
  return cur_->as_f64();
}

std::int64_t ValueSource::read_i64() {
  switch (cur_->type()) {
    case Value::Type::uint:
      // Only the upper end can fail for an unsigned number; 9223372036854775807 is the last one
      // accepted.
      if (!cur_->is_i64()) fail("invalid value: integer `" + int_text(cur_->as_u64()) + "`, expected i64");
      return cur_->as_i64();
    case Value::Type::sint: return cur_->as_i64();
    default: invalid_type("i64");
  }
}

std::int32_t ValueSource::read_i32() {
  switch (cur_->type()) {
    case Value::Type::uint:
      if (cur_->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        fail("invalid value: integer `" + int_text(cur_->as_u64()) + "`, expected i32");
      return static_cast<std::int32_t>(cur_->as_u64());
    case Value::Type::sint:
      if (cur_->as_i64() < std::numeric_limits<std::int32_t>::min())
        fail("invalid value: integer `" + std::to_string(cur_->as_i64()) + "`, expected i32");
      return static_cast<std::int32_t>(cur_->as_i64());
    default: invalid_type("i32");
  }
}

// ---------------- bounds ----------------

namespace {

struct BoundInfo {
  // Both ends belong to the accepted range. The text in range repeats the numbers in words for the
  // user, so a changed limit has to be changed there too.
  double low, high;
  std::string_view what;   // the kind of number, in the message
  std::string_view range;  // the range, written for the reader
};

constexpr BoundInfo bound_info(NumberBound b) {
  switch (b) {
    case NumberBound::money:
      return {-1e15, 1e15, "Số tiền", "từ -1.000.000.000.000.000 đến 1.000.000.000.000.000"};
    case NumberBound::quantity:
      return {-1e12, 1e12, "Số lượng", "từ -1.000.000.000.000 đến 1.000.000.000.000"};
    case NumberBound::factor:
      return {1e-9, 1e9, "Hệ số quy đổi", "từ 0,000000001 đến 1.000.000.000"};
    case NumberBound::percent:
      // The text names the range a percentage has; values just outside it pass on to the
      // handler, whose document gives the refusal its own words.
      return {-1000, 1000, "Phần trăm", "từ 0 đến 100"};
    case NumberBound::none: break;
  }
  return {-HUGE_VAL, HUGE_VAL, "", ""};
}

std::string field_label(const Source& src, std::string_view field) {
  // Prefers the full path, such as units[0].unit_price, so the user can find the row; the bare
  // field name serves when the source has no path.
  std::string where = src.where();
  return where.empty() ? std::string(field) : where;
}

}  // namespace

}  // namespace detail

NumberRange number_bound_range(NumberBound bound) {
  const auto b = detail::bound_info(bound);
  return {b.low, b.high};
}

std::string number_bound_refusal(NumberBound bound, std::string_view label) {
  // Takes text and limits from the same table as check_number_bound, so a refusal made elsewhere
  // with this function has the same wording as the reader's own.
  const auto b = detail::bound_info(bound);
  std::string text(b.what);
  text += " `";
  text += label;
  text += "` không hợp lệ: phải là số trong khoảng ";
  text += b.range;
  return text;
}

namespace detail {

void check_number_bound(const Source& src, std::string_view field, NumberBound bound, double value) {
  const BoundInfo b = bound_info(bound);
  // Exactly 1e15 passes for money. A breach is thrown as AppError, not as ReadError, so code that
  // catches just the latter does not see it.
  if (std::isfinite(value) && value >= b.low && value <= b.high) return;
  // A factor of 0 or below is the unit rule's to refuse: its text names the unit, which the
  // field alone does not know.
  if (bound == NumberBound::factor && std::isfinite(value) && value <= 0) return;
  throw AppError::bad_request(number_bound_refusal(bound, field_label(src, field)));
}

void check_text_bound(const Source& src, std::string_view field, TextBound bound, std::string_view text) {
  // No UTF-8 text has more characters than bytes, so most texts pass without counting. Otherwise
  // each byte that is not a continuation byte counts as one character: "Số" has 4 bytes and 2
  // characters.
  if (bound == TextBound::none || text.size() <= kMaxKeyTextChars) return;  // bytes bound characters above
  std::size_t chars = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  if (chars <= kMaxKeyTextChars) return;
  throw AppError::bad_request("Giá trị `" + field_label(src, field) + "` quá dài: tối đa " +
                              std::to_string(kMaxKeyTextChars) + " ký tự");
}

// ---------------- the record engine ----------------

namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t find_field(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    // A field may answer to a second name. Both give the same index, so a body that sends both is
    // refused as a duplicate.
    if (f.name == key || (!f.second_name.empty() && f.second_name == key)) return i;
  }
  return kNoField;
}

}  // namespace

void RecordInfo::finish() {
  // Has to run after fields is filled and before the record is read, since read_record takes
  // expect_struct and expect_length from here. Lists are cleared or overwritten, so a second call
  // gives the same result.
  const std::size_t n = fields.size();
  expect_struct = "struct ";
  expect_struct += name;
  expect_length = expect_struct + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  key_texts.clear();
  for (const FieldInfo& f : fields) {
    std::string k;
    write_string(k, f.name);
    k += ':';
    key_texts.push_back(std::move(k));
  }
  sorted_order.resize(n);
  for (std::size_t i = 0; i < n; ++i) sorted_order[i] = static_cast<std::uint16_t>(i);
  // Sorts indexes and leaves fields in declared order, which the positional form relies on: id,
  // code, name gives 1, 0, 2.
  std::stable_sort(sorted_order.begin(), sorted_order.end(),
                   [&](std::uint16_t a, std::uint16_t b) { return fields[a].name < fields[b].name; });
}

void read_record(Source& src, const RecordInfo& info, void* rec) {
  const std::size_t n = info.fields.size();
  if (src.begin_record(info.expect_struct) == Source::Shape::object) {
    std::vector<bool> seen_large;
    // Up to 64 fields are tracked in one integer, bit i for field i; a larger record falls back to
    // the vector, as a shift by 64 or more is undefined.
    std::uint64_t seen_small = 0;
    const bool small = n <= 64;
    if (!small) seen_large.assign(n, false);
    auto seen = [&](std::size_t i) { return small ? (seen_small >> i & 1) != 0 : bool(seen_large[i]); };
    std::string_view key;
    while (src.next_key(key)) {
      const std::size_t idx = find_field(info, key);
      if (idx == kNoField) {
        src.begin_value(key);
        // An unknown key is ignored, but its value is still walked, so broken JSON inside it fails
        // the whole body.
        src.skip_value();
        src.end_value();
        continue;
      }
      const FieldInfo& f = info.fields[idx];
      // Checked before the value is read; the first value counts as sent whatever it was.
      if (seen(idx)) src.fail_after_key("duplicate field `" + std::string(f.name) + "`");
      if (small)
        seen_small |= std::uint64_t{1} << idx;
      else
        seen_large[idx] = true;
      src.begin_value(key);
      f.read(src, f.member(rec), f);
      src.end_value();
    }
    // Absent fields are handled after the closing brace and in declared order, so with two
    // required keys missing the message names the one declared first.
    for (std::size_t i = 0; i < n; ++i) {
      if (seen(i)) continue;
      const FieldInfo& f = info.fields[i];
      if (f.presence == Presence::required) src.fail("missing field `" + std::string(f.name) + "`");
      f.settle(f.member(rec), f.desc);
    }
    return;
  }
  bool ended = false;
  for (std::size_t i = 0; i < n; ++i) {
    const FieldInfo& f = info.fields[i];
    if (!ended) {
      if (src.next_element()) {
        f.read(src, f.member(rec), f);
        src.end_element();
        continue;
      }
      ended = true;
    }
    // Once the array has ended, the remaining fields must have a default for this form; a plain
    // optional is not enough. With A, B defaulted, C optional and one element sent, B is settled
    // and C fails with invalid length 2.
    if (f.presence == Presence::defaulted || f.presence == Presence::optional_defaulted)
      f.settle(f.member(rec), f.desc);
    else
      src.fail("invalid length " + std::to_string(i) + ", expected " + info.expect_length);
  }
  // When the array ended early, next_element has already taken the bracket and popped the frame,
  // so closing it again would hit the wrong container.
  if (!ended) src.end_positional();
}

void read_text_record(std::string_view text, const RecordInfo& info, void* rec) {
  TextSource src(text);
  read_record(src, info, rec);
  // Without this, text after a complete record, such as a second object, would go unnoticed.
  src.expect_end();
}

void read_value_record(const Value& v, const RecordInfo& info, void* rec) {
  ValueSource src(v);
  read_record(src, info, rec);
}

}  // namespace detail

Value parse(std::string_view text) {
  detail::TextSource src(text);
  Value v;
  src.read_value(v);
  // Same rule as for records: one value and then nothing but blanks.
  src.expect_end();
  return v;
}

}  // namespace korvani::json
