#include "server/rules/period_lock.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/time.h"

namespace korvani::rules {
namespace {

// The only tables and number columns that reach the version-check SQL.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kVersioned = {{
    {"debt_nettings", "netting_no"},
    {"stock_disposals", "disposal_no"},
    {"stock_adjustments", "adjust_no"},
}};

bool versioned(std::string_view table, std::string_view column) {
  for (const auto& [t, c] : kVersioned)
    if (t == table && c == column) return true;
  return false;
}

}  // namespace

static std::string period_lock_key(int year, unsigned month) {
  return "period|" + std::to_string(year) + "|" + std::to_string(month);
}

void lock_period_month(db::Executor& db, int year, unsigned month, bool exclusive) {
  db.run(exclusive ? "SELECT pg_advisory_xact_lock(hashtextextended($1, 7432))"
                   : "SELECT pg_advisory_xact_lock_shared(hashtextextended($1, 7432))",
         {period_lock_key(year, month)});
}

void check_period_lock(db::Executor& db, std::int64_t doc_date) {
  auto date = business_date(doc_date);
  if (!date) throw AppError::bad_request("Ngày chứng từ không hợp lệ");
  // Shared against the closing of the month, which holds it alone: a document never commits
  // into a month that was closed while it was being saved. The read comes after the lock, so it
  // sees a closing that committed while this transaction waited.
  lock_period_month(db, date->year, date->month, false);
  auto r = db.run("SELECT locked_at FROM period_locks WHERE period_year=$1 AND period_month=$2",
                  {date->year, date->month});
  if (r.empty()) return;
  char period[32];
  std::snprintf(period, sizeof period, "%02u/%d", date->month, date->year);
  throw AppError::bad_request(std::string("Kỳ ") + period +
                              " đã khoá sổ — không tạo/sửa/xoá được chứng từ có ngày trong kỳ này. Vào Hệ thống › "
                              "Khoá sổ để mở khoá kỳ (chỉ admin/chủ cửa hàng).");
}

DocVersion check_doc_version(db::Tx& tx, std::string_view table, std::string_view column, std::string_view id,
                       std::optional<std::int64_t> expected_updated_at, std::string_view label) {
  if (!versioned(table, column))
    throw AppError::internal(Error("check_doc_version: unknown document " + std::string(table) + "." +
                                   std::string(column)));
  auto r = tx.exec("SELECT " + std::string(column) + ", COALESCE(updated_at, created_at) FROM " + std::string(table) +
                       " WHERE id = $1 FOR UPDATE",
                   {id});
  if (r.empty())
    throw AppError::not_found(std::string(label) + " không còn (có thể vừa bị người khác xoá) — tải lại danh sách.");
  auto stored = r[0].i64(1);
  if (expected_updated_at && *expected_updated_at != stored)
    throw AppError::conflict("Phiếu " + r[0].str(0) + " đã được người khác sửa — tải lại phiếu rồi sửa lại.");
  return {r[0].str(0), stored};
}

}  // namespace korvani::rules
