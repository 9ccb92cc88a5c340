/*
 * Copies a finished backup into a second folder named in the configuration and records there how
 * it went. The folder is tested with a real write first; then the file is copied under a temporary
 * name, renamed, and the older automatic copies are pruned. A failed copy comes back as text
 * instead of an exception, so the first backup stands whatever happens here.
 */
#include "server/backup/extra_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/backup/folder.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/text.h"

namespace fs = std::filesystem;

namespace korvani::backup {
namespace {

constexpr std::string_view kProbeName = ".korvani-write-test";

std::string missing_folder_text(const std::string& folder) {
  return "Thư mục không tồn tại hoặc chưa kết nối (USB chưa cắm?): " + folder;
}

// write may take fewer bytes than asked: of 65536 it may take 40000, and the loop then offers the
// other 25536. A call broken off by a signal is repeated.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `from` to a new file `to` of mode 0600; throws the I/O error text.
void copy_private(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Error(std::strerror(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved before close, which may set errno anew.
    int err = errno;
    ::close(in);
    throw Error(std::strerror(err));
  }
  // A file left by an earlier run keeps its mode through O_CREAT; a file system without
  // modes (FAT on a USB drive) refuses, which is no failure.
  ::fchmod(out, 0600);
  char buffer[1 << 16];
  int err = 0;
  while (true) {
    auto n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buffer, static_cast<std::size_t>(n))) {
      err = errno ? errno : EIO;
      break;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // error is kept, being the first cause.
  if (::close(out) != 0 && err == 0) err = errno;
  // A partial copy is removed, so a failure leaves no cut file behind.
  if (err != 0) {
    ::unlink(to.c_str());
    throw Error(std::strerror(err));
  }
}

}  // namespace

// A zero byte is refused because the system calls would end the path there and reach another
// folder.
std::optional<std::string> folder_path_refusal(std::string_view folder) {
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string_view::npos)
    return std::string(kAbsoluteFolderText);
  return std::nullopt;
}

// Tries a real write, since permission bits alone do not show a full disk or a read-only mount.
std::optional<std::string> check_folder_writable(const std::string& folder) {
  if (auto refusal = folder_path_refusal(folder)) return refusal;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return missing_folder_text(folder);
  auto probe = fs::path(folder) / std::string(kProbeName);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, "ok", 2);
  // Read at once, before close can change it; it has meaning only when `ok` is false.
  int err = errno;
  // `ok` is tested last so that the file is closed even when the write failed.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (fd >= 0) ::unlink(probe.c_str());
    return "Không ghi được vào " + folder + ": " + std::strerror(err);
  }
  ::unlink(probe.c_str());
  return std::nullopt;
}

// An empty result means the copy succeeded, but also that no extra folder is set or the
// configuration could not be read.
std::optional<std::string> copy_to_extra_backup_dir(const fs::path& data_dir, const fs::path& backup,
                                                    std::int64_t now) {
  std::string extra;
  try {
    auto configured = read_backup_config(data_dir).extra_dir;
    extra = configured ? trimmed(*configured) : std::string();
  } catch (...) {
    return std::nullopt;
  }
  if (extra.empty()) return std::nullopt;

  std::optional<std::string> failure;
  fs::path copy;
  try {
    if (auto refusal = check_folder_writable(extra)) throw Error(*refusal);
    auto name = backup.filename().string();
    if (name.empty() || name == "." || name == "..") throw Error("Tên file sao lưu không hợp lệ");
    copy = fs::path(extra) / name;
    // In the same folder as the target, so the rename stays within one file system and the final
    // name never shows a half-written copy.
    auto tmp = fs::path(extra) / (name + ".tmp");
    try {
      copy_private(backup, tmp);
    } catch (...) {
      throw Error::with_current_cause("Chép sang " + extra + " thất bại");
    }
    if (::rename(tmp.c_str(), copy.c_str()) != 0) {
      auto cause = std::string(std::strerror(errno));
      ::unlink(tmp.c_str());
      throw Error::with_cause("Đổi tên trong " + extra + " thất bại", cause);
    }
  } catch (...) {
    failure = error_text(std::current_exception());
  }

  // Pruning waits for success, so a failed copy costs no older one in the extra folder.
  if (!failure) {
    prune_auto_backups(extra);
    log::info(kBackupLog, "Đã chép bản sao lưu sang thư mục thêm → " + copy.string());
    std::error_code ec;
    // The size is only for the log; when it cannot be read, 0 is logged and the copy still counts.
    auto size = fs::file_size(copy, ec);
    log_stage(kBackupLog, "đã chép sang " + copy.string(), ec ? 0 : size);
  } else {
    log::warn(kBackupLog, "Chép sang thư mục sao lưu thêm thất bại (bỏ qua): " + *failure);
  }
  try {
    update_backup_config(data_dir, [&](BackupConfig& c) {
      // A failure leaves last_extra_ok_at standing, so the last good copy stays known; a success
      // clears the old error and its time.
      if (failure) {
        c.last_extra_error = *failure;
        c.last_extra_error_at = now;
      } else {
        c.last_extra_ok_at = now;
        c.last_extra_error.reset();
        c.last_extra_error_at.reset();
      }
    });
  } catch (...) {
    // The copy's outcome stands even when its status cannot be recorded.
  }
  return failure;
}

}  // namespace korvani::backup
