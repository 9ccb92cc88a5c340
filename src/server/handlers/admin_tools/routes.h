// The administrators' tools: the export download, the manual backup and the backup
// configuration with its extra folder, the backup list and the restores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/router.h"

namespace korvani::handlers {

std::vector<Route> admin_tool_routes();
std::vector<Route> restore_routes();

// Every backup, export, restore and backup-configuration route asks this first; gives the
// caller's user id.
std::string require_backup_permission(const http::Request& req, const AppState& app);

// Whether the JSON body's text member `key` holds a NUL, which the body reader refuses before
// the route can answer with its own text.
bool body_text_holds_nul(const http::Request& req, std::string_view key);

}  // namespace korvani::handlers
