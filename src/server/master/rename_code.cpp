/*
 * Changes the code of one record after checking, in order, the new code's text, the caller's role
 * and the setting that allows typed codes. The table picks one of several fixed UPDATE statements,
 * and the number of rows it changed tells success from an unknown id. A code already taken is
 * learned from the database's refusal of the write.
 */
#include "server/master/rename_code.h"

#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/master_records.h"
#include "server/master/codes.h"
#include "server/master/sql_state.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::master {
namespace {

// The only statements that reach the database; expense codes keep no update time.
std::string_view update_sql(CodedTable table) {
  switch (table) {
    case CodedTable::customers: return "UPDATE customers SET code = $1, updated_at = $2 WHERE id = $3";
    case CodedTable::suppliers: return "UPDATE suppliers SET code = $1, updated_at = $2 WHERE id = $3";
    case CodedTable::products: return "UPDATE products SET code = $1, updated_at = $2 WHERE id = $3";
    case CodedTable::warehouses: return "UPDATE warehouses SET code = $1, updated_at = $2 WHERE id = $3";
    case CodedTable::accounts: return "UPDATE accounts SET code = $1, updated_at = $2 WHERE id = $3";
    case CodedTable::expense_codes: break;
  }
  // Two placeholders here against three above: the id is $2, not $3, so the caller must bind its
  // values to match.
  return "UPDATE expense_codes SET code = $1 WHERE id = $2";
}

}  // namespace

std::string rename_master_code(db::Pool& pool, std::string_view caller_id, CodedTable table, std::string_view id,
                               const api::master::RenameCodeBody& body) {
  // The trimmed form is what gets stored and returned, so outer spaces never reach the record.
  const std::string code = trimmed(body.new_code);
  if (code.empty()) throw AppError::bad_request("Mã mới không được để trống");
  auto role = pool.query("SELECT role FROM local_users WHERE id = $1", {caller_id});
  // An unknown caller gets an empty role and is refused like a caller with too low a role.
  const std::string role_key = role.empty() ? std::string() : role[0].str(0);
  if (role_key != "owner" && role_key != "admin") throw AppError::forbidden("Chỉ chủ/quản trị có quyền đổi mã");
  if (!manual_codes_allowed(pool))
    throw AppError::bad_request(
        "Tính năng đổi mã đang tắt. Bật \"Cho phép admin đổi mã hàng/khách/NCC\" trong Cài đặt.");
  std::uint64_t changed = 0;
  try {
    changed = table == CodedTable::expense_codes
                  ? pool.query(update_sql(table), {code, id}).affected_rows()
                  : pool.query(update_sql(table), {code, unix_now(), id}).affected_rows();
  } catch (...) {
    // Relying on the constraint instead of a SELECT beforehand leaves no gap in which another
    // request could take the code.
    if (unique_violation_in_flight()) throw AppError::conflict("Mã mới đã tồn tại");
    throw;
  }
  // PostgreSQL counts a matched row even when its code stays the same, so 0 means that no row has
  // this id.
  if (changed == 0) throw AppError::not_found("Không tìm thấy bản ghi");
  return "{\"data\":" + json::write(json::Value::object({{"code", code}, {"id", std::string(id)}})) + "}";
}

}  // namespace korvani::master
