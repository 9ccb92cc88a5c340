// The request layer that guards the API by feature rights.
#pragma once

#include <optional>
#include <string_view>

#include "server/access/catalogue.h"
#include "server/router.h"

namespace korvani::access {

std::optional<std::string_view> feature_for_request(std::string_view method, std::string_view path);
FeatureRight right_for_request(std::string_view method, std::string_view path, std::string_view feature);
bool path_allowed_during_password_change(std::string_view path);
http::Response must_change_password_response();

// The layer's refusal of a request (an answer, or AppError thrown), nothing when it may pass;
// also the head guard of the bodies larger than the default limit.
std::optional<http::Response> permission_refusal(http::Request& req, const AppState& app);
http::Response permission_middleware(http::Request& req, const AppState& app, const Next& next);

}  // namespace korvani::access
