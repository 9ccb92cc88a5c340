/*
 * Counts the documents that tie down a partner's opening debt and checks the date on which that
 * debt was confirmed. The counts read the database, while the date check works only from the
 * values passed in.
 */
#include "server/debt/opening_balance.h"

#include <limits>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/time.h"

namespace korvani::debt {
namespace {

constexpr std::string_view kCustomerDocuments =
    "SELECT (SELECT COUNT(*) FROM sale_orders WHERE customer_id = $1)"
    " + (SELECT COUNT(*) FROM receipts WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM deposits WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM debt_nettings WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM sale_returns WHERE customer_id = $1)";

constexpr std::string_view kSupplierDocuments =
    "SELECT (SELECT COUNT(*) FROM purchase_orders WHERE supplier_id = $1)"
    " + (SELECT COUNT(*) FROM payments WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM purchase_returns WHERE supplier_id = $1)"
    " + (SELECT COUNT(*) FROM debt_nettings WHERE entity_id = $1)";

}  // namespace

// Row 0 can be read without a test: a SELECT of scalar counts returns exactly one row, with 0 for
// an unknown id.
std::int64_t customer_document_count(db::Executor& db, std::string_view customer_id) {
  return db.run(kCustomerDocuments, {customer_id})[0].i64(0);
}

std::int64_t supplier_document_count(db::Executor& db, std::string_view supplier_id) {
  return db.run(kSupplierDocuments, {supplier_id})[0].i64(0);
}

std::optional<std::int64_t> validate_opening_balance_date(std::optional<std::int64_t> value, std::int64_t now) {
  if (!value || *value <= 0) return std::nullopt;
  const std::int64_t today = business_day_start(now);
  std::int64_t limit = 0;
  // If adding a day overflows, the limit becomes the largest value instead of wrapping round to a
  // negative one that would refuse every date.
  if (__builtin_add_overflow(today, kSecondsPerDay, &limit)) limit = std::numeric_limits<std::int64_t>::max();
  if (*value >= limit) throw AppError::bad_request("Ngày xác nhận công nợ đầu kỳ không được ở tương lai");
  return value;
}

}  // namespace korvani::debt
