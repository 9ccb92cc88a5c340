// The lenient readers of spreadsheet cells: amounts in the ways Vietnamese sheets write them,
// yes/no words, texts from numbers, and dates day-first or as date serials.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "server/json/json.h"
#include "server/master/imports.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::master::imports {
namespace {

// Amounts beyond this are no amounts a shop keeps; stored sums of them stay exact enough.
constexpr double kMaxAmount = 1e15;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, so a missing date part or digit group fails here as well.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// The search goes on behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty: it would match at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

void remove_char(std::string& s, char c) { std::erase(s, c); }

// Optional sign, digits with an optional fraction (or a fraction alone), optional exponent:
// the decimal forms a spreadsheet shows; words for infinity and not-a-number are not numbers.
std::optional<double> parse_decimal(std::string_view s) {
  // The scan settles the grammar before from_chars sees the text, because from_chars would accept
  // "inf" and "nan" and stop quietly at trailing characters.
  std::size_t i = 0;
  const std::size_t n = s.size();
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t start = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // A lone sign or a lone dot has no digit. Past this check the body holds at least one character,
  // which front() below relies on.
  if (int_digits + frac_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < n && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The sign is cut off and applied at the end, since from_chars takes no leading plus.
  std::string body(s.substr(start));
  if (body.front() == '.') body.insert(body.begin(), '0');
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars reports overflow and underflow with the same code and leaves the value alone, so
  // the sign of the exponent decides: "1e999" is refused, "1e-999" reads as 0.
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return std::nullopt;  // too large to hold
    value = 0;                                    // too small: it is zero
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

// Integers are written from their own 64-bit types, because a double holds whole numbers exactly
// only up to 2^53. A whole double such as 12.0 gives "12"; the bound of 1e15 keeps the cast inside
// the integer's range.
std::string number_cell_text(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::uint: return std::to_string(v.as_u64());
    case json::Value::Type::sint: return std::to_string(v.as_i64());
    default: break;
  }
  const double d = v.as_f64();
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
    return std::to_string(static_cast<std::int64_t>(d));
  return plain_number_text(d);
}

std::string lower_ascii_and_unicode(std::string_view s) { return to_lower_unicode(s); }

// One or two digits for day and month, the year in full (any number of digits), then the end.
struct DatePattern {
  char separator;
  bool year_first;
};
// Tried in this order, first match wins. "2024-03-05" fails the day-first dash pattern because its
// day would have four digits, then matches the year-first one. A year has at least four digits and
// a day at most two, so no text fits both.
constexpr std::array<DatePattern, 5> kDatePatterns = {{
    {'/', false},
    {'-', false},
    {'.', false},
    {'-', true},
    {'/', true},
}};

// The digit limit keeps the sum from overflowing, so it must stay well under 19; the callers pass
// 2 and 7. Signs are refused, being no digits.
std::optional<std::int64_t> small_number(std::string_view s, std::size_t max_digits) {
  if (!all_digits(s) || s.size() > max_digits) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The month is checked before it indexes the table. February has 29 days in 2000 but 28 in 1900,
// by the century rule.
bool valid_day(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const std::int64_t last = m == 2 && leap ? 29 : kDays[static_cast<std::size_t>(m - 1)];
  return d <= last;
}

// Years beyond this are not dates a sheet holds; they stay far inside 64-bit seconds.
constexpr std::int64_t kLastYear = 262142;

// Cuts at the first two separators only. A third one stays in the last part, which then fails the
// digit check: "1/2/2024/5" leaves "2024/5" as the year.
std::optional<std::int64_t> parse_date_word(std::string_view word, const DatePattern& p) {
  const auto first = word.find(p.separator);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = word.find(p.separator, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto a = word.substr(0, first), b = word.substr(first + 1, second - first - 1), c = word.substr(second + 1);
  const auto year_text = p.year_first ? a : c;
  const auto day_text = p.year_first ? c : a;
  auto year = small_number(year_text, 7);
  auto month = small_number(b, 2);
  auto day = small_number(day_text, 2);
  if (!year || !month || !day || *year > kLastYear) return std::nullopt;
  // The lower bound also refuses two-digit years: "05/03/24" is the year 24, not 2024.
  if (*year < 1900 || !valid_day(*year, *month, *day)) return std::nullopt;
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

// Subtracting the offset turns local midnight into UTC: 00:00 at UTC+07:00 is 17:00 UTC on the day
// before.
std::int64_t business_midnight(std::int64_t days) { return days * kSecondsPerDay - kBusinessOffsetSeconds; }

}  // namespace

std::string plain_number_text(double value) {
  // In fixed form the largest doubles need 309 digits and the smallest a little over 320
  // characters, so the buffer holds any finite value.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf.data(), end);
}

// Walks the groups from the left. "1.234.567" passes; "1.5" fails because a later group needs
// exactly three digits, and "1234.567" fails because the first has four. Callers treat a refused
// text as having a decimal separator.
bool is_grouped_number(std::string_view text, char separator) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::size_t groups = 0;
  while (true) {
    const auto at = text.find(separator);
    const auto group = text.substr(0, at);
    if (!all_digits(group)) return false;
    if (groups == 0 ? group.size() > 3 : group.size() != 3) return false;
    ++groups;
    // Leaves before remove_prefix: npos + 1 wraps to 0, which would keep the loop on the same
    // group.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  // One group means that there was no separator at all, so "123" is not grouped.
  return groups >= 2;
}

// Strips spaces and currency marks, decides which separator is the decimal one, and leaves the
// final judgement to parse_decimal.
std::optional<double> parse_amount_text(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // Spaces are tested by code point and dropped wherever they stand, so "1 234 567" reads as
  // 1234567 and multi-byte spaces go too.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (!is_unicode_space(c)) s.append(text.substr(start, i - start));
  }
  // The longer marks come before the single letters: with "Đ" removed first, "VNĐ" would leave
  // "VN" behind and the amount would be refused. A percent sign is only dropped, so "5%" gives 5,
  // not 0.05.
  for (std::string_view mark : {"VNĐ", "VND", "vnđ", "vnd", "₫", "đ", "Đ", "%"}) replace_all(s, mark, "");
  if (s.empty()) return std::nullopt;
  const auto dot = s.rfind('.');
  const auto comma = s.rfind(',');
  // With both separators present the later one is the decimal: "1.234,5" and "1,234.5" both give
  // 1234.5.
  if (dot != std::string::npos && comma != std::string::npos) {
    if (comma > dot) {
      remove_char(s, '.');
      std::replace(s.begin(), s.end(), ',', '.');
    } else {
      remove_char(s, ',');
    }
  } else if (comma != std::string::npos) {
    // A comma alone is ambiguous, and the grouping decides: "1,250" becomes 1250, "1,5" becomes
    // 1.5.
    if (is_grouped_number(s, ','))
      remove_char(s, ',');
    else
      std::replace(s.begin(), s.end(), ',', '.');
  } else if (dot != std::string::npos) {
    // "1.250" becomes 1250 while "1.5" keeps its dot. "1.2.3" is not grouped either, and
    // parse_decimal refuses its second dot.
    if (is_grouped_number(s, '.')) remove_char(s, '.');
  }
  return parse_decimal(s);
}

// An empty result, with neither value nor offending text, means a blank cell. Callers rely on that
// to tell blank from unreadable. Numbers pass unchecked here; sign and size are tested in
// amount_field.
CellRead<double> read_amount_cell(const Cell& cell) {
  if (!cell || cell->is_null()) return {};
  if (cell->is_number()) return {cell->as_f64(), std::nullopt};
  if (cell->is_string()) {
    const std::string text = trimmed(cell->as_string());
    if (text.empty()) return {};
    if (auto v = parse_amount_text(text)) return {*v, std::nullopt};
    return {std::nullopt, text};
  }
  return {std::nullopt, json::write(*cell)};
}

// The word lists must stay in lower case, since the cell is lower-cased before the comparison.
// Both accented and unaccented spellings are listed because accents are not removed.
CellRead<bool> read_yes_no_cell(const Cell& cell) {
  static constexpr std::array<std::string_view, 11> kYes = {"c",   "x",   "y",    "1",    "co",  "có",
                                                            "yes", "✓",   "true", "dung", "đúng"};
  static constexpr std::array<std::string_view, 9> kNo = {"k",     "n",     "0",     "ko",   "no",
                                                          "sai",   "khong", "false", "không"};
  if (!cell || cell->is_null()) return {};
  if (cell->is_bool()) return {cell->as_bool(), std::nullopt};
  if (cell->is_number()) {
    const double d = cell->as_f64();
    if (d == 1) return {true, std::nullopt};
    if (d == 0) return {false, std::nullopt};
    // A number other than 1 and 0 is no answer: 2 is reported back as "2" instead of counting as
    // yes.
    return {std::nullopt, number_cell_text(*cell)};
  }
  if (cell->is_string()) {
    const std::string text = trimmed(cell->as_string());
    const std::string word = lower_ascii_and_unicode(text);
    if (word.empty()) return {};
    for (auto w : kYes)
      if (word == w) return {true, std::nullopt};
    for (auto w : kNo)
      if (word == w) return {false, std::nullopt};
    return {std::nullopt, text};
  }
  return {std::nullopt, json::write(*cell)};
}

// Whatever is not blank gives some text, so this reader has no error result: a code typed as the
// number 123 arrives as "123".
std::optional<std::string> read_text_cell(const Cell& cell) {
  if (!cell || cell->is_null()) return std::nullopt;
  if (cell->is_string()) {
    std::string text = trimmed(cell->as_string());
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (cell->is_bool()) return std::string(cell->as_bool() ? "true" : "false");
  if (cell->is_number()) return number_cell_text(*cell);
  return json::write(*cell);
}

CellRead<std::int64_t> read_date_cell(const Cell& cell) {
  if (!cell || cell->is_null()) return {};
  if (cell->is_number()) {
    const double x = cell->as_f64();
    // The range is tested before the cast to an integer. The floor drops the time of day: 45292.75
    // counts as 45292, which is 2024-01-01.
    if (x >= 1 && x <= 2958465) {
      // Serial 1 is 1899-12-31: day 0 of the count is 1899-12-30.
      const std::int64_t days = days_from_civil(1899, 12, 30) + static_cast<std::int64_t>(std::floor(x));
      return {business_midnight(days), std::nullopt};
    }
    return {std::nullopt, number_cell_text(*cell)};
  }
  if (cell->is_string()) {
    const std::string text = trimmed(cell->as_string());
    if (text.empty()) return {};
    // Only the first word is read as the date, so "05/03/2024 14:30" gives the day. `at` runs
    // ahead by one code point while `i` stays in front of the space, which keeps the cut on a
    // character boundary.
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t at = i;
      if (is_unicode_space(next_code_point(text, at))) break;
      i = at;
    }
    const std::string_view word = std::string_view(text).substr(0, i);
    for (const auto& pattern : kDatePatterns)
      if (auto days = parse_date_word(word, pattern)) return {business_midnight(*days), std::nullopt};
    return {std::nullopt, text};
  }
  return {std::nullopt, json::write(*cell)};
}

// Nothing comes back both for a blank cell and for a refused one; only the refused one adds to
// `errors`, so the caller must look there to tell them apart.
std::optional<double> amount_field(const Cell& cell, std::string_view label, bool allow_negative,
                                   std::vector<std::string>& errors) {
  auto read = read_amount_cell(cell);
  if (read.offending) {
    errors.push_back(std::string(label) + ": '" + *read.offending + "' không phải số");
    return std::nullopt;
  }
  if (!read.value) return std::nullopt;
  if (!allow_negative && *read.value < 0) {
    errors.push_back(std::string(label) + " không được âm");
    return std::nullopt;
  }
  // The absolute value bounds negative amounts too where they are allowed. Exactly 1e15 still
  // passes.
  if (std::fabs(*read.value) > kMaxAmount) {
    errors.push_back(std::string(label) + " vượt quá giới hạn 1.000.000.000.000.000");
    return std::nullopt;
  }
  return read.value;
}

std::optional<double> non_negative_amount_field(const Cell& cell, std::string_view label,
                                                std::vector<std::string>& errors) {
  return amount_field(cell, label, false, errors);
}

// As with amounts, a blank cell gives nothing and no message, so the caller chooses the default.
std::optional<bool> yes_no_field(const Cell& cell, std::string_view label, std::vector<std::string>& errors) {
  auto read = read_yes_no_cell(cell);
  if (read.offending) {
    errors.push_back(std::string(label) + ": '" + *read.offending + "' — ghi 'có' hoặc 'không'");
    return std::nullopt;
  }
  return read.value;
}

// All or nothing: the first bad entry empties the list and sets the error, so a product never gets
// half of its units.
UnitsCell parse_units_cell(const std::optional<std::string>& text, const std::optional<std::string>& base_unit) {
  UnitsCell out;
  if (!text) return out;
  // Without a base unit the comparison below is skipped, not made against an empty key.
  const std::optional<std::string> base_key = base_unit ? std::optional(key_of(*base_unit)) : std::nullopt;
  std::vector<std::string> seen;
  auto fail = [&](std::string message) {
    out.units.clear();
    out.error = std::move(message);
    return out;
  };
  std::string_view rest = *text;
  while (true) {
    const auto at = rest.find_first_of(";\n");
    const std::string piece = trimmed(rest.substr(0, at));
    // Blank entries are passed over, so a trailing ";" or an empty line in the cell does no harm.
    if (!piece.empty()) {
      std::vector<std::string> parts;
      std::string_view p = piece;
      // Splits at every "=": "Thùng=24=1.200.000" gives three parts. An extra "=" gives a fourth,
      // refused below.
      while (true) {
        const auto eq = p.find('=');
        parts.push_back(trimmed(p.substr(0, eq)));
        if (eq == std::string_view::npos) break;
        p.remove_prefix(eq + 1);
      }
      if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
        return fail("'" + piece + "' sai dạng — ghi Tên=hệ số hoặc Tên=hệ số=giá bán");
      const std::string& name = parts[0];
      if (key_text_too_long(name)) return fail("Đơn vị quá dài: tối đa 255 ký tự");
      // Factors follow the same separator rules as amounts: "1.000" means 1000 and "1,5" means
      // 1.5.
      const auto factor = parse_amount_text(parts[1]);
      if (!factor || !(*factor > 0))
        return fail("Hệ số quy đổi '" + parts[1] + "' của '" + name + "' phải là số > 0");
      // Held to the bound of the forms' factors, refused with their text.
      if (const auto bound = json::number_bound_range(json::NumberBound::factor);
          *factor < bound.low || *factor > bound.high)
        return fail(json::number_bound_refusal(json::NumberBound::factor, name));
      std::optional<double> price;
      // An empty third part, as in "Thùng=24=", counts as no price and is accepted.
      if (parts.size() == 3 && !parts[2].empty()) {
        price = parse_amount_text(parts[2]);
        if (!price || *price < 0 || *price > kMaxAmount)
          return fail("Giá bán '" + parts[2] + "' của '" + name + "' không hợp lệ");
      }
      // Compared by key, so "THÙNG" repeats "Thùng", while the unit keeps the name as written.
      const std::string key = key_of(name);
      if (base_key && key == *base_key) return fail("Đơn vị quy đổi '" + name + "' trùng đơn vị cơ sở");
      if (std::find(seen.begin(), seen.end(), key) != seen.end())
        return fail("Đơn vị quy đổi '" + name + "' bị lặp");
      seen.push_back(key);
      out.units.push_back({name, *factor, price});
    }
    // The last entry ends the loop here; going on with npos + 1, which wraps to 0, would read it
    // again without end.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

std::string key_of(std::string_view text) { return to_lower_unicode(trimmed(text)); }

bool key_text_too_long(std::string_view text) {
  // A text never has more characters than bytes, so a short one passes without counting.
  if (text.size() <= json::kMaxKeyTextChars) return false;
  std::size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each character: "đ"
  // takes two bytes and counts once.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars > json::kMaxKeyTextChars;
}

}  // namespace korvani::master::imports
