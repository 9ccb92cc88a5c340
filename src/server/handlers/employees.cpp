/*
 * Lists, shows, creates and edits the accounts in local_users and resets their passwords. Every
 * handler authenticates the caller first. Those that write do the slow password hashing before
 * they open a transaction, then make their deciding checks on roles, uniqueness and the stored row
 * inside it, so that a change made meanwhile is noticed. Edits that lock an account, change its
 * role or replace its password end its sessions in that same transaction. The role helpers near
 * the end also serve employee deletion.
 */
#include "server/handlers/employees.h"

#include <array>

#include "server/access/authenticate.h"
#include "server/access/catalogue.h"
#include "server/access/checks.h"
#include "server/access/passwords.h"
#include "server/access/sessions.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/master/codes.h"
#include "server/master/sql_state.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using api::EmployeeRecord;
using json::Value;

// Holders of this permission see full rows in the list and may open other employees' records.
constexpr std::string_view kFeature = "master.employees";
constexpr std::string_view kNoEmployee = "Không tìm thấy nhân viên";
// read_employee_row reads these columns by position, so a change in their order must be made there
// too. password_hash is left out, which keeps it away from every record built here.
constexpr std::string_view kEmployeeColumns =
    "SELECT id, code, username, email, full_name, role, is_active, kpi_target, created_at, must_change_password "
    "FROM local_users";
constexpr std::string_view kUsernameTaken = "Tên đăng nhập đã tồn tại";
constexpr std::string_view kEmailTaken = "Email đã tồn tại";
constexpr std::string_view kNoLogin = "Vui lòng nhập tên đăng nhập hoặc email để nhân viên đăng nhập";

// Pairs for order_by_sql, used when the caller holds the feature permission.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFullSorts = {{
    {"full_name", "full_name"},
    {"username", "username"},
    {"email", "email"},
    {"role", "role"},
    {"kpi_target", "kpi_target"},
    {"is_active", "is_active"},
}};
// Leaves out username, email and kpi_target: sorting by a column the limited rows do not show
// would still reveal the order of its values.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLimitedSorts = {{
    {"full_name", "full_name"},
    {"role", "role"},
    {"is_active", "is_active"},
}};

// Indexes follow kEmployeeColumns. A NULL target reads as 0 and a NULL must_change_password as
// false.
EmployeeRecord read_employee_row(const db::Row& row) {
  EmployeeRecord r;
  r.id = row.str(0);
  r.code = row.opt_str(1);
  r.username = row.opt_str(2);
  r.email = row.opt_str(3);
  r.full_name = row.str(4);
  r.role = row.str(5);
  r.is_active = row.boolean(6);
  r.kpi_target = row.opt_f64(7).value_or(0);
  r.created_at = row.i64(8);
  r.must_change_password = row.opt_bool(9).value_or(false);
  return r;
}

// Blank text becomes nullopt, so the callers treat an empty field and an absent one alike.
std::optional<std::string> trimmed_lower(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = to_lower_unicode(trimmed(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

// " Lan.Anh " becomes "lan.anh"; "ab" is refused for its length and "lan anh" for the space. Blank
// input gives nullopt, not an error, since an email alone is enough to sign in.
std::optional<std::string> normalize_username(const std::optional<std::string>& input) {
  auto name = trimmed_lower(input);
  if (!name) return std::nullopt;
  // size() counts bytes, which equals characters for any name that passes, because the loop below
  // admits only ASCII.
  bool plain = name->size() >= 3 && name->size() <= 32;
  for (char c : *name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) plain = false;
  if (!plain)
    throw AppError::bad_request("Tên đăng nhập 3–32 ký tự, chỉ gồm chữ không dấu, số, dấu chấm hoặc gạch dưới");
  return name;
}

// Checks only that an @ exists and is neither first nor last: "a@b" passes, "@b" and "a@" do not.
std::optional<std::string> normalize_email(const std::optional<std::string>& input) {
  auto email = trimmed_lower(input);
  if (!email) return std::nullopt;
  if (email->find('@') == std::string::npos || email->front() == '@' || email->back() == '@')
    throw AppError::bad_request("Email không hợp lệ");
  return email;
}

// Compares with LOWER(column), so the values should arrive in lowercase, as the two normalize
// functions return them. An update passes its own id as exclude, otherwise its unchanged name
// would count as taken. A missing value is not checked.
void check_employee_unique(db::Executor& db, std::string_view exclude, const std::optional<std::string>& username,
                           const std::optional<std::string>& email) {
  if (username && db.run("SELECT COUNT(*) FROM local_users WHERE LOWER(username) = $1 AND id <> $2",
                         {*username, exclude})[0].i64(0) > 0)
    throw AppError::conflict(std::string(kUsernameTaken));
  if (email && db.run("SELECT COUNT(*) FROM local_users WHERE LOWER(email) = $1 AND id <> $2", {*email, exclude})[0]
                       .i64(0) > 0)
    throw AppError::conflict(std::string(kEmailTaken));
}

// A name or address taken between the check and the write meets the UNIQUE constraint; the
// check run again after the rollback names which one.
[[noreturn]] void answer_unique_race(db::Pool& pool, std::string_view exclude,
                                     const std::optional<std::string>& username,
                                     const std::optional<std::string>& email) {
  check_employee_unique(pool, exclude, username, email);
  // Reached when the second check finds nothing, for instance because the competing row has gone
  // again; the request still ends in a conflict.
  throw AppError::conflict(std::string(username ? kUsernameTaken : kEmailTaken));
}

// The role row stays shared-locked to the end of the transaction: a role being deleted cannot
// be handed out at the same time.
void lock_existing_role(db::Tx& tx, const std::string& role) {
  if (tx.exec("SELECT 1 FROM roles WHERE key = $1 FOR KEY SHARE", {role}).empty())
    throw AppError::bad_request("Vai trò '" + role + "' không tồn tại");
}

// Draws a value below n with no bias: bytes at or above the largest multiple of n are redrawn.
unsigned uniform_below(unsigned n) {
  // For n = 23 the limit is 256 - 3 = 253, so bytes 253 to 255 are redrawn and each remainder has
  // 11 source bytes. n must lie between 1 and 256: 0 would divide by zero, and a larger n gives
  // limit 0 and an endless loop.
  const unsigned limit = 256 - 256 % n;
  for (;;) {
    unsigned char b = 0;
    random_bytes(std::span<unsigned char>(&b, 1));
    if (b < limit) return b % n;
  }
}

std::string employee_json(const EmployeeRecord& r) { return json::write_data(r); }

// With for_update the row stays locked until the transaction ends, so that flag is only of use
// with a db::Tx.
EmployeeRecord load_employee(db::Executor& db, const std::string& id, bool for_update) {
  auto rows = db.run(std::string(kEmployeeColumns) + " WHERE id = $1" + (for_update ? " FOR UPDATE" : ""), {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoEmployee));
  return read_employee_row(rows[0]);
}

http::Response list_employees(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<api::EmployeeListQuery>(req);
  auto& pool = *app.pool;
  // Decides the search columns, the sort columns and the shape of the rows below.
  const bool full = access::has_feature_permission(pool, caller.sub, kFeature);
  const auto window = page_window(q.page, q.limit, 50, 100);
  // No search text gives "%%", which matches every name.
  const std::string pattern = "%" + q.search.value_or("") + "%";
  // The limited search skips email and username, because a match would disclose values that the
  // limited rows withhold.
  std::string where =
      full ? " WHERE (unaccent(full_name) ILIKE unaccent($1) OR unaccent(COALESCE(email,'')) ILIKE unaccent($1)"
             " OR COALESCE(username,'') ILIKE $1 OR COALESCE(code,'') ILIKE $1)"
           : " WHERE (unaccent(full_name) ILIKE unaccent($1) OR COALESCE(code,'') ILIKE $1)";
  where += active_filter_sql(q.all.value_or(false), q.is_active, "is_active");
  where += " AND role != 'owner'";
  const std::string order = full ? order_by_sql(q.sort_by, q.sort_dir, kFullSorts, "ORDER BY code")
                                 : order_by_sql(q.sort_by, q.sort_dir, kLimitedSorts, "ORDER BY code");
  // Shares the where clause with the page query, so total counts the same rows, owner accounts
  // excluded.
  const auto total = pool.query("SELECT COUNT(*) FROM local_users" + where, {pattern})[0].i64(0);
  std::vector<EmployeeRecord> rows;
  for (auto row : pool.query(std::string(kEmployeeColumns) + where + " " + order + " LIMIT $2 OFFSET $3",
                             {pattern, static_cast<long long>(window.limit), static_cast<long long>(window.offset)}))
    rows.push_back(read_employee_row(row));
  if (full) return http::Response::json(200, json::write_list_envelope(rows, total, window.page, window.limit));

  // Limited rows are built by hand from a few fields; a field added to EmployeeRecord does not
  // appear here by itself.
  Value data = Value::array();
  for (const auto& r : rows)
    data.push_back(Value::object({{"id", r.id},
                                  {"code", r.code ? Value(*r.code) : Value()},
                                  {"full_name", r.full_name},
                                  {"role", r.role},
                                  {"is_active", r.is_active},
                                  {"limited", true}}));
  return http::Response::json(
      200, json::write(Value::object({{"data", std::move(data)},
                                      {"total", total},
                                      {"page", window.page},
                                      {"limit", window.limit},
                                      {"limited", true}})));
}

http::Response get_employee(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto id = std::string(req.param("id"));
  // Employees may read their own record without the permission.
  if (id != caller.sub && !access::has_feature_permission(*app.pool, caller.sub, kFeature))
    throw AppError::forbidden(
        "Bạn không có quyền xem thông tin nhân viên khác. Liên hệ chủ cửa hàng nếu cần.");
  return http::Response::json(200, employee_json(load_employee(*app.pool, id, false)));
}

// The cheap checks come first and the uniqueness check runs twice: on the pool, to answer before
// the slow hash, and in the transaction, since the name can be taken while hashing.
http::Response create_employee(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::CreateEmployeeBody>(req);
  EmployeeRecord r;
  r.full_name = trimmed(body.full_name);
  if (r.full_name.empty()) throw AppError::bad_request("Vui lòng nhập họ tên");
  r.username = normalize_username(body.username);
  r.email = normalize_email(body.email);
  if (!r.username && !r.email) throw AppError::bad_request(std::string(kNoLogin));
  access::validate_password_length(body.password);
  auto& pool = *app.pool;
  check_employee_unique(pool, "", r.username, r.email);
  r.role = body.role ? trimmed(*body.role) : std::string();
  if (r.role.empty()) throw AppError::bad_request("Vui lòng chọn vai trò");
  // Hashing is slow on purpose: it runs before any transaction holds a lock.
  const auto hash = access::hash_password(body.password);
  r.id = new_ulid();
  r.created_at = unix_now();
  r.kpi_target = body.kpi_target.value_or(0);
  // Mirrors the literal TRUE in the INSERT: the answer is written from r, without reading the row
  // back.
  r.must_change_password = true;
  try {
    auto tx = pool.begin();
    check_employee_unique(tx, "", r.username, r.email);
    lock_existing_role(tx, r.role);
    // The caller's role is read inside the transaction, not taken from the earlier authentication,
    // so a demotion committed by then counts.
    if (access::is_owner_or_admin(r.role) && employee_role(tx, caller.sub) != "owner")
      throw AppError::forbidden("Chỉ chủ tài khoản mới được cấp vai trò Chủ/Admin");
    // Drawn only after the checks above have passed, in the transaction that stores it.
    r.code = master::next_employee_code(tx);
    tx.exec("INSERT INTO local_users (id, code, username, email, password_hash, full_name, role, is_active, "
            "kpi_target, created_at, must_change_password) VALUES ($1,$2,$3,$4,$5,$6,$7,TRUE,$8,$9,TRUE)",
            {r.id, r.code, r.username, r.email, hash, r.full_name, r.role, r.kpi_target, r.created_at});
    tx.commit();
  } catch (...) {
    // tx belongs to the try block and is already destroyed here, so the repeated check works on
    // the pool.
    if (master::unique_violation_in_flight()) answer_unique_race(pool, "", r.username, r.email);
    throw;
  }
  return http::Response::json(200, employee_json(r));
}

// Fields absent from the body keep their stored value. The checks and the write share one
// transaction that holds the row lock, so they judge the same state they change.
http::Response update_employee(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::UpdateEmployeeBody>(req);
  const auto id = std::string(req.param("id"));
  const bool self = id == caller.sub;
  auto& pool = *app.pool;
  // Hashing is slow on purpose: done before the row is locked; the length rule still answers
  // in its place among the checks below.
  std::optional<std::string> hash;
  if (body.password) hash = access::hash_password(*body.password);

  // Declared outside the try so that the handler below can still name the values that collided.
  std::optional<std::string> username, email;
  try {
    auto tx = pool.begin();
    const auto current = load_employee(tx, id, true);
    const auto full_name = body.full_name.value_or(current.full_name);
    if (trimmed(full_name).empty()) throw AppError::bad_request("Vui lòng nhập họ tên");
    auto role = body.role ? trimmed(*body.role) : std::string();
    // A blank role means no change, just like an absent one.
    if (role.empty()) role = current.role;
    const bool role_changed = role != current.role;
    if (self && role_changed) throw AppError::forbidden("Không thể tự đổi vai trò của chính mình");
    if (role_changed) lock_existing_role(tx, role);
    // Looks at the role before and after: it stops a non-owner from promoting someone to admin,
    // and also from editing an existing admin whose role stays the same.
    if ((access::is_owner_or_admin(current.role) || access::is_owner_or_admin(role)) &&
        employee_role(tx, caller.sub) != "owner")
      throw AppError::forbidden("Chỉ chủ tài khoản mới được sửa vai trò Chủ/Admin");
    const bool active = body.is_active.value_or(current.is_active);
    // True only for the step from active to inactive; saving an inactive account again does not
    // count as locking.
    const bool locking = current.is_active && !active;
    if (locking && self) throw AppError::forbidden("Không thể tự khoá tài khoản của chính mình");
    if (locking && current.role == "owner")
      throw AppError::forbidden("Không thể khoá/ngừng tài khoản chủ doanh nghiệp");
    const double kpi = body.kpi_target.value_or(current.kpi_target);
    // A blank email in the body clears the stored one, while an absent field keeps it. The same
    // holds for username, and the next check refuses the case where both end up empty.
    email = body.email ? normalize_email(body.email) : current.email;
    username = body.username ? normalize_username(body.username) : current.username;
    if (!username && !email) throw AppError::bad_request(std::string(kNoLogin));
    check_employee_unique(tx, id, username, email);
    // Two statements, so that an edit without a password leaves password_hash and
    // must_change_password untouched. With one, !self asks for a new password at next sign-in only
    // when someone else set it.
    if (body.password) {
      access::validate_password_length(*body.password);
      tx.exec("UPDATE local_users SET full_name=$1, role=$2, is_active=$3, kpi_target=$4, email=$5, username=$6, "
              "password_hash=$7, must_change_password=$8 WHERE id=$9",
              {full_name, role, active, kpi, email, username, *hash, !self, id});
    } else {
      tx.exec("UPDATE local_users SET full_name=$1, role=$2, is_active=$3, kpi_target=$4, email=$5, username=$6 "
              "WHERE id=$7",
              {full_name, role, active, kpi, email, username, id});
    }
    if (locking || body.password || role_changed) access::end_sessions(tx, id);
    // Read back before the commit, so the answer shows the row exactly as this transaction stored
    // it.
    auto stored = load_employee(tx, id, false);
    tx.commit();
    return http::Response::json(200, employee_json(stored));
  } catch (...) {
    if (master::unique_violation_in_flight()) answer_unique_race(pool, id, username, email);
    throw;
  }
}

// Who may reset whose password; judged once on the pool before the slow hash and again on the
// locked row.
std::string judge_reset(db::Executor& db, const access::AuthUser& caller, const std::string& id, bool for_update) {
  // Owner and admin pass this first gate; check_target_account then narrows it by target, so an
  // admin cannot reset another admin or an owner.
  auto caller_role = employee_role(db, caller.sub);
  if (caller_role != "admin" && caller_role != "owner")
    throw AppError::forbidden("Chỉ admin/owner có quyền reset mật khẩu");
  auto target = db.run(std::string("SELECT role FROM local_users WHERE id = $1") + (for_update ? " FOR UPDATE" : ""),
                       {id});
  if (target.empty()) throw AppError::not_found(std::string(kNoEmployee));
  check_target_account(caller.sub, caller_role, id, target[0].str(0), "đặt lại mật khẩu");
  return caller_role;
}

http::Response reset_employee_password(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  // Any body the reader refuses counts as no body.
  auto body = json::read_optional_body<api::ResetPasswordBody>(req);
  const auto id = std::string(req.param("id"));
  auto& pool = *app.pool;
  // Refuses a caller without the right before any hashing time is spent.
  judge_reset(pool, caller, id, false);
  std::optional<std::string> given;
  // A blank new_password counts as not given and leads to a generated one.
  if (body && body->new_password) given = non_blank(*body->new_password);
  if (given) access::validate_password_length(*given);
  const bool generated = !given;
  const std::string password = given ? *given : generate_temp_password();
  const auto hash = access::hash_password(password);

  auto tx = pool.begin();
  // Judged again because either role may have changed during the hash; FOR UPDATE now keeps the
  // target's role fixed until the commit.
  judge_reset(tx, caller, id, true);
  if (tx.exec("UPDATE local_users SET password_hash = $1, must_change_password = TRUE WHERE id = $2", {hash, id})
          .affected_rows() == 0)
    throw AppError::not_found(std::string(kNoEmployee));
  access::end_sessions(tx, id);
  tx.commit();
  return http::Response::json(
      200, json::write(Value::object(
               {{"data", Value::object({{"generated", generated},
                                        {"message", "Đã đặt lại mật khẩu — nhân viên phải đổi mật khẩu ở lần đăng nhập tới"},
                                        {"must_change_password", true},
                                        {"new_password", password}})}})));
}

}  // namespace

// An unknown id gives an empty string, which equals neither "owner" nor "admin" and so grants
// nothing in the comparisons made with it.
std::string employee_role(db::Executor& db, std::string_view user_id) {
  auto rows = db.run("SELECT role FROM local_users WHERE id = $1", {user_id});
  return rows.empty() ? std::string() : rows[0].str(0);
}

// Shared by deletion and password reset. An owner account is refused to everyone, an admin account
// to all but an owner. verb is placed inside the messages: "xoá" gives "Không thể xoá tài khoản
// của chính mình".
void check_target_account(std::string_view caller_id, std::string_view caller_role, std::string_view target_id,
                          std::string_view target_role, std::string_view verb) {
  const std::string v(verb);
  if (caller_id == target_id) throw AppError::forbidden("Không thể " + v + " tài khoản của chính mình");
  if (target_role == "owner") throw AppError::forbidden("Không thể " + v + " tài khoản chủ doanh nghiệp");
  if (target_role == "admin" && caller_role != "owner")
    throw AppError::forbidden("Chỉ chủ doanh nghiệp mới được " + v + " tài khoản Admin");
}

// Eight characters, without the easily confused 0, 1, i, l and o. Each place is a digit with
// chance 1/3, otherwise a letter.
std::string generate_temp_password() {
  constexpr std::string_view digits = "23456789";
  constexpr std::string_view letters = "abcdefghjkmnpqrstuvwxyz";
  for (;;) {
    std::string out;
    bool digit = false, letter = false;
    for (int i = 0; i < 8; ++i) {
      if (uniform_below(3) == 0) {
        out += digits[uniform_below(static_cast<unsigned>(digits.size()))];
        digit = true;
      } else {
        out += letters[uniform_below(static_cast<unsigned>(letters.size()))];
        letter = true;
      }
    }
    // A draw of only letters or only digits is thrown away whole. Forcing a digit into a fixed
    // place instead would make that place predictable.
    if (digit && letter) return out;
  }
}

// delete_employee is defined in employee_delete.cpp; the other handlers are local to this one.
std::vector<Route> employee_routes() {
  return {
      {"GET", "/api/employees", list_employees},
      {"POST", "/api/employees", create_employee},
      {"GET", "/api/employees/:id", get_employee},
      {"PUT", "/api/employees/:id", update_employee},
      {"DELETE", "/api/employees/:id", delete_employee},
      {"POST", "/api/employees/:id/reset-password", reset_employee_password},
  };
}

}  // namespace korvani::handlers
