#pragma once

// Small text helpers shared by the HTTP handlers: number formatting for the
// Vietnamese UI, SQL fragments built only from allow-listed pieces, and
// defensive readers for request bodies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace korvani {

// The value of one hexadecimal digit of either case, -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of |n| grouped by "." in threes ("1.234.567"), "-" in front when n < 0.
std::string format_thousands(int64_t n);

// double -> int64 without undefined behaviour: NaN gives 0, out-of-range values
// clamp, everything else truncates toward zero.
int64_t saturating_i64(double v);

// Whole dong, halves away from zero, followed by " ₫".
std::string format_vnd(double amount);

// Whole amount grouped like format_thousands; the magnitude goes through an
// unsigned 64-bit value so it clamps at 18446744073709551615.
std::string format_money(double amount);

// Integers grouped with "."; otherwise up to three decimals after a ",".
std::string format_quantity(double q);

// v with `decimals` digits after a ".", as printf's "%.*f" writes it, without grouping ("1234.50").
std::string fixed_decimals(double v, int decimals);

// v rounded half away from zero, without decimals or grouping ("1235").
std::string rounded_whole(double v);

// The text unchanged when it holds anything besides white space.
std::optional<std::string> non_blank(std::optional<std::string_view> s);

// Leading and trailing white space removed: Unicode white space (no-break spaces too), as a
// name pasted from elsewhere often carries; malformed bytes count as text.
std::string trimmed(std::string_view s);
// A name as an SQL identifier in double quotes, every double quote in it doubled.
std::string quoted_identifier(std::string_view name);

// "ORDER BY <column> ASC|DESC" for a sort key found in allow_list (key ->
// column), otherwise default_clause. Only allow-listed text reaches the SQL.
std::string order_by_sql(std::optional<std::string_view> sort,
                         std::optional<std::string_view> dir,
                         std::span<const std::pair<std::string_view, std::string_view>> allow_list,
                         std::string_view default_clause);

// "" when all rows are wanted, else " AND <column> = TRUE|FALSE".
std::string active_filter_sql(bool all, std::optional<bool> is_active, std::string_view column);

// "%<text>%" from the first given search text (trimmed); "%%" when none.
std::string like_pattern(std::optional<std::string_view> first,
                         std::optional<std::string_view> second);

// A JSON number as int64, clamped; nullopt for a null pointer or a non-number.
std::optional<int64_t> json_number_to_i64(const nlohmann::json* v);

// body["expected_updated_at"] as int64 when body is an object holding a number.
std::optional<int64_t> read_expected_updated_at(const nlohmann::json& body);

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Last component of a path when it is a real, UTF-8 file name.
std::optional<std::string> file_name_string(std::string_view path);

// User-facing notes shown for a deactivated warehouse / money account.
std::optional<std::string> warehouse_deactivated_notice(std::optional<std::string> t);
std::optional<std::string> account_deactivated_notice(std::optional<std::string> t);

}  // namespace korvani

namespace korvani {
// One code point of UTF-8 text at `i`, advancing `i`; a malformed byte gives U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);
// A C0 or C1 control character (U+0000..U+001F, U+007F..U+009F).
constexpr bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// Unicode white space (the White_Space property: ASCII blanks, NEL, NBSP, the Unicode spaces).
bool is_unicode_space(char32_t c);
// Empty, or Unicode white space only.
bool is_unicode_blank(std::string_view s);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);
// ASCII letters lower-cased, every other byte kept: for protocol words, names and extensions.
std::string ascii_lower(std::string_view s);
// Full Unicode lower-casing of UTF-8 text (Đ → đ, Ủ → ủ); invalid bytes are kept as they are.
std::string to_lower_unicode(std::string_view s);
}  // namespace korvani
