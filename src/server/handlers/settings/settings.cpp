/*
 * Reads and saves company data, business switches and system settings as pairs of key and text.
 * Both reads go through stored_settings and differ in their key list and in the permission asked
 * for. Both saves write their keys in one transaction and call the settings backup after the
 * commit, skipping it when nothing was stored.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/error.h"
#include "server/handlers/settings/routes.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/stock/cost_mode.h"
#include "server/stock/scope_switch.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;

// {"data": {key: stored text, or "" without a row}} for every listed key, keys in byte order.
template <std::size_t N>
http::Response stored_settings(db::Pool& pool, const std::array<std::string_view, N>& keys) {
  Value::Object members;
  members.reserve(N);
  // Each key starts with the empty text, so the answer has the same members whether or not a row
  // exists.
  for (auto key : keys) members.emplace_back(std::string(key), Value(""));
  Value data = Value::object(std::move(members));
  // The query returns listed keys only, so a row replaces an entry made above and cannot add a new
  // one.
  for (auto row : pool.query("SELECT key, value FROM app_config WHERE key = ANY($1)",
                             {std::vector<std::string>(keys.begin(), keys.end())}))
    data.set(row.str(0), row.str(1));
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

http::Response message(std::string_view text) {
  return http::Response::json(200, json::write(Value::object({{"message", text}})));
}

http::Response get_settings(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  return stored_settings(*app.pool, db::company_and_general_setting_keys());
}

http::Response save_settings(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<api::UpdateSettingsRequest>(req);
  // Stored as sent: not trimmed, not checked, the empty text included.
  const std::pair<std::string_view, const std::optional<std::string>*> given[] = {
      {"company_name", &body.company_name},       {"company_address", &body.company_address},
      {"company_phone", &body.company_phone},     {"company_email", &body.company_email},
      {"company_tax_id", &body.company_tax_id},   {"allow_negative_stock", &body.allow_negative_stock}};
  // Presence counts, not content: {"company_phone": ""} is a change that blanks the phone, while
  // {} is answered without opening a transaction.
  bool any = false;
  for (const auto& [key, value] : given) any = any || value->has_value();
  if (!any) return message("Không có thay đổi nào để lưu");
  auto& pool = *app.pool;
  const auto now = unix_now();
  auto tx = pool.begin();
  for (const auto& [key, value] : given)
    if (*value) db::store_setting(tx, key, **value, now);
  tx.commit();
  // The backup works through the pool, outside the transaction, so it has to follow the commit to
  // find the new values.
  db::write_settings_backup(pool);
  return message("Đã lưu cài đặt");
}

http::Response get_system_config(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  if (!access::has_feature_permission(*app.pool, caller.sub, "admin.system_config"))
    throw AppError::forbidden("Chỉ người có quyền Cấu hình hệ thống mới xem được cấu hình hệ thống");
  return stored_settings(*app.pool, db::kSystemSettingKeys);
}

// Limits a save to the known system keys. The caller skips other members silently, so a body of
// unknown keys alone succeeds with "updated": 0.
bool is_system_key(std::string_view key) {
  for (auto k : db::kSystemSettingKeys)
    if (k == key) return true;
  return false;
}

// A boolean, a number as its JSON text (30, 1.5, 30.0) or a string unchanged; none for the rest.
std::optional<std::string> setting_text(const Value& v) {
  // Taken directly because json::write would put quotation marks around the text and they would be
  // stored with it.
  if (v.is_string()) return v.as_string();
  if (v.is_bool() || v.is_number()) return json::write(v);
  return std::nullopt;
}

http::Response update_system_config(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  // The object's members come sorted by key, a repeated key holding the value sent last.
  auto body = json::read_body_value(req);
  if (!body.is_object()) throw AppError::bad_request("Dữ liệu gửi lên phải là một đối tượng");
  auto& pool = *app.pool;
  const auto now = unix_now();
  std::int64_t updated = 0;
  // One transaction for the whole save: a failure keeps every key, and the stock, as they were.
  auto tx = pool.begin();
  for (const auto& [key, value] : body.as_object()) {
    if (!is_system_key(key)) continue;
    auto text = setting_text(value);
    // A null, an array or an object is passed over: the stored value stays and the count does not
    // rise.
    if (!text) continue;
    // Both cost settings are stored as the word for their parsed value, not as sent. A new scope
    // also runs switch_cost_scope on this transaction before its setting is stored, so stock and
    // setting commit together or not at all.
    if (key == "cost_scope") {
      *text = stock::cost_scope_word(stock::parse_cost_scope(*text));
      stock::switch_cost_scope(tx, *text, now);
    } else if (key == "cost_method") {
      *text = stock::cost_method_word(stock::parse_cost_method(*text));
    }
    db::store_setting(tx, key, *text, now);
    ++updated;
  }
  tx.commit();
  if (updated > 0) db::write_settings_backup(pool);
  return http::Response::json(
      200, json::write(Value::object({{"data", Value::object({{"updated", updated}})}})));
}

}  // namespace

std::vector<Route> settings_routes() {
  return {
      {"GET", "/api/settings", get_settings},
      {"PUT", "/api/settings", save_settings},
      {"GET", "/api/settings/system", get_system_config},
      {"PUT", "/api/settings/system", update_system_config},
  };
}

}  // namespace korvani::handlers
