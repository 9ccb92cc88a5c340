/*
 * Moves whole files between disk and memory over raw descriptors. Two loops carry the bytes, and
 * the path functions open a file, run one of the loops and close it. A replacement is written to a
 * sibling name ending in .tmp, flushed, and then renamed over the target, so a reader finds either
 * the old content or the new.
 */
#include "server/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvani {

bool read_fd(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n == 0;
    }
  }
}

bool write_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than offered: with 10 to send and 4 taken, done is 4 and the
    // next call offers the remaining 6.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  bool ok = read_fd(fd, out);
  ::close(fd);
  // A partly read text is dropped, so callers get nullopt for a failed open and a failed read
  // alike.
  if (!ok) return std::nullopt;
  return out;
}

void write_private_file(const std::filesystem::path& path, std::string_view text) {
  write_file_replacing(path, text, 0600);
}

void write_file_replacing(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp.string());
  ::fchmod(fd, static_cast<mode_t>(mode));  // an older temporary file may have had other bits
  if (!write_fd(fd, text)) {
    // Kept now, because close and unlink below may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "write " + tmp.string());
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "write " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + tmp.string());
  }
}

}  // namespace korvani
