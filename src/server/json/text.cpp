/*
 * Turns doubles into decimal text and quotes or repairs byte strings, for JSON answers and error
 * messages. Both number writers deal with non-finite values, sign and zero first, then place the
 * point among the digits from shortest_digits; one changes to an exponent for very large or small
 * values, the other pads with zeros instead. Both string functions step through the bytes with
 * utf8_step and replace what it rejects. No state is kept between calls.
 */
#include "server/json/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace korvani::json::detail {
namespace {

// The shortest round-trip digits of a finite, non-zero |d| and the decimal exponent of the
// first digit: d = 0.D1D2... * 10^(exp + 1).
struct Digits {
  char buf[32];
  int len = 0;
  int exp = 0;
};

// 1250.0 prints as 1.25e+03, which gives the digits 125, len 3 and exp 3. The caller has to take
// out zero and non-finite values first: inf prints without an exponent to parse.
Digits shortest_digits(double d) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(d), std::chars_format::scientific);
  Digits out;
  const char* p = tmp;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') out.buf[out.len++] = *p;
  // trailing zeros carry no information in the shortest form
  while (out.len > 1 && out.buf[out.len - 1] == '0') --out.len;
  int e = 0;
  // from_chars takes a minus sign but no plus, so the plus is stepped over: e+03 gives 3, e-07
  // gives -7.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, e);
  out.exp = e;
  return out;
}

// Length in bytes of the well-formed UTF-8 sequence at s[i], or 0 with bad set to the
// length of the invalid part to replace.
std::size_t utf8_step(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
  unsigned char b = s[i];
  if (b < 0x80) return 1;
  // Past the end this yields 0, which is no continuation byte, so a sequence cut short by the end
  // of the text fails like one with a wrong byte.
  auto at = [&](std::size_t k) -> unsigned char { return i + k < n ? s[i + k] : 0; };
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(at(1))) return bad = 1, 0;
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char c1 = at(1);
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate.
    bool ok = (b == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
              : (b == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                            : cont(c1);
    if (!ok) return bad = 1, 0;
    // The byte that broke the sequence is not part of bad, so it is examined again: E2 82 41 gives
    // one replacement, then the letter A.
    if (!cont(at(2))) return bad = 2, 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char c1 = at(1);
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    bool ok = (b == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
              : (b == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                            : cont(c1);
    if (!ok) return bad = 1, 0;
    if (!cont(at(2))) return bad = 2, 0;
    if (!cont(at(3))) return bad = 3, 0;
    return 4;
  }
  bad = 1;
  return 0;
}

// Checks nothing, so len must come from utf8_step. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
std::uint32_t decode_at(const unsigned char* s, std::size_t len) {
  switch (len) {
    case 1: return s[0];
    case 2: return (std::uint32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (std::uint32_t(s[0] & 0x0F) << 12) | (std::uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (std::uint32_t(s[0] & 0x07) << 18) | (std::uint32_t(s[1] & 0x3F) << 12) |
             (std::uint32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  }
}

// Characters that quoted texts in messages show as \u{...}: controls, combining marks
// (they would join the quote sign) and invisible format characters.
bool shown_escaped(std::uint32_t c) {
  struct R {
    std::uint32_t lo, hi;
  };
  static constexpr R ranges[] = {
      {0x80, 0x9F},     {0xAD, 0xAD},     {0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},
      {0x610, 0x61A},   {0x64B, 0x65F},   {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
      {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF},
      {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xE0000, 0xE0FFF},
  };
  for (const R& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

}  // namespace

void append_json_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // signbit also catches negative zero, which a test for d < 0 would miss.
  if (std::signbit(d)) out += '-';
  if (d == 0) {
    out += "0.0";
    return;
  }
  Digits g = shortest_digits(d);
  const int len = g.len;
  // 1250.0 has digits 125 and exp 3, so k is 1 and kk is 4: one zero is added, giving 1250.0. 12.5
  // has k -1 and kk 2, so the point goes after two digits.
  const int k = g.exp - (len - 1);  // value = digits * 10^k
  const int kk = len + k;           // position of the decimal point
  // 1e15 has kk 16 and is written out in full; 1e16 has kk 17 and falls through to the exponent
  // form.
  if (k >= 0 && kk <= 16) {
    out.append(g.buf, len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(g.buf, kk);
    out += '.';
    out.append(g.buf + kk, len - kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and becomes 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(g.buf, len);
  } else {
    out += g.buf[0];
    if (len > 1) {
      out += '.';
      out.append(g.buf + 1, len - 1);
    }
    out += 'e';
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, r.ptr);
  }
}

std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(d)) out += '-';
  if (d == 0) return out + "0.0";
  Digits g = shortest_digits(d);
  if (g.exp >= 0) {
    int int_digits = g.exp + 1;
    // 1e20 has one digit and int_digits 21, so 20 zeros follow it; 12.5 has three digits and
    // int_digits 2, so it is split instead.
    if (g.len <= int_digits) {
      out.append(g.buf, g.len);
      out.append(static_cast<std::size_t>(int_digits - g.len), '0');
      out += ".0";
    } else {
      out.append(g.buf, int_digits);
      out += '.';
      out.append(g.buf + int_digits, g.len - int_digits);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-g.exp - 1), '0');
    out.append(g.buf, g.len);
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_step(u, s.size(), i, bad);
    if (len == 0) {  // not reachable for read texts, which are checked UTF-8
      out += "\\u{fffd}";
      i += bad;
      continue;
    }
    std::uint32_t c = decode_at(u + i, len);
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F || shown_escaped(c)) {
          char h[16];
          auto r = std::to_chars(h, h + sizeof h, c, 16);
          out += "\\u{";
          out.append(h, r.ptr);
          out += '}';
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, run = 0;
  while (i < n) {
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    std::size_t len = utf8_step(u, n, i, bad);
    if (len) {
      i += len;
      continue;
    }
    // Valid bytes are copied in runs: the run before the bad part goes out first, then the
    // replacement, and the next run starts after the bad part.
    out.append(s.data() + run, i - run);
    out += "\xEF\xBF\xBD";
    i += bad;
    run = i;
  }
  out.append(s.data() + run, n - run);
}

}  // namespace korvani::json::detail
