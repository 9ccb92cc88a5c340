// Document numbers PREFIX-YYYYMM-NNNN, counted per prefix and month in `doc_counters`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvani::db {
class Tx;
}

namespace korvani::rules {

// One numbered series: its prefix and the table and column that hold its numbers.
struct DocSeries {
  std::string_view prefix;
  std::string_view table;
  std::string_view column;
};

// The fourteen series; DTR and DCN share one table but are counted apart.
std::span<const DocSeries> document_series();
const DocSeries* find_series(std::string_view prefix);

// "BH-202501": the prefix, the year with at least 4 digits, the month with 2.
std::string document_scope(std::string_view prefix, std::int32_t year, std::uint32_t month);
// "BH-202501-0007": the counter with at least 4 digits, all of them from 10000 on.
std::string format_document_number(std::string_view scope, std::int64_t n);

// The year and month that number a document dated `doc_date`: its date read in UTC, or the
// current time's when there is no date or it lies outside the accepted range.
struct NumberMonth {
  std::int32_t year;
  std::uint32_t month;
};
NumberMonth number_month(std::optional<std::int64_t> doc_date);

// Draws the next number of the series in the caller's transaction; the counter row stays
// locked until that transaction ends, and a rollback gives the number back. A new month is
// seeded from the highest stored number of that prefix and month whose third part is all
// digits (other numbers, such as renamed ones, are passed over). The table and column must
// be those of the prefix's series.
std::string next_document_number(db::Tx& tx, std::string_view prefix, std::string_view table,
                                 std::string_view column, std::int32_t year, std::uint32_t month);
// The same, with the series and the month taken from the prefix and the document's date.
std::string next_document_number(db::Tx& tx, std::string_view prefix, std::optional<std::int64_t> doc_date);

// A number in the standard form of a prefix: exactly PREFIX-DDDDDD-N with N all digits and
// at most 2147483647. Gives the scope ("BH-202503") and N.
struct ParsedDocNumber {
  std::string scope;
  std::int64_t n;
};
std::optional<ParsedDocNumber> parse_doc_number(std::string_view number, std::string_view prefix);

}  // namespace korvani::rules
