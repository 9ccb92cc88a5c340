/*
 * Turns values into JSON answers with status 200, writing an absent optional as an explicit null
 * so that its member stays in the object. The list handler authenticates, checks the view right,
 * and then runs the given query and maps each row.
 */
#include "server/commissions/answers.h"

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/json/json.h"

namespace korvani::commissions {

http::Response answer(const json::Value& v) { return http::Response::json(200, json::write(v)); }
json::Value opt_int(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value opt_number(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

http::Response feature_list(const http::Request& req, const AppState& app, std::string_view feature,
                            std::string_view sql, const db::Params& params,
                            const std::function<json::Value(const db::Row&)>& row) {
  auto caller = access::authenticate_request(req, app);
  access::require_feature_right(*app.pool, caller.sub, feature, false);
  // Starts as an empty array, so a query without rows answers with an empty "data" list.
  json::Value rows = json::Value::array();
  for (auto r : app.pool->query(sql, params)) rows.push_back(row(r));
  return answer(json::Value::object({{"data", std::move(rows)}}));
}

}  // namespace korvani::commissions
