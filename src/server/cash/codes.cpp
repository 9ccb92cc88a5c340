/*
 * Builds the next automatic code from the highest stored number of its series, and cleans optional
 * text so that blank counts as absent.
 */
#include "server/cash/codes.h"

#include <cstdint>

#include "server/db/pool.h"
#include "server/master/codes.h"
#include "server/text.h"

namespace korvani::cash {
namespace {

// At most 18 digits take part, so the stored maximum fits a BIGINT and one more still does.
std::string next_code(db::Tx& tx, std::string_view series, std::string_view sql, std::string_view prefix,
                      std::size_t width) {
  // Must come before the maximum is read, or two concurrent creations could compute the same code.
  master::lock_code_series(tx, series);
  auto r = tx.exec(sql);
  // MAX over no matching rows gives one row holding NULL, which counts as 0, so a series starts at
  // 1.
  const std::int64_t next = (r.empty() ? std::nullopt : r[0].opt_i64(0)).value_or(0) + 1;
  std::string digits = std::to_string(next);
  std::string out(prefix);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  return out + digits;
}

}  // namespace

std::string next_account_code(db::Tx& tx) {
  // Compared as numbers because, as text, TK999999 would sort above TK1000000.
  return next_code(tx, "accounts", "SELECT MAX(CAST(SUBSTRING(code FROM 3) AS BIGINT)) FROM accounts WHERE code ~ '^TK[0-9]{1,18}$'",
                   "TK", 6);
}

std::string next_expense_code(db::Tx& tx) {
  return next_code(tx, "expense_codes",
                   "SELECT MAX(CAST(SUBSTRING(code FROM 3) AS BIGINT)) FROM expense_codes WHERE code ~ '^CP[0-9]{1,18}$'",
                   "CP", 3);
}

std::optional<std::string> trimmed_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace korvani::cash
