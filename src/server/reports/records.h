// Query and body records of the stock reports and of month closing.
// Field order is the order of the positional (array) form; do not reorder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/json/json.h"

namespace korvani::reports {

struct InventoryReportQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> product_id;
  // Each entry ties a request key to a member by pointer. A new member needs an entry of its own,
  // and the key text is what clients send, so renaming it changes the interface.
  static constexpr auto fields = json::fields(
      "InventoryReportQuery", json::opt("from_date", &InventoryReportQuery::from_date),
      json::opt("to_date", &InventoryReportQuery::to_date), json::opt("warehouse_id", &InventoryReportQuery::warehouse_id),
      json::opt("product_id", &InventoryReportQuery::product_id));
};

// The first three positions match InventoryReportQuery; there is no product filter.
struct InventoryValueQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> warehouse_id;
  static constexpr auto fields = json::fields(
      "InventoryValueQuery", json::opt("from_date", &InventoryValueQuery::from_date),
      json::opt("to_date", &InventoryValueQuery::to_date), json::opt("warehouse_id", &InventoryValueQuery::warehouse_id));
};

// The body of closing and reopening a month. Members are taken as sent and read leniently: one
// that is missing, not an integer or outside 32 bits reads 0.
struct PeriodBody {
  // Kept as raw JSON values so that a wrong type does not stop the body from being read. The
  // fallback of 0 lies outside the months 1 to 12 that closing_span accepts.
  std::optional<json::Value> year;
  std::optional<json::Value> month;
  static constexpr auto fields =
      json::fields("PeriodBody", json::opt("year", &PeriodBody::year), json::opt("month", &PeriodBody::month));
};

// The range of a report, Unix seconds, both ends inclusive.
struct DateRangeQuery {
  // A closing span excludes its end, whereas this range includes it: passing a span's end as
  // to_date would take in the first second of the next month.
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  static constexpr auto fields = json::fields("DateRangeQuery", json::opt("from_date", &DateRangeQuery::from_date),
                                              json::opt("to_date", &DateRangeQuery::to_date));
};

// Adds a row limit in third position to the plain range. Profit by order reads it and passes it
// through listing_limit before use.
struct DateRangeLimitQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::int64_t> limit;
  static constexpr auto fields = json::fields(
      "DateRangeLimitQuery", json::opt("from_date", &DateRangeLimitQuery::from_date),
      json::opt("to_date", &DateRangeLimitQuery::to_date), json::opt("limit", &DateRangeLimitQuery::limit));
};

// In the sale line report each filter present adds one more condition, and an absent one adds
// none. They narrow the result together.
struct SalesDetailQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> customer_id;
  std::optional<std::string> employee_id;
  std::optional<std::string> product_id;
  std::optional<std::int64_t> limit;
  static constexpr auto fields = json::fields(
      "SalesDetailQuery", json::opt("from_date", &SalesDetailQuery::from_date),
      json::opt("to_date", &SalesDetailQuery::to_date), json::opt("customer_id", &SalesDetailQuery::customer_id),
      json::opt("employee_id", &SalesDetailQuery::employee_id), json::opt("product_id", &SalesDetailQuery::product_id),
      json::opt("limit", &SalesDetailQuery::limit));
};

// Unlike the closing body, year and month are typed as 32-bit integers here, so the lenient
// reading as 0 does not apply.
struct KpiReportQuery {
  std::optional<std::int32_t> year;
  std::optional<std::int32_t> month;
  static constexpr auto fields = json::fields("KpiReportQuery", json::opt("year", &KpiReportQuery::year),
                                              json::opt("month", &KpiReportQuery::month));
};

// A listing of stock movements of a range.
struct InventoryDetailQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  // Product comes before warehouse here, the reverse of InventoryReportQuery. In array form the
  // third element is therefore a product in this record and a warehouse in that one.
  std::optional<std::string> product_id;
  std::optional<std::string> warehouse_id;
  std::optional<std::int64_t> limit;
  static constexpr auto fields = json::fields(
      "InventoryDetailQuery", json::opt("from_date", &InventoryDetailQuery::from_date),
      json::opt("to_date", &InventoryDetailQuery::to_date), json::opt("product_id", &InventoryDetailQuery::product_id),
      json::opt("warehouse_id", &InventoryDetailQuery::warehouse_id), json::opt("limit", &InventoryDetailQuery::limit));
};

// Both filters are optional and independent. The supplier precedes the product in array form, and
// the limit comes last.
struct PurchaseDetailQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  std::optional<std::string> supplier_id;
  std::optional<std::string> product_id;
  std::optional<std::int64_t> limit;
  static constexpr auto fields = json::fields(
      "PurchaseDetailQuery", json::opt("from_date", &PurchaseDetailQuery::from_date),
      json::opt("to_date", &PurchaseDetailQuery::to_date), json::opt("supplier_id", &PurchaseDetailQuery::supplier_id),
      json::opt("product_id", &PurchaseDetailQuery::product_id), json::opt("limit", &PurchaseDetailQuery::limit));
};

struct PriceHistoryQuery {
  // The limit leads in this record, while the records with a date range put it last; array callers
  // must send it first.
  std::optional<std::int64_t> limit;
  // Free text, not a checked set of kinds. The price history handler treats "all" and blanks as no
  // filter, and may replace the value according to the caller's rights.
  std::optional<std::string> price_type;
  std::optional<std::string> product_code;
  static constexpr auto fields = json::fields(
      "PriceHistoryQuery", json::opt("limit", &PriceHistoryQuery::limit),
      json::opt("price_type", &PriceHistoryQuery::price_type),
      json::opt("product_code", &PriceHistoryQuery::product_code));
};

// The count is signed and optional, so zero, negative and absent values can all be represented; a
// handler has to settle them before using it as a period.
struct DaysQuery {
  std::optional<std::int64_t> days;
  static constexpr auto fields = json::fields("DaysQuery", json::opt("days", &DaysQuery::days));
};

// The cash book of one account, or of all when `account_id` is absent.
struct CashBookQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  // Third in array form, after both dates; to name an account that way, the two date positions
  // must be filled first.
  std::optional<std::string> account_id;
  static constexpr auto fields = json::fields(
      "CashBookQuery", json::opt("from_date", &CashBookQuery::from_date),
      json::opt("to_date", &CashBookQuery::to_date), json::opt("account_id", &CashBookQuery::account_id));
};

// The debt ageing reports read `buckets` and use nothing of it: the buckets are fixed.
struct AgingQuery {
  std::optional<std::string> buckets;
  static constexpr auto fields = json::fields("AgingQuery", json::opt("buckets", &AgingQuery::buckets));
};

// One party's debt statement: the party is required.
struct StatementQuery {
  // A plain string with a required entry, so code using this record need not handle an absent
  // party. It is also first in array form.
  std::string entity_id;
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  static constexpr auto fields = json::fields(
      "StatementQuery", json::req("entity_id", &StatementQuery::entity_id),
      json::opt("from_date", &StatementQuery::from_date), json::opt("to_date", &StatementQuery::to_date));
};

// The debt summaries, of every party or of one.
struct DebtReportQuery {
  std::optional<std::int64_t> from_date;
  std::optional<std::int64_t> to_date;
  // Optional and third here, but required and first in StatementQuery, so array arguments cannot
  // be shared between the two records.
  std::optional<std::string> entity_id;
  static constexpr auto fields = json::fields(
      "DebtReportQuery", json::opt("from_date", &DebtReportQuery::from_date),
      json::opt("to_date", &DebtReportQuery::to_date), json::opt("entity_id", &DebtReportQuery::entity_id));
};

}  // namespace korvani::reports
