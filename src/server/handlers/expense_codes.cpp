/*
 * Serves the expense code catalogue over HTTP: search, creation, edit and deletion against the
 * expense_codes table. A handler authenticates the caller first, then reads its input, runs its
 * SQL and answers with JSON; refusals leave as AppError. A duplicate code is looked for by a count
 * ahead of the write, and two writers who both pass that count are told apart by the unique
 * violation. Deletion becomes deactivation when payments, receipts or their lines name the code.
 */
#include "server/handlers/expense_codes.h"

#include <array>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/cash/codes.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/cash_records.h"
#include "server/json/json.h"
#include "server/master/codes.h"
#include "server/master/sql_state.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace rec = api::cash;
using json::Value;

constexpr std::string_view kNoCode = "Không tìm thấy mã chi phí";
// The list and both reads of the edit append their own clause to this. read_expense_code_row finds
// the columns by name, so reordering them is harmless but dropping one is not.
constexpr std::string_view kCodeColumns = "SELECT id, code, name, is_active, created_at FROM expense_codes";

// Sort names a request may use, each paired with its column. A bound parameter cannot name a
// column, so the choice has to come from a fixed table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCodeSorts = {{
    {"code", "code"},
    {"name", "name"},
    {"is_active", "is_active"},
}};

rec::ExpenseCodeRecord read_expense_code_row(const db::Row& row) {
  return {row.str(row.column("id")), row.str(row.column("code")), row.str(row.column("name")),
          row.boolean(row.column("is_active")), row.i64(row.column("created_at"))};
}

std::string duplicate_code(std::string_view code) { return "Mã chi phí '" + std::string(code) + "' đã tồn tại"; }

http::Response list_expense_codes(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::ExpenseCodeListQuery>(req);
  // One parameter serves both columns, and unaccent on both sides lets "van" find "Văn". Without a
  // search text the pattern is "%%", which matches any name.
  const std::string sql = std::string(kCodeColumns) +
                          " WHERE (unaccent(code) ILIKE unaccent($1) OR unaccent(name) ILIKE unaccent($1)) " +
                          order_by_sql(q.sort_by, q.sort_dir, kCodeSorts, "ORDER BY code");
  std::vector<rec::ExpenseCodeRecord> rows;
  for (auto row : app.pool->query(sql, {"%" + q.search.value_or("") + "%"})) rows.push_back(read_expense_code_row(row));
  return http::Response::json(200, json::write_data_list(rows));
}

http::Response create_expense_code(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateExpenseCodeRequest>(req);
  auto name = cash::trimmed_text(body.name);
  if (!name) throw AppError::bad_request("Vui lòng nhập tên mã chi phí");
  rec::ExpenseCodeRecord c{new_ulid(), "", *name, true, unix_now()};
  auto& pool = *app.pool;
  // A typed code counts only where manual codes are allowed. Otherwise typed stays empty and the
  // code is generated, without an error to the caller.
  auto typed = master::manual_codes_allowed(pool) && body.code ? cash::trimmed_text(*body.code) : std::nullopt;
  auto tx = pool.begin();
  if (typed) {
    c.code = *typed;
    // Letter case is ignored, so "cp01" clashes with a stored "CP01".
    if (tx.exec("SELECT COUNT(*) FROM expense_codes WHERE LOWER(code) = LOWER($1)", {c.code})[0].i64(0) > 0)
      throw AppError::conflict(duplicate_code(c.code));
  } else {
    c.code = cash::next_expense_code(tx);
  }
  // The insert and the commit share one try, so a unique violation raised by either becomes the
  // same conflict answer as the count above.
  try {
    tx.exec("INSERT INTO expense_codes (id, code, name, is_active, created_at) VALUES ($1,$2,$3,TRUE,$4)",
            {c.id, c.code, c.name, c.created_at});
    tx.commit();
  } catch (...) {
    // This inspects the exception being handled, so it has to be called inside the catch block.
    if (master::unique_violation_in_flight()) throw AppError::conflict(duplicate_code(c.code));
    throw;
  }
  return http::Response::json(200, json::write_data(c));
}

// Fields missing from the body keep their stored values, which is why the row is read before the
// update and its absence is reported first.
http::Response update_expense_code(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<rec::UpdateExpenseCodeRequest>(req);
  const auto id = std::string(req.param("id"));
  auto& pool = *app.pool;
  auto rows = pool.query(std::string(kCodeColumns) + " WHERE id = $1", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoCode));
  auto stored = read_expense_code_row(rows[0]);
  const std::string name = body.name.value_or(stored.name);
  const bool active = body.is_active.value_or(stored.is_active);
  auto new_code = master::manual_codes_allowed(pool) && body.code ? cash::trimmed_text(*body.code) : std::nullopt;
  // The row's own id is left out of the count, so sending a code back unchanged, or in other
  // letter case, is no clash.
  if (new_code &&
      pool.query("SELECT COUNT(*) FROM expense_codes WHERE LOWER(code) = LOWER($1) AND id <> $2", {*new_code, id})[0].i64(0) > 0)
    throw AppError::conflict(duplicate_code(*new_code));
  try {
    // An empty new_code binds as NULL to $4, and COALESCE then keeps the stored code.
    pool.query("UPDATE expense_codes SET name=$1, is_active=$2, code=COALESCE($4, code) WHERE id=$3",
               {name, active, id, new_code});
  } catch (...) {
    // Two edits that passed the count at once: the second one meets the unique code.
    if (master::unique_violation_in_flight()) throw AppError::conflict(duplicate_code(new_code.value_or(stored.code)));
    throw;
  }
  // Read back so that the answer shows the row as stored; it may have been deleted since the first
  // read.
  auto again = pool.query(std::string(kCodeColumns) + " WHERE id = $1", {id});
  if (again.empty()) throw AppError::not_found(std::string(kNoCode));
  return http::Response::json(200, json::write_data(read_expense_code_row(again[0])));
}

// Shared by both ways into deactivation. The affected row count is what reveals an unknown id.
std::string deactivate_code(db::Pool& pool, const std::string& id) {
  if (pool.query("UPDATE expense_codes SET is_active = FALSE WHERE id = $1", {id}).affected_rows() == 0)
    throw AppError::not_found(std::string(kNoCode));
  return json::write(Value::object(
      {{"message", "Mã chi phí đã được dùng ở phiếu thu/chi nên không xoá hẳn được — đã chuyển sang Ngừng sử dụng."},
       {"deactivated", true}}));
}

http::Response delete_expense_code(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = std::string(req.param("id"));
  auto& pool = *app.pool;
  // Adds up the uses in vouchers and in their lines: one payment and two receipt lines give 3, and
  // anything above 0 rules out a real delete.
  const auto uses = pool.query("SELECT (SELECT COUNT(*) FROM payments WHERE expense_code_id = $1)"
                               " + (SELECT COUNT(*) FROM receipts WHERE expense_code_id = $1)"
                               " + (SELECT COUNT(*) FROM payment_lines WHERE expense_code_id = $1)"
                               " + (SELECT COUNT(*) FROM receipt_lines WHERE expense_code_id = $1)",
                               {id})[0].i64(0);
  if (uses > 0) return http::Response::json(200, deactivate_code(pool, id));
  std::uint64_t removed = 0;
  try {
    // Runs on the pool, not in a transaction: PostgreSQL refuses further statements in a
    // transaction after an error, and the fallback below still has to update the row.
    removed = pool.query("DELETE FROM expense_codes WHERE id = $1", {id}).affected_rows();
  } catch (...) {
    if (!master::foreign_key_violation_in_flight()) throw;
    return http::Response::json(200, deactivate_code(pool, id));  // a voucher named it after the count
  }
  if (removed == 0) throw AppError::not_found(std::string(kNoCode));
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá hẳn mã chi phí"}, {"deleted", true}})));
}

}  // namespace

std::vector<Route> expense_code_routes() {
  return {
      {"GET", "/api/expense-codes", list_expense_codes},
      {"POST", "/api/expense-codes", create_expense_code},
      {"PUT", "/api/expense-codes/:id", update_expense_code},
      {"DELETE", "/api/expense-codes/:id", delete_expense_code},
  };
}

}  // namespace korvani::handlers
