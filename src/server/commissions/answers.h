// What the setup screens' handlers share: the answer of a JSON value, nullable members, and the
// unpaged list behind a view right.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/http.h"
#include "server/json/value.h"

namespace korvani::commissions {

http::Response answer(const json::Value& v);
json::Value opt_int(const std::optional<std::int64_t>& v);
json::Value opt_text(const std::optional<std::string>& v);
json::Value opt_number(const std::optional<double>& v);

// {"data": [row, ...]} of every row of `sql`, for a signed-in caller with the view right of `feature`.
http::Response feature_list(const http::Request& req, const AppState& app, std::string_view feature,
                            std::string_view sql, const db::Params& params,
                            const std::function<json::Value(const db::Row&)>& row);

}  // namespace korvani::commissions
