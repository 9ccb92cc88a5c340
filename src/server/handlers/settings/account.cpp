#include <string>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/access/passwords.h"
#include "server/access/sessions.h"
#include "server/app_state.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/settings/local_address.h"
#include "server/handlers/settings/routes.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;

http::Response change_password(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::ChangePasswordRequest>(req);
  // The rule comes first: nothing is read for a password that could never be set.
  access::validate_password_length(body.new_password);
  auto& pool = *app.pool;
  auto found = pool.query("SELECT password_hash, username, email, role FROM local_users WHERE id = $1", {caller.sub});
  if (found.empty()) throw AppError::not_found("Không tìm thấy tài khoản");
  auto row = found[0];
  bool matches = false;
  try {
    matches = access::verify_password(body.old_password, row.view(0));
  } catch (...) {
    throw AppError::internal_from_current();  // a stored text that is no hash at all
  }
  if (!matches) throw AppError::bad_request("Mật khẩu hiện tại không đúng");
  if (body.new_password == body.old_password)
    throw AppError::bad_request("Mật khẩu mới phải khác mật khẩu hiện tại");
  auto hash = access::hash_password(body.new_password);

  // The session helper signs the pair with the row's e-mail, or its user name without one.
  access::UserInfo user;
  user.id = caller.sub;
  user.username = row.opt_str(1).value_or("");
  user.email = row.opt_str(2);
  user.role = row.str(3);
  const auto now = unix_now();
  auto tx = pool.begin();
  tx.exec("UPDATE local_users SET password_hash = $1, must_change_password = FALSE WHERE id = $2", {hash, caller.sub});
  access::end_sessions(tx, caller.sub);
  auto tokens = access::issue_session(tx, app.auth->secret(), user, now);
  tx.commit();
  try {
    db::store_setting(pool, "admin_pwd_locked", "true", now);
  } catch (...) {
    // A marker that nothing reads: the password is changed whatever happens to it.
  }
  return http::Response::json(200, json::write(Value::object({{"access_token", tokens.access_token},
                                                              {"message", "Đã đổi mật khẩu"},
                                                              {"refresh_token", tokens.refresh_token}})));
}

http::Response local_ip(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  access::require_network_info_access(*app.pool, caller.sub);
  return http::Response::json(200, json::write(Value::object({{"local_ip", local_network_address()}})));
}

}  // namespace

std::vector<Route> own_account_routes() {
  return {
      {"POST", "/api/auth/change-password", change_password, kSmallBodyLimit},
      {"GET", "/api/system/local-ip", local_ip},
  };
}

}  // namespace korvani::handlers
