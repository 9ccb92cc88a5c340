#include "server/cash/codes.h"

#include <cstdint>

#include "server/db/pool.h"

namespace korvani::cash {
namespace {

// At most 18 digits take part, so the stored maximum fits a BIGINT and one more still does.
std::string next_code(db::Executor& db, std::string_view sql, std::string_view prefix, std::size_t width) {
  auto r = db.run(sql);
  const std::int64_t next = (r.empty() ? std::nullopt : r[0].opt_i64(0)).value_or(0) + 1;
  std::string digits = std::to_string(next);
  std::string out(prefix);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  return out + digits;
}

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes decode as themselves.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string next_account_code(db::Executor& db) {
  return next_code(db, "SELECT MAX(CAST(SUBSTRING(code FROM 3) AS BIGINT)) FROM accounts WHERE code ~ '^TK[0-9]{1,18}$'",
                   "TK", 6);
}

std::string next_expense_code(db::Executor& db) {
  return next_code(db,
                   "SELECT MAX(CAST(SUBSTRING(code FROM 3) AS BIGINT)) FROM expense_codes WHERE code ~ '^CP[0-9]{1,18}$'",
                   "CP", 3);
}

std::optional<std::string> trimmed_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  std::size_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool white = is_white_space(decode_at(s, i));
    if (white) continue;
    if (!seen) begin = at;
    seen = true;
    end = i;
  }
  if (!seen) return std::nullopt;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace korvani::cash
