/*
 * Answers the page's named commands. The handler parses the JSON arguments, runs the branch whose
 * name matches and returns a success flag with JSON text: the result, or the error message as a
 * JSON string. The steps that can fail return an optional string, empty when all went well, which
 * the handler passes on as the refusal. The update flag stored through the context is the kind the
 * close hook reads when the window is asked to close.
 */
#include "desktop/commands.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "server/boot_progress.h"
#include "server/db/data_dir.h"
#include "server/db/embedded_server.h"

extern char** environ;

namespace korvani::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

// Built at the first call, even when threads race for it; every caller gets the same object.
UpdateFlags& update_flags() {
  static UpdateFlags flags;
  return flags;
}

namespace {

CommandAnswer ok(const json& value) { return {true, value.dump()}; }
CommandAnswer ok_null() { return {true, "null"}; }
CommandAnswer fail(const std::string& text) { return {false, json(text).dump()}; }

std::string bad_argument(std::string_view command, std::string_view arg, std::string_view why) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " +
         std::string(why);
}

// The argument `name` of the JSON type `is_type` accepts, or the bridge's refusal.
template <typename T, typename Check>
std::optional<std::string> typed_arg(const json& args, std::string_view command, const char* name,
                                     Check is_type, const char* type_name, T& out) {
  // A key present with null passes this lookup but fails the type check. `out` is written only
  // after both checks, so a refusal leaves the caller's default in place and get<T> never meets a
  // wrong type.
  auto it = args.find(name);
  if (it == args.end()) return bad_argument(command, name, std::string("missing required key ") + name);
  if (!((*it).*is_type)()) return bad_argument(command, name, std::string("expected a ") + type_name);
  out = it->template get<T>();
  return std::nullopt;
}

// `status` means something only when `started` is true, `start_error` only when it is false.
struct Launch {
  bool started = false;
  int status = 0;
  std::string start_error;
};

// Starts the program found on PATH with every standard stream on the null device and waits.
Launch run_launcher(const std::vector<std::string>& argv) {
  Launch result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The pointers borrow argv's strings, which outlive the spawn; the closing null marks the end of
  // the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted. A program not on PATH
  // gives 2, "No such file or directory".
  if (rc != 0) {
    result.start_error = argv[0] + ": " + std::strerror(rc) + " (os error " + std::to_string(rc) + ")";
    return result;
  }
  result.started = true;
  int wstatus = 0;
  // A signal can interrupt the wait. Going on then would leave wstatus at 0, which reads as a
  // successful exit.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // As shells count it: exit code 3 stays 3, death by signal 9 becomes 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// Serves the error text only; the launch itself passes argv without a shell.
std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += '"' + a + '"';
  }
  return line;
}

// The data directory in use, without creating it.
std::optional<fs::path> data_dir_in_use() {
  // A variable that is empty or only blanks counts as unset.
  if (const char* dir = std::getenv("KORVANI_DATA_DIR")) {
    std::string_view v(dir);
    if (v.find_first_not_of(" \t\r\n") != std::string_view::npos) return fs::path(dir);
  }
  auto home = db::home_dir();
  if (!home) return std::nullopt;
  return *home / ".korvani";
}

// True when a server process of this cluster is alive (its postmaster.pid names a live one).
bool cluster_server_running(const fs::path& cluster) {
  // A missing or empty file, or a first line that yields no pid, counts as not running.
  std::ifstream in(cluster / "postmaster.pid");
  std::string first;
  if (!in || !std::getline(in, first)) return false;
  auto pid = db::parse_pid(first);
  return pid && db::is_cluster_server(static_cast<pid_t>(*pid), cluster);
}

}  // namespace

// Ignores case, so "5.15.0-Microsoft" and "5.15.0-wsl2" both match; an empty release does not.
bool is_wsl_kernel(std::string_view release) {
  std::string lower(release);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("microsoft") != std::string::npos || lower.find("wsl") != std::string::npos;
}

std::string current_kernel_release() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.release;
}

// Tries the launchers in order and returns nothing at the first that exits with 0. Only one that
// cannot start passes the turn to the next; one that ran and failed ends the search with its
// status. When none starts, the last one's error is returned.
std::optional<std::string> open_browser(const std::string& url, bool under_wsl) {
  std::vector<std::vector<std::string>> launchers;
  if (under_wsl) {
    std::string target = url;
    // An absolute path is made relative to the current directory for wslview: /home/a/x.html seen
    // from /home/a becomes x.html. If that directory cannot be read, the path stays as given.
    if (!url.empty() && url.front() == '/') {
      std::error_code ec;
      auto rel = fs::path(url).lexically_relative(fs::current_path(ec));
      if (!ec && !rel.empty()) target = rel.string();
    }
    launchers.push_back({"wslview", target});
  }
  launchers.push_back({"xdg-open", url});
  launchers.push_back({"gio", "open", url});
  launchers.push_back({"gnome-open", url});
  launchers.push_back({"kde-open", url});
  std::string last_error;
  for (const auto& argv : launchers) {
    Launch launch = run_launcher(argv);
    if (!launch.started) {
      last_error = launch.start_error;
      continue;
    }
    if (launch.status == 0) return std::nullopt;
    return "Launcher " + command_line(argv) + " failed with exit status: " + std::to_string(launch.status);
  }
  return last_error;
}

std::optional<std::string> reset_local_db() {
  auto dir = data_dir_in_use();
  if (!dir) return std::string("Cannot find home dir");
  const fs::path cluster = *dir / "pgdata";
  std::error_code ec;
  // False has two meanings here: with `ec` clear there is no cluster to set aside, with `ec` set
  // the look itself failed and the reset stops.
  if (fs::exists(cluster, ec)) {
    // Deleting would lose every record for good: the cluster is set aside under a new name
    // and the next start builds a fresh one, as with the other set-aside folders.
    if (cluster_server_running(cluster))
      return std::string("Máy chủ cơ sở dữ liệu của dữ liệu này đang chạy: hãy tắt Korvani rồi thử lại");
    // Takes the first free number: with .1 and .2 present the cluster becomes pgdata.reset.bak.3.
    // The symlink test catches a dangling link, which exists() reports as absent.
    for (unsigned n = 1;; ++n) {
      fs::path dest = *dir / ("pgdata.reset.bak." + std::to_string(n));
      if (fs::exists(dest, ec) || fs::is_symlink(dest, ec)) continue;
      fs::rename(cluster, dest, ec);
      if (ec) return ec.message();
      break;
    }
  } else if (ec) {
    return ec.message();
  }
  fs::remove(*dir / "pg_port", ec);  // a missing or stuck port file changes nothing
  return std::nullopt;
}

// These two wait, one for a launcher to exit, the other for the file system.
bool command_blocks(std::string_view command) {
  return command == "open_browser" || command == "reset_local_db";
}

CommandAnswer desktop_invoke_handler(std::string_view command, std::string_view args_json,
                                     const CommandContext& context) {
  json args = json::object();
  if (!args_json.empty()) {
    // With exceptions off, malformed text comes back as a discarded value. Empty text skips this
    // and counts as an object without keys.
    args = json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object())
      return fail("invalid args for command `" + std::string(command) + "`: expected a JSON object");
  }
  if (command == "get_app_version") return ok(std::string(kAppVersion));
  if (command == "get_platform_id") return ok(std::string(kPlatformId));
  if (command == "get_boot_progress") {
    // Already JSON text; ok() would wrap it in quotes as a string.
    return {true, boot_progress_json()};
  }
  if (command == "set_update_pending") {
    bool pending = false;
    if (auto err = typed_arg(args, command, "pending", &json::is_boolean, "boolean", pending)) return fail(*err);
    context.flags->pending.store(pending);
    return ok_null();
  }
  if (command == "open_browser") {
    std::string url;
    if (auto err = typed_arg(args, command, "url", &json::is_string, "string", url)) return fail(*err);
    std::string release = context.kernel_release ? context.kernel_release() : current_kernel_release();
    if (auto err = open_browser(url, is_wsl_kernel(release))) return fail(*err);
    return ok_null();
  }
  if (command == "reset_local_db") {
    if (auto err = reset_local_db()) return fail(*err);
    return ok_null();
  }
  if (command == "print_page") {
    if (!context.print_page) return fail("print_page must be called from the web view of a window");
    if (auto err = context.print_page()) return fail(*err);
    return ok_null();
  }
  return fail("command " + std::string(command) + " not found");
}

}  // namespace korvani::desktop
