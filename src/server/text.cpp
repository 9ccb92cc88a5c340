/*
 * Formats numbers for display, builds small SQL fragments, reads JSON numbers defensively and
 * handles UTF-8 text without depending on the user's locale. Number formatting narrows doubles
 * through the saturating casts and then groups the digits. Text handling rests on the strict UTF-8
 * check: next_code_point decodes with it, and trimming and blank tests walk text through that
 * decoder. Lower-casing decodes by itself because it has to copy malformed bytes unchanged. The
 * one piece of lasting state is the locale that lower-casing creates on first use.
 */
#include "server/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

namespace korvani {

namespace {

// Both bounds are exact powers of two as doubles: 2^63 and 2^64. Comparing
// against them before casting is what keeps the casts defined.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// A separator goes in front of a digit when the number of digits still to write is a multiple of
// three. For 1234567 that is at i = 1 (six left) and i = 4 (three left), giving "1.234.567".
std::string group_digits(uint64_t magnitude) {
    const std::string digits = std::to_string(magnitude);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
        out.push_back(digits[i]);
    }
    return out;
}

// NaN and everything at or below zero give 0, so callers that need a sign must pass the magnitude
// and add the sign themselves, as format_money does.
uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= kTwoPow64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

std::string printf_3f(double q) {
    // Sized in two steps: a finite double can need over 300 digits.
    const int len = std::snprintf(nullptr, 0, "%.3f", q);
    if (len <= 0) return "0";
    // The extra byte holds the terminating NUL that snprintf writes; the resize below drops it
    // again.
    std::string s(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(s.data(), s.size(), "%.3f", q);
    s.resize(static_cast<std::size_t>(len));
    return s;
}

}  // namespace

std::string format_thousands(int64_t n) {
    // Negating in unsigned arithmetic so INT64_MIN keeps its magnitude.
    const uint64_t magnitude =
        n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string out = group_digits(magnitude);
    if (n < 0) out.insert(out.begin(), '-');
    return out;
}

int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= kTwoPow63) return std::numeric_limits<int64_t>::max();
    // The lower test is strict because -2^63 is itself a valid int64, whereas 2^63 is one past the
    // maximum and has to be clamped.
    if (v < -kTwoPow63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

std::string format_vnd(double amount) {
    return format_thousands(saturating_i64(std::round(amount))) + " \xE2\x82\xAB";
}

std::string format_money(double amount) {
    std::string out = group_digits(saturating_u64(std::round(std::fabs(amount))));
    // Sign from the raw amount: -0.3 shows as "-0", while -0.0 (not < 0) shows "0".
    if (amount < 0) out.insert(out.begin(), '-');
    return out;
}

std::string format_quantity(double q) {
    const double r = std::round(q);
    // Within 1e-9 of a whole number is accumulated float error; show it whole.
    if (std::fabs(q - r) < 1e-9) return format_thousands(saturating_i64(r));

    // 1234.5 prints as "1234.500", is stripped to "1234.5", then splits into 1234 and "5" for
    // "1.234,5". Rounding in printf can still produce a whole number: 0.9999 becomes "1.000" and
    // ends as "1" with no fraction.
    std::string s = printf_3f(q);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }

    std::string_view whole_text = s;
    std::string_view fraction;
    if (const auto dot = s.find('.'); dot != std::string::npos) {
        whole_text = std::string_view(s).substr(0, dot);
        fraction = std::string_view(s).substr(dot + 1);
    }

    int64_t whole = 0;
    const char* first = whole_text.data();
    const char* last = first + whole_text.size();
    // The whole text must parse; "nan" and "inf" do not and count as 0. "-0" parses to plain 0,
    // which is why the sign is restored separately.
    if (auto [ptr, ec] = std::from_chars(first, last, whole); ec != std::errc{} || ptr != last) {
        whole = 0;
    }

    // "-0,5": the whole part alone would lose the sign of small negatives.
    std::string out = (q < 0 && whole == 0) ? "-" : "";
    out += format_thousands(whole);
    if (!fraction.empty()) {
        out.push_back(',');
        out.append(fraction);
    }
    return out;
}

std::string fixed_decimals(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Rounding comes first because printf normally rounds exact halves to even: 2.5 would print as
// "2", but std::round makes it 3.
std::string rounded_whole(double v) { return fixed_decimals(std::round(v), 0); }

std::optional<std::string> non_blank(std::optional<std::string_view> s) {
    if (!s || is_unicode_blank(*s)) return std::nullopt;
    return std::string(*s);
}

// One forward pass finds both ends. `end` moves past each code point that is not white space, so
// inner blanks are kept: for " a b " begin is 1 and end is 4, giving "a b". The start is saved in
// `at` because next_code_point has already advanced i.
std::string trimmed(std::string_view s) {
    std::size_t begin = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        const std::size_t at = i;
        if (is_unicode_space(next_code_point(s, i))) continue;
        if (!seen) begin = at;
        seen = true;
        end = i;
    }
    return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string order_by_sql(std::optional<std::string_view> sort,
                         std::optional<std::string_view> dir,
                         std::span<const std::pair<std::string_view, std::string_view>> allow_list,
                         std::string_view default_clause) {
    // The sort key is only compared, and the text that is appended comes from the allow list. An
    // unknown key behaves like an absent one and gives default_clause.
    if (sort) {
        for (const auto& [key, column] : allow_list) {
            if (key != *sort) continue;
            std::string out = "ORDER BY ";
            out.append(column);
            // The direction must be exactly "desc"; an absent value or any other spelling, "DESC"
            // included, sorts ascending.
            out += (dir && *dir == "desc") ? " DESC" : " ASC";
            return out;
        }
    }
    return std::string(default_clause);
}

// `all` overrides is_active, and without either the filter keeps active rows. The fragment starts
// with AND, so it has to follow an existing condition, and the column name is inserted as it
// stands.
std::string active_filter_sql(bool all, std::optional<bool> is_active, std::string_view column) {
    if (all) return "";
    std::string out = " AND ";
    out.append(column);
    out += is_active.value_or(true) ? " = TRUE" : " = FALSE";
    return out;
}

std::string like_pattern(std::optional<std::string_view> first,
                         std::optional<std::string_view> second) {
    // A present but empty first value still wins: the caller sent that field.
    const std::string_view chosen = first ? *first : second ? *second : std::string_view{};
    return "%" + trimmed(chosen) + "%";
}

std::optional<int64_t> json_number_to_i64(const nlohmann::json* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    // The unsigned test must precede the integer test, because nlohmann::json reports unsigned
    // values as integers too. Otherwise a value above the int64 maximum would skip the clamp.
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return u > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return saturating_i64(v->get<double>());
}

std::optional<int64_t> read_expected_updated_at(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("expected_updated_at");
    // A missing key and a value that is not a number give the same nullopt, so a caller cannot
    // tell them apart.
    if (it == body.end()) return std::nullopt;
    return json_number_to_i64(&*it);
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Allowed range of the second byte; narrower than 80..BF exactly where
        // overlong forms, surrogates or code points above U+10FFFF would start.
        unsigned char lo = 0x80, hi = 0xBF;
        // Leads C0 and C1 could only start overlong forms of ASCII, and F5 upward would exceed
        // U+10FFFF. Those leads, like a continuation byte with no lead, reach the final else and
        // fail.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // This has to come before the second byte is read; a sequence cut off by the end of the
        // text is invalid.
        if (n - i < len) return false;
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b1 < lo || b1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

// Directories are dropped: "a/b.txt" gives "b.txt", while "a/" has an empty last component and
// gives nullopt.
std::optional<std::string> file_name_string(std::string_view path) {
    std::string name = std::filesystem::path(path).filename().string();
    // "." and ".." name directories relative to something else, never a file.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The caller's text is placed unchanged between the two fixed sentences; without it there is no
// notice at all.
std::optional<std::string> warehouse_deactivated_notice(std::optional<std::string> t) {
    if (!t) return std::nullopt;
    return "Đã ngừng sử dụng. " + *t +
           " — hàng vẫn giữ nguyên trong tồn kho; kho chỉ ẩn khỏi ô chọn khi lập đơn/phiếu, "
           "bật lại là dùng tiếp.";
}

std::optional<std::string> account_deactivated_notice(std::optional<std::string> t) {
    if (!t) return std::nullopt;
    return "Đã ngừng sử dụng. " + *t +
           " — số tiền vẫn giữ trong sổ quỹ; tài khoản chỉ ẩn khỏi ô chọn khi lập phiếu, "
           "bật lại là dùng tiếp.";
}

}  // namespace korvani

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace korvani {

// Requires i < s.size(), since the first byte is read unchecked. i moves forward on every call,
// which is what lets the loops over it terminate.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Only one byte is skipped on failure, so a valid character right after a broken lead byte is
  // still decoded. U+FFFD is not white space, so trimming keeps such bytes.
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
    ++i;
    return 0xFFFD;
  }
  // The mask strips the length bits of the lead byte, and each following byte adds six bits. "Đ"
  // is C4 90: 0x04 shifted by six, plus 0x10, gives U+0110.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}


bool is_unicode_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!is_unicode_space(next_code_point(s, i))) return false;
  return true;
}

// The limits are what 7, 11 and 16 payload bits can hold. U+0111 takes two bytes: 0xC0 | 4 is C4
// and 0x80 | 0x11 is 91. The code point is not checked, so a surrogate or a value above U+10FFFF
// would yield invalid UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower_unicode(std::string_view s) {
  // One locale with Unicode case tables for the whole process, whatever the user's settings.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A malformed byte is copied as it is instead of becoming U+FFFD, so two texts with different
    // broken bytes stay different after lower-casing.
    if (len == 1 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
      out += s[i];
      ++i;
      continue;
    }
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    char32_t lower = utf8 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    // The lower-case form is encoded afresh because it may need a different number of bytes than
    // the original.
    append_utf8(out, lower);
    i += len;
  }
  return out;
}

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Without doubling, a quote inside the name would end the identifier early: a"b becomes
    // "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace korvani
