/*
 * Carries staged media files from a restore's temporary folder to their final folders, in a way
 * that can resume after the program is stopped. The staged list ties each name to a numbered file,
 * and a row in app_config says which restore's folder is still waiting. finish_restore_media reads
 * that row, finds the matching folder, rebuilds the list, places the files and then clears both
 * the folder and the row. A file that cannot be placed is logged and does not stop the others.
 */
#include "server/restore/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "server/backup/folder.h"
#include "server/data_folder.h"
#include "server/db/pool.h"
#include "server/files.h"
#include "server/logging.h"
#include "server/restore/engine.h"

namespace fs = std::filesystem;

namespace korvani::restore {
namespace {

// How many names a log line of media not placed shows; the count says the rest.
constexpr std::size_t kNamesLogged = 20;

// The position in the list is the staged file's name: "photos/a.jpg", NUL, "docs/b.pdf", NUL gives
// files 0 and 1. An empty list gives an empty vector, which the caller treats as found, unlike
// nullopt.
std::optional<std::vector<StagedFile>> read_staged_media_list(const fs::path& media_dir) {
  auto text = read_text_file(media_dir / std::string(backup::kStagedMediaList));
  if (!text) return std::nullopt;
  std::vector<StagedFile> staged;
  for (std::size_t at = 0; at < text->size();) {
    auto end = text->find('\0', at);
    if (end == std::string::npos) break;  // a list cut short names no more
    // staged.size() is read before the element is added, so it is the new entry's own index.
    staged.push_back({text->substr(at, end - at), media_dir / std::to_string(staged.size())});
    at = end + 1;
  }
  return staged;
}

}  // namespace

// Splits each name at its first slash: "photos/x/a.jpg" is path "x/a.jpg" in folder "photos". A
// name without a slash is reported as not placed. The try block sits inside the loop so that an
// exception costs only the file at hand.
std::vector<std::string> place_media(const fs::path& data_dir, const std::vector<StagedFile>& staged) {
  std::vector<std::string> not_placed;
  for (const auto& f : staged) {
    const auto slash = f.name.find('/');
    bool placed = false;
    try {
      if (slash != std::string::npos) {
        const DataFolder media(data_dir, f.name.substr(0, slash));
        struct stat st {};
        if (::lstat(f.path.c_str(), &st) == 0) placed = media.place(f.name.substr(slash + 1), f.path);
        else placed = ::lstat((media.path() / f.name.substr(slash + 1)).c_str(), &st) == 0;
      }
    } catch (...) {
      log::warn(kRestoreLog, "Khôi phục: không chép được " + f.name + ": " + backup::error_text(std::current_exception()));
    }
    if (!placed) not_placed.push_back(f.name);
  }
  return not_placed;
}

void log_not_placed(const std::vector<std::string>& not_placed) {
  if (not_placed.empty()) return;
  std::string names;
  // With 25 names, the first 20 are shown, followed by an ellipsis, and the message still gives 25
  // as the count.
  for (std::size_t i = 0; i < not_placed.size() && i < kNamesLogged; ++i) names += (i ? ", " : "") + lossy_utf8(not_placed[i]);
  if (not_placed.size() > kNamesLogged) names += ", …";
  log::warn(kRestoreLog, "Khôi phục: thiếu " + std::to_string(not_placed.size()) +
                             " tệp ảnh/đính kèm mà dữ liệu đã khôi phục có thể nhắc tới (không chép được): " + names);
}

// Only the names are stored, not the paths, so the files must already lie in media_dir as 0, 1, …
// in the order of `staged`. Otherwise read_staged_media_list would pair names with the wrong
// contents.
void write_staged_media_list(const fs::path& media_dir, const std::vector<StagedFile>& staged) {
  std::string text;
  for (const auto& f : staged) {
    text += f.name;
    text += '\0';
  }
  // The staged files first: their contents must outlive a power cut once the rows name them.
  if (int fd = ::open(media_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  StagedWriter out;
  out.open(media_dir / std::string(backup::kStagedMediaList));
  out.write(text);
  out.close(true);
  // Syncing the folder itself makes the list's directory entry durable, which syncing a file's
  // contents alone does not promise.
  if (int fd = ::open(media_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void clear_pending_media(db::Pool& pool) {
  try {
    pool.query("DELETE FROM app_config WHERE key = $1", {std::string(kPendingMediaKey)});
  } catch (...) {
    log::warn(kRestoreLog, "Khôi phục: không xoá được dấu chép ảnh/tệp đính kèm: " +
                               backup::error_text(std::current_exception()));
  }
}

// The mark is read first because it alone tells the folder still to be placed from those to be
// discarded. If reading it fails, nothing may be deleted.
void finish_restore_media(db::Pool& pool, const fs::path& data_dir) {
  std::optional<std::string> pending;
  try {
    auto rows = pool.query("SELECT value FROM app_config WHERE key = $1", {std::string(kPendingMediaKey)});
    if (!rows.empty()) pending = rows[0].str(0);
  } catch (...) {
    log::warn(kRestoreLog, "Khôi phục: không đọc được dấu chép ảnh/tệp đính kèm: " +
                               backup::error_text(std::current_exception()));
    return;  // the staged media stay for a later start
  }
  const fs::path tmp = data_dir / "backups" / "restore-tmp";
  bool found = false;
  std::vector<fs::path> left;
  std::error_code ec;
  // The paths are collected before any is removed, so the directory does not change under the
  // iterator. If the folder does not exist, ec is set and the list stays empty.
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    left.push_back(it->path());
  for (const auto& path : left) {
    // A mark of "abc" matches the entry "media_abc". Without a mark nothing matches, and every
    // entry is just removed.
    if (pending && path.filename().string() == "media_" + *pending) {
      if (auto staged = read_staged_media_list(path)) {
        found = true;
        log::warn(kRestoreLog, "Khôi phục trước bị ngắt sau khi đã thay dữ liệu: đang chép " +
                                   std::to_string(staged->size()) + " tệp ảnh/đính kèm");
        const auto not_placed = place_media(data_dir, *staged);
        log_not_placed(not_placed);
        log_stage("đã chép " + std::to_string(staged->size() - not_placed.size()) + " tệp ảnh/đính kèm");
      }
    }
    // Staged by a restore whose rows never committed, or placed now.
    std::error_code removed;
    // This also removes files that place_media could not place, so the names logged above are what
    // remains of them.
    fs::remove_all(path, removed);
  }
  if (pending && !found)
    log::warn(kRestoreLog, "Khôi phục: không còn tệp ảnh/đính kèm nào chờ chép cho lần khôi phục " + lossy_utf8(*pending) +
                               " (có thể đã chép xong)");
  // The mark goes last: a stop before this point lets the next start repeat the work, and
  // place_media then counts files already moved as placed.
  if (pending) clear_pending_media(pool);
}

}  // namespace korvani::restore
