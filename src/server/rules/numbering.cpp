/*
 * Draws voucher numbers from one counter row per prefix and month, and reads such numbers back
 * into scope and counter. A draw goes from the prefix to its row in kSeries, from the date to a
 * year and month, and from these to a scope such as "BH-202501", the key of the row in
 * doc_counters. The shorter next_document_number only finds the arguments of the longer one, which
 * runs the SQL in the caller's transaction. Table and column names in that SQL come from kSeries,
 * while the scope is passed as a bound parameter.
 */
#include "server/rules/numbering.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/time.h"

namespace korvani::rules {
namespace {

// The only tables and columns that reach the numbering SQL.
constexpr std::array<DocSeries, 14> kSeries = {{
    {"BH", "sale_orders", "order_no"},
    {"BG", "quotations", "quote_no"},
    {"MH", "purchase_orders", "order_no"},
    {"PT", "receipts", "receipt_no"},
    {"PC", "payments", "payment_no"},
    {"COC", "deposits", "deposit_no"},
    {"TH", "sale_returns", "return_no"},
    {"TP", "purchase_returns", "return_no"},
    {"DC", "stock_transfers", "transfer_no"},
    {"CKN", "internal_transfers", "transfer_no"},
    {"XH", "stock_disposals", "disposal_no"},
    {"KK", "stock_adjustments", "adjust_no"},
    {"DTR", "debt_nettings", "netting_no"},
    {"DCN", "debt_nettings", "netting_no"},
}};

// The seed of a new scope reads only third parts that are all digits and whose value, after
// leading zeros, leaves room for the +1 in a BIGINT: a renamed "A1" or a 30-digit part is
// passed over instead of failing every later document of that month.
std::string next_number_sql(const DocSeries& s) {
  const std::string col(s.column);
  // Stripping the zeros makes "0041" into "41" and "0000" into an empty text, which the '0' put in
  // front of the cast turns into 0 instead of an error.
  const std::string part = "ltrim(split_part(" + col + ", '-', 3), '0')";
  // MAX without GROUP BY gives one row even when nothing matches, so an unused month starts at 1,
  // and a month whose highest stored part is 0041 starts at 42. When the scope already has its
  // row, the scanned value is dropped and the stored n rises by 1.
  return "INSERT INTO doc_counters(scope, n)\n"
         "SELECT $1, COALESCE(MAX(CASE\n"
         "    WHEN split_part(" + col + ", '-', 3) ~ '^[0-9]+$'\n"
         "     AND (length(" + part + ") < 19\n"
         "          OR (length(" + part + ") = 19 AND " + part + " COLLATE \"C\" < '9223372036854775807'))\n"
         "    THEN CAST('0' || " + part + " AS BIGINT) END), 0) + 1\n"
         "FROM " + std::string(s.table) + " WHERE " + col + " LIKE $2\n"
         "ON CONFLICT (scope) DO UPDATE SET n = doc_counters.n + 1\n"
         "RETURNING n";
}

}  // namespace

std::span<const DocSeries> document_series() { return kSeries; }

// The pointer leads into the constant table, so it stays valid for the whole run; null means an
// unknown prefix.
const DocSeries* find_series(std::string_view prefix) {
  for (const auto& s : kSeries)
    if (s.prefix == prefix) return &s;
  return nullptr;
}

std::string document_scope(std::string_view prefix, std::int32_t year, std::uint32_t month) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%04d%02u", year, month);
  return std::string(prefix) + buf;
}

std::string format_document_number(std::string_view scope, std::int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(n));
  return std::string(scope) + buf;
}

NumberMonth number_month(std::optional<std::int64_t> doc_date) {
  std::optional<CivilDate> date;
  // Read in UTC, unlike the closed-month check, which uses UTC+07:00: a document dated 03:00 on 1
  // February there is numbered in January.
  if (doc_date) date = utc_date(*doc_date);
  if (!date) date = utc_date(unix_now());
  return {date->year, date->month};
}

std::string next_document_number(db::Tx& tx, std::string_view prefix, std::string_view table,
                                 std::string_view column, std::int32_t year, std::uint32_t month) {
  const DocSeries* s = find_series(prefix);
  // A mismatch between the prefix and the caller's names stops here, before any SQL is built.
  if (!s || s->table != table || s->column != column)
    throw AppError::internal(Error("next_document_number: unknown series " + std::string(prefix) + " " +
                                   std::string(table) + "." + std::string(column)));
  if (month < 1 || month > 12)
    throw AppError::internal(Error("next_document_number: month " + std::to_string(month)));
  auto scope = document_scope(prefix, year, month);
  std::int64_t n = 0;
  try {
    // Both the insert and the conflict branch return the row, so row 0 is there whenever the
    // statement succeeds.
    n = tx.exec(next_number_sql(*s), {scope, scope + "-%"})[0].i64(0);
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("next_document_number: cấp số " + scope));
  }
  return format_document_number(scope, n);
}

std::string next_document_number(db::Tx& tx, std::string_view prefix, std::optional<std::int64_t> doc_date) {
  const DocSeries* s = find_series(prefix);
  if (!s) throw AppError::internal(Error("next_document_number: unknown prefix " + std::string(prefix)));
  auto m = number_month(doc_date);
  return next_document_number(tx, prefix, s->table, s->column, m.year, m.month);
}

std::optional<ParsedDocNumber> parse_doc_number(std::string_view number, std::string_view prefix) {
  auto first = number.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = number.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (number.find('-', second + 1) != std::string_view::npos) return std::nullopt;
  auto head = number.substr(0, first);
  auto month = number.substr(first + 1, second - first - 1);
  auto tail = number.substr(second + 1);
  if (head != prefix || month.size() != 6) return std::nullopt;
  for (char c : month)
    if (c < '0' || c > '9') return std::nullopt;
  // Without this, "BH-202503-" would read as number 0.
  if (tail.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 2147483647) return std::nullopt;  // checked at every digit, so n never grows past 2^35
  }
  // "BH-202503-0012" gives the scope "BH-202503", cut before the second dash, and 12.
  return ParsedDocNumber{std::string(number.substr(0, second)), n};
}

}  // namespace korvani::rules
