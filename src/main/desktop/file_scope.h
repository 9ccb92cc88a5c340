// The page's file access: paths inside the application's own data folder only, plus the one
// save destination the user picked in a dialog, writable once.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvani::desktop {

// `relative` resolved under `root`, or the refusal's text: absolute paths, "..", NUL and any
// symbolic link on the way are refused.
std::optional<std::filesystem::path> resolve_in_scope(const std::filesystem::path& root, std::string_view relative,
                                                      std::string& error);

// Destinations the user chose in a save dialog; each may be written once.
class SaveGrants {
 public:
  void grant(const std::filesystem::path& path);
  bool take(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> granted_;
};

}  // namespace korvani::desktop
