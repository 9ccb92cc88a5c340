// Leveled log lines whose target is the module that writes them, filtered by KORVANI_LOG.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvani::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Targets of the program's modules.
inline constexpr std::string_view kApp = "korvani_desktop";
inline constexpr std::string_view kServer = "korvani_desktop::server";
inline constexpr std::string_view kDb = "korvani_desktop::server::db";
inline constexpr std::string_view kErrors = "korvani_desktop::server::error";
inline constexpr std::string_view kRouter = "korvani_desktop::server::router";
inline constexpr std::string_view kAuthService = "korvani_desktop::server::auth_service";
inline constexpr std::string_view kHttpTrace = "korvani_desktop::server::http";

// Reads the filter from KORVANI_LOG: comma-separated "level" or "target=level" directives,
// the longest matching target prefix deciding. Without it: info for the program, debug for the
// HTTP trace, nothing of other targets; a value that is not valid UTF-8, or one directive that
// does not parse, gives the same.
// Safe to call again (tests do).
void init_from_env();
void set_filter(std::string_view directives);
// Where lines go: standard error (the default, korvani-server) or standard output (the window).
enum class Output { standard_error, standard_output };
void set_output(Output output);
// Colour codes, whatever the destination (a terminal, a pipe, a file), unless NO_COLOR is set
// to a non-empty value; read when the destination is opened.
bool colours_wanted(const char* no_color);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view text);

inline void trace(std::string_view target, std::string_view text) { write(target, Level::trace, text); }
inline void debug(std::string_view target, std::string_view text) { write(target, Level::debug, text); }
inline void info(std::string_view target, std::string_view text) { write(target, Level::info, text); }
inline void warn(std::string_view target, std::string_view text) { write(target, Level::warn, text); }
inline void error(std::string_view target, std::string_view text) { write(target, Level::error, text); }

// Every line that passes the filter is also handed to the observer (tests read the log this way).
// Replacing it waits until calls of the previous observer on other threads have returned.
using Observer = std::function<void(std::string_view target, Level level, std::string_view text)>;
void set_observer(Observer observer);

std::string_view level_name(Level level);

}  // namespace korvani::log
