// The page's file access: paths inside the application's own data folder only, plus the one
// save destination the user picked in a dialog, writable once.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::desktop {

// `relative` resolved under `root`, or the refusal's text: an absolute path is taken only when it
// starts with `root`; "..", NUL and any symbolic link on the way are refused. `root` itself (an
// empty path, "." or `root` written out) only when `allow_root`, as for listing the folder.
std::optional<std::filesystem::path> resolve_in_scope(const std::filesystem::path& root, std::string_view relative,
                                                      std::string& error, bool allow_root = false);

// The page's path segments joined as paths join (an absolute segment starts afresh), without
// "." parts; refused, with the text why, unless `resolve_in_scope` takes the result (with
// `allow_root`). A relative result stays relative: it counts from `root`.
std::optional<std::filesystem::path> join_in_scope(const std::filesystem::path& root,
                                                   const std::vector<std::string>& segments, std::string& error);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;  // told as such, never followed
};
// The entries of `dir` sorted by name; throws std::runtime_error when it cannot be listed.
std::vector<DirEntry> list_directory(const std::filesystem::path& dir);

// The text's lines without their ends ("\n" or "\r\n"); a final line end adds no empty line.
std::vector<std::string> split_lines(std::string_view text);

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
