// The throw-away database a restore loads a backup's SQL into: made for that one restore, under
// a role of its own that owns nothing else, holds no membership and may create no database, so
// whatever the file's SQL does stays inside it. The superuser only makes and drops the two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvani::db {

class Pool;

// Every such database and its role are named with this prefix, so that a start finds what a
// cut-short restore left.
inline constexpr std::string_view kScratchPrefix = "korvani_restore_";

class ScratchDatabase {
 public:
  // Makes the role (a fresh random password, sent only as its verifier) and the database it
  // owns, which no other role may connect to. Throws korvani::Error.
  ScratchDatabase(std::uint16_t port, std::string server_password, std::string_view id);
  // Drops both, as drop() does.
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // The name of both the role and the database.
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  std::uint16_t port() const { return port_; }
  // A connection to the database as its role.
  std::string url() const;
  // Drops the database (ending its sessions) and the role; a failure is logged, and the next
  // start drops what is left. Gives whether both are gone.
  bool drop() noexcept;

 private:
  std::uint16_t port_;
  std::string server_password_;
  std::string name_;
  std::string password_;
  bool dropped_ = false;
};

// Drops every throw-away database and role that a restore cut short left behind, with a log
// line each. `owner` looks for them first, so a start without any opens no superuser connection.
void drop_leftover_scratch_databases(Pool& owner, std::uint16_t port, std::string_view server_password);

}  // namespace korvani::db
