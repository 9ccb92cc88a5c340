/*
 * Finds databases and roles under the scratch prefix through the caller's pool, and drops them
 * over a single superuser connection opened only when something was found. A failed search ends
 * the work, while a failed drop costs just that name. Both end as warnings in the log.
 */
#include "server/db/scratch_database.h"

#include <cctype>
#include <memory>

#include "server/db/demo_seed.h"
#include "server/db/pool.h"
#include "server/db/roles.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/text.h"

namespace korvani::db {
namespace {

constexpr std::string_view kScratchLog = "korvani_desktop::server::handlers::admin_tools";

// One connection as the superuser to the maintenance database, for statements about databases
// and roles only: none of them runs inside a throw-away database.
std::shared_ptr<Pool> superuser(std::uint16_t port, std::string_view server_password) {
  return Pool::open({.url = connection_url(kSuperuser, server_password, port, "postgres"),
                     .max_connections = 1,
                     .min_connections = 1});
}

// Both of one name; the role may own nothing outside its database, which goes first.
void drop_pair(Pool& admin, const std::string& name) {
  const auto q = quoted_identifier(name);
  // FORCE ends sessions still connected to the database, which would otherwise make the drop fail.
  admin.execute_script("DROP DATABASE IF EXISTS " + q + " WITH (FORCE)");
  if (admin.query("SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1", {name}).empty()) return;
  // DROP ROLE refuses a role that still owns objects or holds privileges, so these go first.
  admin.execute_script("DROP OWNED BY " + q);
  admin.execute_script("DROP ROLE " + q);
}

// Stricter than the LIKE pattern of the search: "korvani_restore_a1" passes, "korvani_restore_"
// and "korvani_restore_a-b" do not.
bool is_scratch_name(std::string_view name) {
  if (!name.starts_with(kScratchPrefix) || name.size() == kScratchPrefix.size()) return false;
  for (char c : name.substr(kScratchPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

void drop_leftover_scratch_databases(Pool& owner, std::uint16_t port, std::string_view server_password) {
  std::vector<std::string> names;
  try {
    // UNION gives a database and role of one name as one row, and still finds a role whose
    // database is gone. The backslashes keep "_" from matching any character.
    for (auto row : owner.query("SELECT datname::text FROM pg_catalog.pg_database WHERE datname LIKE 'korvani\\_restore\\_%' "
                                "UNION SELECT rolname::text FROM pg_catalog.pg_roles WHERE rolname LIKE 'korvani\\_restore\\_%'"))
      if (is_scratch_name(row.view(0))) names.push_back(row.str(0));
  } catch (...) {
    log::warn(kScratchLog, "Không tìm được CSDL tạm còn sót: " + error_chain_text(std::current_exception()));
    return;
  }
  if (names.empty()) return;
  try {
    auto admin = superuser(port, server_password);
    for (const auto& name : names) {
      log::warn(kScratchLog, "Xoá CSDL tạm của lần khôi phục bị ngắt: " + name);
      try {
        drop_pair(*admin, name);
      } catch (...) {
        log::warn(kScratchLog, "Không xoá được CSDL tạm " + name + ": " + error_chain_text(std::current_exception()));
      }
    }
    admin->close();
  } catch (...) {
    log::warn(kScratchLog, "Không xoá được CSDL tạm còn sót: " + error_chain_text(std::current_exception()));
  }
}

}  // namespace korvani::db
