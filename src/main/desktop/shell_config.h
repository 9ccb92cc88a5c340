// The window shell's configuration: built into the program, put together once at the start
// (on a thread of its own with a deep stack) before any service or window exists.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server/static_assets.h"

namespace korvani::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Korvani";
  int width = 1280, height = 800;
  int min_width = 1024, min_height = 600;
  std::string start_page;  // a path among the assets
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string package_name = "korvani-desktop";
  std::string identifier;
  WindowConfig window;
  // The files the shell serves to the page, by path.
  std::map<std::string, EmbeddedFile, std::less<>> assets;
  std::string update_endpoint;
  std::string update_public_key;
};

// Throws std::runtime_error with the reason when the configuration cannot be put together.
ShellConfig build_shell_config();

}  // namespace korvani::desktop
