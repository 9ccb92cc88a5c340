#include "desktop/file_scope.h"

#include <system_error>

namespace korvani::desktop {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_in_scope(const fs::path& root, std::string_view relative, std::string& error) {
  if (relative.find('\0') != std::string_view::npos) {
    error = "Đường dẫn chứa ký tự NUL";
    return std::nullopt;
  }
  fs::path rel(relative);
  if (relative.empty() || rel.is_absolute()) {
    error = "Chỉ được dùng đường dẫn tương đối trong thư mục dữ liệu của ứng dụng";
    return std::nullopt;
  }
  fs::path out = root;
  for (const auto& part : rel) {
    if (part == "..") {
      error = "Đường dẫn không được chứa \"..\"";
      return std::nullopt;
    }
    if (part.empty() || part == ".") continue;
    out /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(out, ec))) {
      error = "Đường dẫn đi qua một liên kết: " + out.string();
      return std::nullopt;
    }
  }
  if (out == root) {
    error = "Đường dẫn phải chỉ tới một tệp";
    return std::nullopt;
  }
  return out;
}

void SaveGrants::grant(const fs::path& path) {
  std::lock_guard lock(mutex_);
  granted_.insert(path.lexically_normal());
}

bool SaveGrants::take(const fs::path& path) {
  std::lock_guard lock(mutex_);
  return granted_.erase(path.lexically_normal()) > 0;
}

}  // namespace korvani::desktop
