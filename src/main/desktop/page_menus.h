// The page's menus (the window's menu bar, context menus) and its one tray icon.
#pragma once

#include <optional>
#include <string_view>
#include <nlohmann/json.hpp>

#include "desktop/commands.h"

typedef struct _GtkWindow GtkWindow;

namespace korvani::desktop {

// Event to the page when the user chooses a menu item (payload: menu, id, checked for a check
// item, tray when chosen from the tray's menu), and when the tray icon is clicked (tray, type).
inline constexpr std::string_view kMenuEvent = "korvani://menu";
inline constexpr std::string_view kTrayEvent = "korvani://tray";

// The answer when `command` is a menu or tray command ("plugin:menu|…", "plugin:tray|…").
std::optional<CommandAnswer> answer_menu_service(std::string_view command, const nlohmann::json& args,
                                                 GtkWindow* window);

// Closes the menu or the tray icon with this handle; false when it is neither.
bool close_menu_resource(long long rid);

}  // namespace korvani::desktop
