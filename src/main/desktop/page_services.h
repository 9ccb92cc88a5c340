// The shell's services the page may use besides the desktop commands: message box, open and
// save dialogs, files in the application's data folder, exit and restart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands.h"

typedef struct _GtkWindow GtkWindow;

namespace korvani::desktop {

// Set in the environment of a copy started by the page's restart.
inline constexpr std::string_view kRestartedVariable = "KORVANI_RESTARTED";

// The answer when `command` is one of these services, else nothing.
std::optional<CommandAnswer> answer_page_service(std::string_view command, std::string_view args_json,
                                                 GtkWindow* parent);

// True for the services that wait on the network (they run off the main thread).
bool page_service_blocks(std::string_view command);

struct ShellConfig;
// The updater's endpoint and key come from the shell configuration, which outlives every page.
void set_update_config(const ShellConfig& config);

// Where the services send events to the page (name, JSON payload); callable from any thread.
void set_page_event_sink(std::function<void(std::string name, std::string payload_json)> sink);

}  // namespace korvani::desktop
