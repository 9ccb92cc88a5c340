// The throw-away databases and roles that restores of earlier versions made inside the shop's
// own server (a restore now loads into a server of its own): what one cut short left there is
// dropped at the next start.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvani::db {

class Pool;

// Every such database and its role were named with this prefix.
inline constexpr std::string_view kScratchPrefix = "korvani_restore_";

// Drops every throw-away database and role that a restore cut short left behind, with a log
// line each. `owner` looks for them first, so a start without any opens no superuser connection.
void drop_leftover_scratch_databases(Pool& owner, std::uint16_t port, std::string_view server_password);

}  // namespace korvani::db
