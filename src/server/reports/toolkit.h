// What every report shares: reading result rows by column name, one read-only snapshot per
// report, date ranges, hiding cost figures from callers without the finance right, and the
// rounding each JSON answer passes through last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/pool.h"
#include "server/http.h"
#include "server/json/value.h"

namespace korvani::reports {

// Column readers by name. Any numeric column reads as its value and NULL gives the fallback
// (0, the empty text, none); a column the row does not have, or a value that is not a number
// where a number is read, is an internal error rather than a silent 0.
double row_f64(const db::Row& row, std::string_view column);
std::int64_t row_i64(const db::Row& row, std::string_view column);
std::int32_t row_i32(const db::Row& row, std::string_view column);
std::string row_text(const db::Row& row, std::string_view column);
std::optional<std::int64_t> row_opt_i64(const db::Row& row, std::string_view column);
std::optional<std::string> row_opt_text(const db::Row& row, std::string_view column);

// The business date of a stock movement aliased m.
std::string movement_effective_date_m_sql();

// One report's reads, rights and names included: a read-only repeatable-read transaction, so
// no answer mixes two states of the data. A failing statement fails the report.
db::Tx begin_report(db::Pool& pool);

// A report range: both ends inclusive, an absent start is 0 and an absent end the largest time.
struct ReportRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
};
ReportRange report_range(std::optional<std::int64_t> from_date, std::optional<std::int64_t> to_date);

// Sets the cost keys of every row to null unless the caller holds the finance right.
void hide_costs_unless_finance(db::Executor& ex, std::string_view caller, std::vector<json::Value>& rows,
                               const std::vector<std::string_view>& cost_keys);

// Floats under a key holding a price, ratio or quantity fragment ("avg_cost", "rate", "qty", …)
// keep four decimals, every other float becomes whole; halves go away from zero, zero is never
// negative and a non-finite float becomes 0. Integers, texts, booleans and null stay as they are.
json::Value round_json_numbers(json::Value value);

// A JSON float, or null when it is not finite.
json::Value finite_or_null(double x);

// The answer of a report: the value rounded, status 200.
http::Response report_answer(json::Value answer);

}  // namespace korvani::reports
