/*
 * Serves the money-account endpoints: each handler authenticates the caller, works on the accounts
 * table through the pool or one transaction, and answers JSON. The current balance is not written
 * by any statement here; cash::account_balance supplies it from the opening balance when a stored
 * record is shown. List, detail and edit answers hide the balances from callers without the
 * finance right. One count over the document tables decides both whether an opening balance may
 * still change and whether a delete removes the row or only switches it off.
 */
#include "server/handlers/accounts.h"

#include <array>
#include <cmath>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/cash/accounts.h"
#include "server/cash/codes.h"
#include "server/cash/guards.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/cash_records.h"
#include "server/json/json.h"
#include "server/json/master_records.h"
#include "server/master/codes.h"
#include "server/master/sql_state.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace rec = api::cash;
using json::Value;

constexpr std::string_view kNoAccount = "Không tìm thấy tài khoản";
// account_of and update_account read these columns by position, so a reordered or inserted column
// means changing the indexes in both.
constexpr std::string_view kAccountColumns =
    "SELECT id, code, name, type, bank_account, opening_balance, created_at, updated_at, is_active FROM accounts";

// Sort keys a request may name, each beside its column. The current balance is not among them,
// since the statement selects no such column.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAccountSorts = {{
    {"code", "code"},
    {"name", "name"},
    {"type", "type"},
    {"opening_balance", "opening_balance"},
    {"is_active", "is_active"},
}};

// Every document that names the account, deposits included.
constexpr std::string_view kAccountUses =
    "SELECT (SELECT COUNT(*) FROM receipts WHERE account_id = $1)"
    " + (SELECT COUNT(*) FROM payments WHERE account_id = $1)"
    " + (SELECT COUNT(*) FROM internal_transfers WHERE from_account_id = $1 OR to_account_id = $1)"
    " + (SELECT COUNT(*) FROM deposits WHERE account_id = $1)";

// A row of kAccountColumns with its balance computed now.
rec::AccountRecord account_of(db::Executor& db, const db::Row& row) {
  rec::AccountRecord a;
  a.id = row.str(0);
  a.code = row.str(1);
  a.name = row.str(2);
  a.type = row.str(3);
  a.bank_account = row.opt_str(4);
  // A NULL opening balance counts as zero, here and in the edit and delete handlers.
  a.opening_balance = row.opt_f64(5).value_or(0);
  a.created_at = row.i64(6);
  a.updated_at = row.i64(7);
  a.is_active = row.boolean(8);
  // One call per row, so a list of 50 accounts asks for 50 balances after its own query.
  a.current_balance = cash::account_balance(db, a.id, a.opening_balance);
  return a;
}

// Gives the record's JSON, passed through hide_account_balances when the caller may not see
// finance. The record itself stays whole, so the choice is made only at the moment of answering.
Value shown(const rec::AccountRecord& a, bool sees_finance) {
  auto v = json::to_value(a);
  return sees_finance ? v : rec::hide_account_balances(std::move(v));
}

http::Response list_accounts(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<api::master::ActiveListQuery>(req);
  const bool finance = access::can_view_finance(*app.pool, caller.sub);
  // The search matches name or code without regard to case or accents, because unaccent is applied
  // to both sides of ILIKE. Only the search text is bound as a parameter; the filter and the
  // ordering are joined in as SQL text, so their helpers must return SQL and not raw request
  // values.
  const std::string sql = std::string(kAccountColumns) +
                          " WHERE (unaccent(name) ILIKE unaccent($1) OR unaccent(code) ILIKE unaccent($1))" +
                          active_filter_sql(q.all.value_or(false), q.is_active, "is_active") + " " +
                          order_by_sql(q.sort_by, q.sort_dir, kAccountSorts, "ORDER BY code");
  Value data = Value::array();
  // A missing search becomes "%%", which matches every non-null name or code, so the same
  // statement serves the plain list.
  for (auto row : app.pool->query(sql, {"%" + q.search.value_or("") + "%"}))
    data.push_back(shown(account_of(*app.pool, row), finance));
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

http::Response get_account(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const bool finance = access::can_view_finance(*app.pool, caller.sub);
  auto rows = app.pool->query(std::string(kAccountColumns) + " WHERE id = $1", {req.param("id")});
  if (rows.empty()) throw AppError::not_found(std::string(kNoAccount));
  return http::Response::json(
      200, json::write(Value::object({{"data", shown(account_of(*app.pool, rows[0]), finance)}})));
}

http::Response create_account(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<rec::CreateAccountRequest>(req);
  auto name = cash::trimmed_text(body.name);
  if (!name) throw AppError::bad_request("Vui lòng nhập tên tài khoản");
  rec::AccountRecord a;
  a.id = new_ulid();
  a.created_at = a.updated_at = unix_now();
  a.name = *name;
  const bool manual = master::manual_codes_allowed(*app.pool);
  // An account created without a type is a cash account.
  a.type = body.type.value_or("cash");
  a.bank_account = body.bank_account;
  // No document can name an account that does not exist yet, so its current balance equals the
  // opening one and needs no query.
  a.opening_balance = a.current_balance = body.opening_balance.value_or(0);
  auto tx = app.pool->begin();
  // A typed code is compared without regard to case, so "tk01" is refused beside "TK01". Without
  // one, next_account_code picks the code inside the same transaction that inserts it.
  if (auto typed = typed_code(manual, body.code)) {
    a.code = *typed;
    if (tx.exec("SELECT COUNT(*) FROM accounts WHERE LOWER(code) = LOWER($1)", {a.code})[0].i64(0) > 0)
      throw AppError::conflict("Mã tài khoản '" + a.code + "' đã tồn tại");
  } else {
    a.code = cash::next_account_code(tx);
  }
  // The count above cannot see a row that another transaction has not committed yet. When two
  // requests bring the same code, the unique violation of the later one is turned into the same
  // conflict answer; other errors pass on unchanged.
  try {
    tx.exec("INSERT INTO accounts (id, code, name, type, bank_account, opening_balance, is_active, created_at, "
            "updated_at) VALUES ($1,$2,$3,$4,$5,$6,TRUE,$7,$7)",
            {a.id, a.code, a.name, a.type, a.bank_account, a.opening_balance, a.created_at});
    tx.commit();
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict("Mã tài khoản '" + a.code + "' đã tồn tại");
    throw;
  }
  // The creator sees what it typed, finance right or not.
  return http::Response::json(200, json::write_data(a));
}

// Merges the request over the locked row, runs the guards, then updates and reads the balance, all
// in one transaction. A field left out of the request keeps its stored value. The guards need both
// the stored and the merged values, so they come before the UPDATE.
http::Response update_account(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<rec::UpdateAccountRequest>(req);
  const auto id = std::string(req.param("id"));
  const bool finance = access::can_view_finance(*app.pool, caller.sub);
  // Without the finance right a sent opening balance is dropped, not refused: the rest of the edit
  // goes through, and the guard on the opening balance sees no change.
  if (!finance) body.opening_balance.reset();
  const auto now = unix_now();
  const bool manual = master::manual_codes_allowed(*app.pool);

  auto tx = app.pool->begin();
  // The lock makes a second edit of this account wait until this one ends. NO KEY leaves room for
  // inserts elsewhere that only check a foreign key to the id, which a plain FOR UPDATE would
  // block.
  auto rows = tx.exec(std::string(kAccountColumns) + " WHERE id = $1 FOR NO KEY UPDATE", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoAccount));
  auto stored = rows[0];
  rec::AccountRecord a;
  a.id = id;
  a.code = stored.str(1);
  a.name = body.name ? *body.name : stored.str(2);
  a.type = body.type ? *body.type : stored.str(3);
  a.bank_account = body.bank_account ? body.bank_account : stored.opt_str(4);
  const double stored_opening = stored.opt_f64(5).value_or(0);
  a.opening_balance = body.opening_balance.value_or(stored_opening);
  a.created_at = stored.i64(6);
  a.updated_at = now;
  const bool was_active = stored.boolean(8);
  a.is_active = body.is_active.value_or(was_active);

  // The opening balance is what the cash book starts from: once a document stands on it,
  // changing it would silently rewrite every later balance.
  if (!(std::fabs(a.opening_balance - stored_opening) <= 0.001) && tx.exec(kAccountUses, {id})[0].i64(0) > 0)
    throw AppError::conflict("Không thể đổi số dư đầu kỳ: tài khoản đã phát sinh phiếu thu/chi/chuyển quỹ/cọc");

  // The floor is tested only when another type turns into cash. An account that already was cash
  // skips this block, whatever else the edit changes.
  const std::string stored_type = stored.str(3);
  if (a.type == "cash" && stored_type != "cash" && db::get_config_flag_nonblank(tx, "block_negative_cash", true)) {
    // Locked before the balance is read, so that the figure tested is not one taken ahead of the
    // lock.
    cash::lock_money_account(tx, id);
    // The balance read still rests on the stored opening amount, because the UPDATE has not run;
    // this swaps in the new one. With no documents, a stored opening of 100 and a new one of -20,
    // it gives 100 - 100 - 20 = -20, which is then held against kCashFloor.
    const double after = cash::account_name_type_balance(tx, id).balance - stored_opening + a.opening_balance;
    if (after < cash::kCashFloor)
      throw AppError::bad_request("Không đổi sang tiền mặt được: tài khoản '" + a.name + "' đang âm " +
                                  format_money(after) +
                                  " ₫ — quỹ tiền mặt không được âm. Nạp/chuyển tiền vào cho đủ trước khi đổi loại.");
  }

  std::optional<std::string> notice;
  // Only the step from active to inactive asks this. Here a remark about remaining money becomes a
  // notice in the answer, while deactivate_account turns the same remark into a refusal.
  if (was_active && !a.is_active) notice = account_deactivated_notice(cash::ensure_account_empty(tx, id));

  // The check leaves out the account's own row, so changing only the case of its code, "tk01" to
  // "TK01", is allowed.
  auto new_code = typed_code(manual, body.code);
  if (new_code &&
      tx.exec("SELECT COUNT(*) FROM accounts WHERE LOWER(code) = LOWER($1) AND id <> $2", {*new_code, id})[0].i64(0) > 0)
    throw AppError::conflict("Mã tài khoản '" + *new_code + "' đã tồn tại");
  try {
    tx.savepoint([&] {
      // $8 is null when no new code was given, and COALESCE then keeps the stored code.
      tx.exec("UPDATE accounts SET name=$1, type=$2, bank_account=$3, opening_balance=$4, is_active=$5, "
              "code=COALESCE($8, code), updated_at=$6 WHERE id=$7",
              {a.name, a.type, a.bank_account, a.opening_balance, a.is_active, now, id, new_code});
    });
  } catch (...) {
    if (master::unique_violation_in_flight())
      throw AppError::conflict("Mã tài khoản '" + new_code.value_or(a.code) + "' đã tồn tại");
    throw;
  }
  // The record still holds the code read at the start, so the answer needs the new one put in.
  if (new_code) a.code = *new_code;
  // Read before the commit, inside the edit: a committed edit never waits on another connection.
  a.current_balance = cash::account_balance(tx, id, a.opening_balance);
  tx.commit();
  return http::Response::json(
      200, json::write(Value::object({{"data", shown(a, finance)}, {"notice", notice ? Value(*notice) : Value()}})));
}

// A used account is never deleted; one that still holds money is not even switched off here.
std::string deactivate_account(db::Executor& db, const std::string& id) {
  if (auto remark = cash::ensure_account_empty(db, id))
    throw AppError::conflict("Không xoá được: " + *remark +
                             ". Hãy chuyển hết tiền sang tài khoản khác (Thu chi → Chuyển nội bộ) rồi xoá; muốn tạm "
                             "không dùng thì tắt công tắc trạng thái (Ngừng sử dụng).");
  db.run("UPDATE accounts SET is_active = FALSE, updated_at = $2 WHERE id = $1", {id, unix_now()});
  return json::write(Value::object(
      {{"message", "Tài khoản đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng sử dụng (sổ quỹ "
                   "được giữ nguyên)."},
       {"deactivated", true}}));
}

// Ends in one of three ways: an account with documents is switched off, an unused one with no
// opening balance is deleted, and an unused one with an opening balance is refused. The statements
// run on the pool without a shared transaction, so the foreign key has the last word on whether
// the account is unused.
http::Response delete_account(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = std::string(req.param("id"));
  auto& pool = *app.pool;
  // An unknown id also counts zero documents; it passes here and is answered as not found by the
  // lookup below.
  if (pool.query(kAccountUses, {id})[0].i64(0) > 0) return http::Response::json(200, deactivate_account(pool, id));
  auto rows = pool.query("SELECT name, opening_balance FROM accounts WHERE id = $1", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoAccount));
  const double opening = rows[0].opt_f64(1).value_or(0);
  // Anything strictly between -0.5 and 0.5 counts as zero: 0.4 may be deleted, 0.5 is refused. The
  // negated form also refuses a NaN, for which every comparison is false.
  if (!(std::fabs(opening) < 0.5))
    throw AppError::conflict("Không xoá được tài khoản '" + rows[0].str(0) + "': còn số dư đầu kỳ " +
                             format_money(opening) +
                             " ₫. Nếu khai báo nhầm, hãy sửa số dư đầu kỳ về 0 rồi xoá; nếu tiền có thật, chuyển hết "
                             "sang tài khoản khác rồi xoá (muốn tạm không dùng thì chuyển Ngừng sử dụng).");
  std::uint64_t removed = 0;
  try {
    removed = pool.query("DELETE FROM accounts WHERE id = $1", {id}).affected_rows();
  } catch (...) {
    if (!master::foreign_key_violation_in_flight()) throw;
    // A document came to name the account after the count.
    return http::Response::json(200, deactivate_account(pool, id));
  }
  // The row existed at the lookup, so zero rows here means another request removed it in between.
  if (removed == 0) throw AppError::not_found(std::string(kNoAccount));
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá hẳn tài khoản"}, {"deleted", true}})));
}

// Callers without the finance right still learn which funds are below zero, but get null in place
// of each balance.
http::Response list_negative_cash_accounts(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto funds = cash::negative_cash_funds(*app.pool);
  const bool finance = access::can_view_finance(*app.pool, caller.sub);
  Value data = Value::array();
  for (const auto& f : funds)
    data.push_back(Value::object({{"id", f.id}, {"name", f.name}, {"balance", finance ? Value(f.balance) : Value()}}));
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

}  // namespace

std::vector<Route> account_routes() {
  return {
      {"GET", "/api/accounts", list_accounts},
      {"POST", "/api/accounts", create_account},
      {"GET", "/api/accounts/negative-cash", list_negative_cash_accounts},
      {"GET", "/api/accounts/:id", get_account},
      {"PUT", "/api/accounts/:id", update_account},
      {"DELETE", "/api/accounts/:id", delete_account},
  };
}

}  // namespace korvani::handlers
