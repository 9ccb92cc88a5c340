/*
 * Serves the rights matrix and the role list, and lets an owner or admin change them. Every
 * handler authenticates the caller first; the four that write then call require_owner_or_admin
 * before touching a row, while reading the matrix needs only a signed-in account. Rights are rows
 * of role_permissions keyed by role and feature, and roles are rows of the roles table, so
 * removing a role has to clear both. Refusals are thrown as AppError, and successful answers go
 * out through matrix_ok with their content under "data".
 */
#include "server/handlers/permissions.h"

#include "server/access/authenticate.h"
#include "server/access/catalogue.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;

// Relies on a unique key over (role, feature): without one PostgreSQL rejects the ON CONFLICT
// clause. An existing pair has all four flags overwritten, so an entry is a full replacement and
// not a change to single flags.
constexpr std::string_view kUpsertRight =
    "INSERT INTO role_permissions(role, feature, allowed, can_add, can_edit, can_delete, updated_at)\n"
    "VALUES ($1, $2, $3, $4, $5, $6, $7)\n"
    "ON CONFLICT (role, feature) DO UPDATE SET allowed = EXCLUDED.allowed, can_add = EXCLUDED.can_add,\n"
    "  can_edit = EXCLUDED.can_edit, can_delete = EXCLUDED.can_delete, updated_at = EXCLUDED.updated_at";

http::Response matrix_ok(const Value& v) { return http::Response::json(200, json::write(v)); }

http::Response get_permission_matrix(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  Value entries = Value::array();
  for (auto row : app.pool->query("SELECT role, feature, allowed, can_add, can_edit, can_delete FROM role_permissions")) {
    // One stored flag goes out under two names. Saving reads can_view and writes it to this same
    // column, so the two can't differ in an answer.
    bool allowed = row.boolean(2);
    entries.push_back(Value::object({{"role", row.str(0)},
                                     {"feature", row.str(1)},
                                     {"can_view", allowed},
                                     {"allowed", allowed},
                                     {"can_add", row.boolean(3)},
                                     {"can_edit", row.boolean(4)},
                                     {"can_delete", row.boolean(5)}}));
  }
  Value features = Value::array();
  for (const auto& f : access::feature_catalogue()) {
    // A feature without a hint still carries the key, as null, so each entry has the same shape.
    auto hint = access::feature_hint(f.key);
    features.push_back(Value::object({{"key", f.key},
                                      {"group", f.group},
                                      {"label", f.label},
                                      {"hint", hint ? Value(*hint) : Value(nullptr)}}));
  }
  Value roles = Value::array();
  // PostgreSQL sorts true above false, so DESC puts the system roles first, each group then by
  // label.
  for (auto row : app.pool->query("SELECT key, label, is_system FROM roles ORDER BY is_system DESC, label"))
    roles.push_back(Value::object({{"key", row.str(0)}, {"label", row.str(1)}, {"is_system", row.boolean(2)}}));
  return matrix_ok(Value::object({{"data", Value::object({{"entries", std::move(entries)},
                                                          {"features", std::move(features)},
                                                          {"roles", std::move(roles)}})}}));
}

// Saves the entries sent and leaves other pairs as they were; an omitted pair is not revoked. All
// upserts share one transaction, so a failing entry drops the whole save. If a pair appears twice
// the later entry wins, yet "saved" counts both, since it is the number of entries received.
http::Response update_permissions(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::UpdatePermissionsBody>(req);
  access::require_owner_or_admin(*app.pool, caller.sub);
  auto now = unix_now();
  auto tx = app.pool->begin();
  for (const auto& e : body.entries)
    tx.exec(kUpsertRight, {e.role, e.feature, e.can_view, e.can_add, e.can_edit, e.can_delete, now});
  tx.commit();
  return matrix_ok(Value::object({{"data", Value::object({{"saved", body.entries.size()}})}}));
}

// Works on bytes, so only ASCII passes: "kho_2" is accepted, while "kế_toán" fails on the first
// byte of its accented letter.
bool valid_role_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

http::Response create_role(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::CreateRoleBody>(req);
  access::require_owner_or_admin(*app.pool, caller.sub);
  // Normalised before the check, so " Kho_2 " is stored as "kho_2" and not refused for its capital
  // or spaces.
  auto key = to_lower_unicode(trimmed(body.key));
  if (!valid_role_key(key)) throw AppError::bad_request("Mã role chỉ chứa chữ thường, số, gạch dưới");
  auto label = trimmed(body.label);
  if (label.empty()) throw AppError::bad_request("Tên role không được trống");
  // The insert itself detects a duplicate, so two simultaneous requests for one key can't both
  // succeed. 23505 is PostgreSQL's unique violation and becomes a conflict; other failures are
  // rethrown unchanged.
  try {
    app.pool->query("INSERT INTO roles(key, label, is_system, created_at) VALUES ($1, $2, FALSE, $3)",
                    {key, label, unix_now()});
  } catch (...) {
    auto chain = error_chain(std::current_exception());
    if (!chain.empty() && chain.front().sqlstate == "23505") throw AppError::conflict("Role đã tồn tại");
    throw;
  }
  return matrix_ok(Value::object({{"data", Value::object({{"is_system", false}, {"key", key}, {"label", label}})}}));
}

http::Response rename_role(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::UpdateRoleBody>(req);
  access::require_owner_or_admin(*app.pool, caller.sub);
  auto label = trimmed(body.label);
  if (label.empty()) throw AppError::bad_request("Tên role không được trống");
  auto key = std::string(req.param("key"));
  // RETURNING makes one statement do both jobs: no row back means the key is unknown, and a row
  // supplies is_system for the answer. System roles can be renamed too; only the label changes,
  // never the key that accounts and rights refer to.
  auto r = app.pool->query("UPDATE roles SET label = $1 WHERE key = $2 RETURNING is_system", {label, key});
  if (r.empty()) throw AppError::not_found("Không tìm thấy vai trò");
  return matrix_ok(
      Value::object({{"data", Value::object({{"is_system", r[0].boolean(0)}, {"key", key}, {"label", label}})}}));
}

http::Response delete_role(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  access::require_owner_or_admin(*app.pool, caller.sub);
  auto key = std::string(req.param("key"));
  // One transaction with the role locked, so the rights and the role go together. Account
  // writes that assign a role must lock its row too (FOR KEY SHARE) to be kept out between the
  // count and the delete: the role column has no foreign key that would do it.
  auto tx = app.pool->begin();
  // The checks run from here under the row lock, and each throw leaves before the commit, so a
  // refused deletion changes nothing.
  auto role = tx.exec("SELECT is_system FROM roles WHERE key = $1 FOR UPDATE", {key});
  if (role.empty()) throw AppError::not_found("Không tìm thấy vai trò");
  if (role[0].boolean(0)) throw AppError::bad_request("Không thể xoá role hệ thống");
  auto holders = tx.exec("SELECT COUNT(*) FROM local_users WHERE role = $1", {key})[0].i64(0);
  if (holders > 0)
    throw AppError::conflict("Còn " + std::to_string(holders) + " user đang gán role này, không thể xoá");
  tx.exec("DELETE FROM role_permissions WHERE role = $1", {key});
  tx.exec("DELETE FROM roles WHERE key = $1", {key});
  tx.commit();
  return matrix_ok(Value::object({{"data", Value::object({{"deleted", key}})}}));
}

}  // namespace

std::vector<Route> permission_routes() {
  return {
      {"GET", "/api/permissions", get_permission_matrix},
      {"PUT", "/api/permissions", update_permissions},
      // Any signed-in account passes these at the head: a role's key and name take a small body.
      {"POST", "/api/roles", create_role, kSmallBodyLimit},
      {"PUT", "/api/roles/:key", rename_role, kSmallBodyLimit},
      {"DELETE", "/api/roles/:key", delete_role},
  };
}

}  // namespace korvani::handlers
