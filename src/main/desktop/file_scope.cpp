/*
 * Confines requested paths to one root folder, lists folders, splits text into lines and keeps
 * single-use path permissions. Joined segments are reduced to a plain path and then put through
 * the same check as a single path string. Path refusals come back as an empty optional with the
 * reason in `error`, while listing failures throw. The path checks keep no state; the permissions
 * are a mutex-guarded set, where a grant must come before the take that uses it up.
 */
#include "desktop/file_scope.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace korvani::desktop {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_in_scope(const fs::path& root, std::string_view relative, std::string& error,
                                         bool allow_root) {
  if (relative.find('\0') != std::string_view::npos) {
    error = "Đường dẫn chứa ký tự NUL";
    return std::nullopt;
  }
  fs::path rel(relative);
  if (allow_root && (relative.empty() || relative == ".")) return root;
  if (relative.empty()) {
    error = "Đường dẫn trống";
    return std::nullopt;
  }
  // An absolute path counts from the folder itself when it starts with it, part by part.
  auto part = rel.begin();
  if (rel.is_absolute()) {
    auto r = root.begin();
    // Comparing whole parts keeps siblings out: with root "/data/app", "/data/app/a.txt" stops at
    // "a.txt", but "/data/app2" already differs at its second name, though the strings share a
    // prefix.
    for (; r != root.end() && part != rel.end() && *r == *part; ++r, ++part) {
    }
    for (; r != root.end() && r->empty(); ++r) {  // a root given with a final "/"
    }
    if (r != root.end()) {
      error = "Đường dẫn nằm ngoài thư mục dữ liệu của ứng dụng: " + std::string(relative);
      return std::nullopt;
    }
  }
  fs::path out = root;
  for (; part != rel.end(); ++part) {
    if (*part == "..") {
      error = "Đường dẫn không được chứa \"..\"";
      return std::nullopt;
    }
    if (part->empty() || *part == ".") continue;
    out /= *part;
    std::error_code ec;
    // Tests the link itself at each step below `root`, before going deeper. A name that does not
    // exist yet is no link, so a path for a new file passes.
    if (fs::is_symlink(fs::symlink_status(out, ec))) {
      error = "Đường dẫn đi qua một liên kết: " + out.string();
      return std::nullopt;
    }
  }
  if (out == root && !allow_root) {
    error = "Đường dẫn phải chỉ tới một tệp";
    return std::nullopt;
  }
  return out;
}

std::optional<fs::path> join_in_scope(const fs::path& root, const std::vector<std::string>& segments,
                                      std::string& error) {
  fs::path joined;
  for (const auto& segment : segments) {
    if (segment.find('\0') != std::string::npos) {
      error = "Đường dẫn chứa ký tự NUL";
      return std::nullopt;
    }
    joined /= segment;
  }
  fs::path out;
  for (const auto& part : joined)
    if (!part.empty() && part != ".") out /= part;
  // Only the verdict is used; no segments at all give an empty path, accepted as `root`.
  if (!resolve_in_scope(root, out.string(), error, true)) return std::nullopt;
  return out;
}

std::vector<DirEntry> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw std::runtime_error("Không đọc được thư mục " + dir.string() + ": " + ec.message());
  std::vector<DirEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error("Không đọc được thư mục " + dir.string() + ": " + ec.message());
    auto status = it->symlink_status(ec);
    entries.push_back({it->path().filename().string(), fs::is_directory(status), fs::is_regular_file(status),
                       fs::is_symlink(status)});
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the error shows
  // up here.
  if (ec) throw std::runtime_error("Không đọc được thư mục " + dir.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Without this break, npos + 1 would wrap to 0 and the loop would never advance.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void SaveGrants::grant(const fs::path& path) {
  std::lock_guard lock(mutex_);
  granted_.insert(path.lexically_normal());
}

bool SaveGrants::take(const fs::path& path) {
  std::lock_guard lock(mutex_);
  // Lookup and removal are one step under the lock, so of two concurrent calls only one gets true.
  return granted_.erase(path.lexically_normal()) > 0;
}

}  // namespace korvani::desktop
