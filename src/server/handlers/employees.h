// Employee accounts: the list (full, or limited for callers without the right), the detail,
// creation with NV codes, the edit, the password reset, and deletion that only deactivates an
// account which other records still name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace korvani::db {
class Executor;
}

namespace korvani::handlers {

std::vector<Route> employee_routes();

// The rules the employee routes share.
// The user's stored role; "" when there is no such user.
std::string employee_role(db::Executor& db, std::string_view user_id);
// Forbidden for one's own account, the owner's, or an admin's unless the caller is the owner.
void check_target_account(std::string_view caller_id, std::string_view caller_role, std::string_view target_id,
                          std::string_view target_role, std::string_view verb);
// Eight characters of 2-9 and a-z without i, l, o; at least one digit and one letter.
std::string generate_temp_password();

http::Response delete_employee(const http::Request& req, const AppState& app);

}  // namespace korvani::handlers
