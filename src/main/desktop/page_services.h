// The shell's services the page may use besides the desktop commands: message box, open and
// save dialogs, files in the application's data folder, exit and restart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands.h"

typedef struct _GtkWindow GtkWindow;

namespace korvani::desktop {

// The answer when `command` is one of these services, else nothing.
std::optional<CommandAnswer> answer_page_service(std::string_view command, std::string_view args_json,
                                                 GtkWindow* parent);

}  // namespace korvani::desktop
