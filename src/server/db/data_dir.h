// The data directory: where every file of the program lives, and the server password kept there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::db {

// KORVANI_DATA_DIR when set and not blank, else ~/.korvani; created on every call.
// Throws korvani::Error("Cannot determine home directory") or the I/O error.
std::filesystem::path data_dir();
std::filesystem::path pg_password_path();
std::filesystem::path pg_password_backup_path();

// The database server's password: read from pg_password (repairing pg_password.bak), or
// made once for a new data directory. A blank pg_password counts as missing.
std::string ensure_pg_password();

// The home directory: HOME when set, else the user database's entry.
std::optional<std::filesystem::path> home_dir();


// The program `name` under an installation root: root/bin/name, else the highest-versioned
// root/<major.minor.patch>/bin/name (ties: the newest file).
std::optional<std::filesystem::path> find_pg_tool(const std::filesystem::path& root, std::string_view name);
// Where the database server's programs are found.
std::filesystem::path pg_install_root();
// The path of a PostgreSQL client program (pg_dump, psql); throws AppError internal.
std::filesystem::path pg_tool_path(std::string_view name);

}  // namespace korvani::db
