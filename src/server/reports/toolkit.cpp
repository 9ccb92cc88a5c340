/*
 * Turns database cells into typed values on the way in and rounds JSON figures on the way out. The
 * numeric readers find a column by name, set NULL apart before parsing and raise an internal
 * AppError for an absent column or unreadable number; the non-optional ones then replace NULL with
 * 0. begin_report opens the snapshot that a report's reads share, and report_answer ends the path
 * by rounding nested floats according to their nearest key and writing the text. No state is kept
 * between calls.
 */
#include "server/reports/toolkit.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "server/access/checks.h"
#include "server/error.h"
#include "server/text.h"
#include "server/json/json.h"
#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

// Matched as substrings of the lower-cased key, so "total_qty" and "QtyIn" both keep their
// decimals. A fragment added here changes the rounding of each key that contains it, in every
// answer sent through report_answer.
constexpr std::array<std::string_view, 15> kFourDecimalFragments = {
    "avg_cost", "unit_cost", "unit_price", "cost_price", "price",     // prices and costs
    "pct",      "margin",    "percent",    "ratio",      "rate",  "factor",  // ratios
    "qty",      "quantity",  "stock",      "shortage"};              // quantities

bool keeps_decimals(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (auto fragment : kFourDecimalFragments)
    if (lower.find(fragment) != std::string::npos) return true;
  return false;
}

// Scales, rounds and scales back: 2.34567 becomes 23456.7, then 23457, then 2.3457, or plain 2
// without decimals. A value such as -0.00004 rounds to -0.0, which compares equal to 0 and is
// returned as positive zero.
double rounded(double x, bool four_decimals) {
  if (!std::isfinite(x)) return 0.0;
  const double r = four_decimals ? std::round(x * 10000.0) / 10000.0 : std::round(x);
  return r == 0 ? 0.0 : r;
}

// Works depth-first and in place. Array elements inherit the array's key, so the floats in "qty":
// [1.23456] keep four decimals, while an object's members are judged by their own keys alone.
void walk(json::Value& v, std::string_view key) {
  switch (v.type()) {
    case json::Value::Type::real:
      v = json::Value(rounded(v.as_f64(), keeps_decimals(key)));
      break;
    case json::Value::Type::array:
      for (auto& e : v.as_array()) walk(e, key);
      break;
    case json::Value::Type::object: {
      // Members are rounded where they stand: copying each object would copy the whole answer
      // once per level of nesting. The keys stay as they are, so each look-up finds its member.
      const auto& members = v.as_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string& key = members[i].first;
        walk(v[key], key);
      }
      break;
    }
    default:
      break;
  }
}

// The column's index; a name the row lacks is the caller's fault, never a silent fallback.
int column_of(const db::Row& row, std::string_view column) {
  try {
    return row.column(column);
  } catch (...) {
    throw AppError::internal(Error::with_current_cause("Báo cáo: cột '" + std::string(column) + "' không có"));
  }
}

[[noreturn]] void not_a_number(std::string_view column, std::string_view text) {
  throw AppError::internal(Error("Báo cáo: cột '" + std::string(column) + "' không phải số: " + std::string(text)));
}

std::optional<double> read_number(const db::Row& row, std::string_view column) {
  const int col = column_of(row, column);
  if (row.is_null(col)) return std::nullopt;
  try {
    return row.opt_f64(col);
  } catch (...) {
    not_a_number(column, row.view(col));
  }
}

std::optional<std::int64_t> read_integer(const db::Row& row, std::string_view column) {
  const int col = column_of(row, column);
  if (row.is_null(col)) return std::nullopt;
  const auto text = row.view(col);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The integer reading comes first because a double holds whole numbers exactly only up to 2^53.
  // The whole text must be consumed: "12.00" stops at the point and goes on to the float reading.
  if (ec == std::errc() && ptr == text.data() + text.size()) return v;
  // A NUMERIC or float column holding a whole number in range reads as that number.
  double d = 0;
  auto [dptr, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // "12.00" passes as 12 and "12.5" fails the trunc test. The upper bound is strict because 2^63
  // exists as a double but is one past the largest int64, so casting it would be undefined.
  if (dec == std::errc() && dptr == text.data() + text.size() && std::isfinite(d) && d == std::trunc(d) &&
      d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
    return static_cast<std::int64_t>(d);
  not_a_number(column, text);
}

}  // namespace

double row_f64(const db::Row& row, std::string_view column) { return read_number(row, column).value_or(0.0); }

std::int64_t row_i64(const db::Row& row, std::string_view column) { return read_integer(row, column).value_or(0); }

std::int32_t row_i32(const db::Row& row, std::string_view column) {
  const auto v = read_integer(row, column).value_or(0);
  // Tested before the cast, which would silently change a value outside 32 bits.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    not_a_number(column, std::to_string(v));
  return static_cast<std::int32_t>(v);
}

std::string row_text(const db::Row& row, std::string_view column) { return row.str(column_of(row, column)); }

std::optional<std::int64_t> row_opt_i64(const db::Row& row, std::string_view column) {
  return read_integer(row, column);
}

std::optional<std::string> row_opt_text(const db::Row& row, std::string_view column) {
  return row.opt_str(column_of(row, column));
}

std::string movement_effective_date_m_sql() { return stock::movement_effective_date_sql("m"); }

db::Tx begin_report(db::Pool& pool) {
  try {
    auto tx = pool.begin();
    // Must run before any query: PostgreSQL refuses to change the isolation level afterwards. The
    // snapshot itself is taken by the report's first query, not here.
    tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    return tx;
  } catch (const AppError&) {
    throw;
  } catch (...) {
    throw AppError::internal_from_current();
  }
}

ReportRange report_range(std::optional<std::int64_t> from_date, std::optional<std::int64_t> to_date) {
  return {from_date.value_or(0), to_date.value_or(std::numeric_limits<std::int64_t>::max())};
}

void hide_costs_unless_finance(db::Executor& ex, std::string_view caller, std::vector<json::Value>& rows,
                               const std::vector<std::string_view>& cost_keys) {
  // The right is looked up through ex, so passing the report's own transaction reads it from the
  // same snapshot as the figures.
  if (!access::can_view_finance(ex, caller)) access::strip_cost_fields(rows, cost_keys);
}

// Needed while the answer is being built: the final rounding would turn a raw NaN into 0, whereas
// null passes through it unchanged.
json::Value finite_or_null(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(); }

http::Response report_answer(json::Value answer) {
  return http::Response::json(200, json::write(round_json_numbers(std::move(answer))));
}

json::Value round_json_numbers(json::Value value) {
  walk(value, "");
  return value;
}

}  // namespace korvani::reports
