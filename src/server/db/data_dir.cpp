/*
 * Settles where the program keeps its files, keeps the database password there in a main file and
 * a backup, and finds PostgreSQL's programs on disk. Each path goes through data_dir, which
 * creates the folder when it is missing, so asking for a path can write to disk or throw. For the
 * password the main file wins; the backup is read when the main file is missing or blank, and is
 * brought in line afterwards.
 */
#include "server/db/data_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include "server/error.h"
#include "server/files.h"
#include "server/ids.h"
#include "server/text.h"

namespace fs = std::filesystem;

namespace korvani::db {
namespace {

constexpr std::size_t kPasswordLength = 32;

bool is_blank(std::string_view s) { return trimmed(s).empty(); }

}  // namespace

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path data_dir() {
  fs::path dir;
  const char* env = std::getenv("KORVANI_DATA_DIR");
  if (env && is_valid_utf8(env) && !is_blank(env)) {
    dir = fs::path(env);  // used as given, not trimmed
  } else {
    auto home = home_dir();
    if (!home) throw Error("Cannot determine home directory");
    dir = *home / ".korvani";
  }
  std::error_code ec;
  // The mode is set only on a folder made here; one that already exists keeps its own.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "create " + dir.string());
    // The folder holds the database password and the business data: ours alone.
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

fs::path pg_password_path() { return data_dir() / "pg_password"; }
fs::path pg_password_backup_path() { return data_dir() / "pg_password.bak"; }

std::string ensure_pg_password() {
  auto path = pg_password_path();
  std::error_code ec;
  std::string password;
  // symlink_status does not follow links, so a dangling link counts as present and ends in the
  // read error below instead of a new password.
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto text = read_text_file(path);
    if (!text) throw Error::with_cause("Failed to read pg_password file", std::strerror(errno));
    password = trimmed(*text);
  }
  std::optional<fs::path> backup;
  try {
    backup = pg_password_backup_path();
  } catch (...) {
  }

  if (password.empty()) {
    // A blank file is no usable password: take a good copy back before making a new one,
    // and never write a blank over it.
    if (backup) {
      if (auto saved = read_text_file(*backup); saved && !is_blank(*saved)) password = trimmed(*saved);
    }
    // A password taken back from the backup already matches it, so that case returns early; a
    // fresh one goes on to be copied there.
    bool fresh = password.empty();
    if (fresh) password = random_alphanumeric(kPasswordLength);
    try {
      write_private_file(path, password);
    } catch (...) {
      throw Error::with_current_cause("Failed to write pg_password file");
    }
    if (!fresh) return password;
  }

  if (backup) {
    auto saved = read_text_file(*backup);
    if (!saved || trimmed(*saved) != password) {
      try {
        write_private_file(*backup, password);
      } catch (...) {
        // The main file is the one that counts; the copy is best effort.
      }
    }
  }
  ::chmod(path.c_str(), 0600);
  return password;
}

// Without root/bin/name, takes the subfolder with the largest key, compared field by field as
// numbers: "16" beats "9.6", which text order would put first. Names that are no version rank
// below those that are.
std::optional<fs::path> find_pg_tool(const fs::path& root, std::string_view name) {
  std::error_code ec;
  auto direct = root / "bin" / std::string(name);
  if (fs::exists(direct, ec)) return direct;

  using Key = std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t, fs::file_time_type>;
  std::optional<std::pair<Key, fs::path>> best;
  auto it = fs::directory_iterator(root, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto candidate = it->path() / "bin" / std::string(name);
    std::error_code e2;
    if (!fs::exists(candidate, e2)) continue;
    // The whole part must be digits that fit 64 bits, so "16beta" is no version.
    auto parse = [](std::string_view part, std::uint64_t& out) {
      auto [p, err] = std::from_chars(part.data(), part.data() + part.size(), out);
      return err == std::errc() && p == part.data() + part.size() && !part.empty();
    };
    std::string file = it->path().filename().string();
    std::vector<std::string_view> parts;
    std::string_view rest = file;
    while (true) {
      auto dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool versioned = is_valid_utf8(file) && parse(parts[0], major);
    if (versioned) {
      if (parts.size() > 1 && !parse(parts[1], minor)) minor = 0;
      // A minor or patch that does not parse counts as 0, so "16.x" ranks as 16.0.0.
      if (parts.size() > 2 && !parse(parts[2], patch)) patch = 0;
    } else {
      major = 0;
    }
    auto mtime = fs::last_write_time(candidate, e2);
    // An unreadable time becomes the oldest, so the file loses a tie between equal versions.
    if (e2) mtime = fs::file_time_type::min();
    Key key{versioned, major, minor, patch, mtime};
    if (!best || best->first < key) best = {key, candidate};
  }
  if (!best) return std::nullopt;
  return best->second;
}

fs::path pg_install_root() {
  // The server programs of the system's PostgreSQL packages, one folder per major version.
  return "/usr/lib/postgresql";
}

fs::path pg_tool_path(std::string_view name) {
  if (auto found = find_pg_tool(pg_install_root(), name)) return *found;
  throw AppError::internal(Error(std::string(name) + " not found"));
}

}  // namespace korvani::db
