#include "server/db/scratch_database.h"

#include <cctype>
#include <memory>

#include "server/db/demo_seed.h"
#include "server/db/pool.h"
#include "server/db/roles.h"
#include "server/error.h"
#include "server/ids.h"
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
  admin.execute_script("DROP DATABASE IF EXISTS " + q + " WITH (FORCE)");
  if (admin.query("SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1", {name}).empty()) return;
  admin.execute_script("DROP OWNED BY " + q);
  admin.execute_script("DROP ROLE " + q);
}

bool is_scratch_name(std::string_view name) {
  if (!name.starts_with(kScratchPrefix) || name.size() == kScratchPrefix.size()) return false;
  for (char c : name.substr(kScratchPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

ScratchDatabase::ScratchDatabase(std::uint16_t port, std::string server_password, std::string_view id)
    : port_(port), server_password_(std::move(server_password)), name_(std::string(kScratchPrefix)),
      password_(random_alphanumeric(40)) {
  for (char c : id) name_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto q = quoted_identifier(name_);
  try {
    auto admin = superuser(port_, server_password_);
    admin->execute_script("CREATE ROLE " + q +
                          " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT "
                          "CONNECTION LIMIT 8 PASSWORD '" + scram_verifier(password_) + "'");
    try {
      admin->execute_script("CREATE DATABASE " + q + " OWNER " + q + " TEMPLATE template0 ENCODING 'UTF8'");
      admin->execute_script("REVOKE ALL ON DATABASE " + q + " FROM PUBLIC");
    } catch (...) {
      try {
        drop_pair(*admin, name_);
      } catch (...) {
      }
      throw;
    }
    admin->close();
  } catch (...) {
    dropped_ = true;
    throw Error::with_current_cause("Không tạo được CSDL tạm để đọc bản sao lưu");
  }
}

ScratchDatabase::~ScratchDatabase() { drop(); }

std::string ScratchDatabase::url() const { return connection_url(name_, password_, port_, name_); }

bool ScratchDatabase::drop() noexcept {
  if (dropped_) return true;
  try {
    auto admin = superuser(port_, server_password_);
    drop_pair(*admin, name_);
    admin->close();
    dropped_ = true;
  } catch (...) {
    log::warn(kScratchLog, "Khôi phục: không xoá được CSDL tạm " + name_ + " (lần khởi động sau sẽ xoá): " +
                               error_chain_text(std::current_exception()));
  }
  return dropped_;
}

void drop_leftover_scratch_databases(Pool& owner, std::uint16_t port, std::string_view server_password) {
  std::vector<std::string> names;
  try {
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
