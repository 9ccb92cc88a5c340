/*
 * Switches is_active on or off for one record of a listed kind. The entity named in the body picks
 * an entry of the table below, which supplies the right to require, the table to update and
 * whether a time is stamped. Checks on the record run before the transaction: some yield a notice
 * for the answer, others can stop the request only by throwing. The update comes last, together
 * with ending an employee's sessions.
 */
#include "server/handlers/active_toggle.h"

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/access/sessions.h"
#include "server/app_state.h"
#include "server/cash/accounts.h"
#include "server/db/pool.h"
#include "server/debt/partners.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/json_text.h"
#include "server/master/warehouse_stock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

struct Kind {
  std::string_view entity;
  std::string_view table;
  std::string_view feature;
  // False where the UPDATE must leave updated_at out; naming a column the table lacks would fail
  // the whole statement.
  bool has_updated_at;
};

// The table name of the statements comes from here, never from the request.
constexpr Kind kKinds[] = {
    {"products", "products", "master.products", true},
    {"warehouses", "warehouses", "master.warehouses", true},
    {"customers", "customers", "master.customers", true},
    {"suppliers", "suppliers", "master.suppliers", true},
    {"accounts", "accounts", "master.accounts", true},
    {"expense_codes", "expense_codes", "master.expense_codes", false},
    {"employees", "local_users", "master.employees", false},
};

// Applies to switching on as well as off. Nobody may toggle their own account or an owner's, and
// an admin's account is open to the owner only: an admin who tries it on another admin is refused.
void check_employee_rules(const AppState& app, const access::AuthUser& caller, const std::string& caller_role,
                          const std::string& id) {
  if (id == caller.sub) throw AppError::forbidden("Không thể tự khoá/mở tài khoản của chính mình");
  auto target = app.pool->query("SELECT role FROM local_users WHERE id = $1", {id});
  if (target.empty()) throw AppError::not_found("Không tìm thấy nhân viên");
  auto role = target[0].str(0);
  if (role == "owner") throw AppError::forbidden("Không thể khoá/ngừng tài khoản chủ doanh nghiệp");
  if (role == "admin" && caller_role != "owner")
    throw AppError::forbidden("Chỉ chủ doanh nghiệp mới được khoá/mở tài khoản Admin");
}

http::Response toggle_active(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::ToggleActiveRequest>(req);
  const Kind* kind = nullptr;
  for (const auto& k : kKinds)
    if (k.entity == body.entity) kind = &k;
  // Must come before the permission check, because the name of the right is taken from the entry
  // found.
  if (!kind) throw AppError::bad_request("Loại bản ghi không hợp lệ");
  auto role = access::require_feature_right(*app.pool, caller.sub, kind->feature, true);
  const bool employee = kind->entity == "employees";
  if (employee) check_employee_rules(app, caller, role, body.id);

  std::optional<std::string> notice;
  // Only switching off is examined; switching on goes straight to the update.
  if (!body.is_active) {
    if (kind->entity == "warehouses") {
      notice = warehouse_deactivated_notice(master::describe_warehouse_stock(*app.pool, body.id));
    } else if (kind->entity == "customers") {
      // No result is taken from this call or the supplier one, so a customer or supplier never
      // produces a notice.
      debt::check_customer_deactivation(*app.pool, body.id);
    } else if (kind->entity == "suppliers") {
      debt::check_supplier_deactivation(*app.pool, body.id);
    } else if (kind->entity == "accounts") {
      notice = account_deactivated_notice(cash::ensure_account_empty(*app.pool, body.id));
    }
  }

  // The flag and, for a switched-off employee, the end of every session go together.
  auto tx = app.pool->begin();
  // Joined into the SQL as text because a bound parameter can stand for a value but not for a
  // table name.
  const std::string table(kind->table);
  auto changed = kind->has_updated_at
                     ? tx.exec("UPDATE " + table + " SET is_active = $1, updated_at = $2 WHERE id = $3",
                               {body.is_active, unix_now(), body.id})
                     : tx.exec("UPDATE " + table + " SET is_active = $1 WHERE id = $2", {body.is_active, body.id});
  // For kinds without an earlier lookup, this is where an unknown id is found out.
  if (changed.affected_rows() == 0) throw AppError::not_found("Không tìm thấy bản ghi");
  if (employee && !body.is_active) access::end_sessions(tx, body.id);
  tx.commit();

  return http::Response::json(200, "{\"message\":\"Đã cập nhật trạng thái\",\"notice\":" +
                                       (notice ? json_quote(*notice) : std::string("null")) + "}");
}

}  // namespace

std::vector<Route> active_toggle_routes() { return {{"POST", "/api/active-toggle", toggle_active, kSmallBodyLimit}}; }

}  // namespace korvani::handlers
