// Closed months and stale edits: the guards a document handler runs before it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {
class Executor;
class Tx;
}  // namespace korvani::db

namespace korvani::rules {

// BadRequest when the business month (UTC+07:00) of `doc_date` is closed in `period_locks`,
// or when the date is out of range. Call it with the document's own transaction: it first
// takes the month's lock shared until the transaction ends, so a closing of that month (which
// takes it alone) waits for the document, and a document waits for a closing in flight.
void check_period_lock(db::Executor& db, std::int64_t doc_date);

// The transaction advisory lock of one business month: shared by documents dated in it, alone
// by its closing and reopening. The lock ends with the transaction.
void lock_period_month(db::Executor& db, int year, unsigned month, bool exclusive);

// Locks the document row until the transaction ends and refuses with Conflict when its stamp
// COALESCE(updated_at, created_at) differs from `expected_updated_at`; NotFound behind
// `label` when the row is gone. `table` and `column` must be one of the version-checked
// documents. Gives the stored number and stamp, which an edit names and raises.
struct DocVersion {
  std::string number;
  std::int64_t stamp = 0;
};
DocVersion check_doc_version(db::Tx& tx, std::string_view table, std::string_view column, std::string_view id,
                       std::optional<std::int64_t> expected_updated_at, std::string_view label);

}  // namespace korvani::rules
