#include "server/master/image_files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/db/data_dir.h"
#include "server/error.h"
#include "server/ids.h"

namespace korvani::master {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kMimeTypes = {{
    {"avif", "image/avif"},   {"bmp", "image/bmp"},         {"css", "text/css"},
    {"gif", "image/gif"},     {"heic", "image/heic"},       {"heif", "image/heif"},
    {"htm", "text/html"},     {"html", "text/html"},        {"ico", "image/x-icon"},
    {"jfif", "image/jpeg"},   {"jpe", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},    {"js", "application/javascript"}, {"json", "application/json"},
    {"pdf", "application/pdf"}, {"png", "image/png"},       {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},    {"tiff", "image/tiff"},       {"txt", "text/plain"},
    {"webp", "image/webp"},
}};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::string_view image_mime_type(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [key, type] : kMimeTypes)
    if (key == ext) return type;
  return "application/octet-stream";
}

std::string upload_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "jpg";
  std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (std::string_view allowed : {"jpg", "jpeg", "png", "gif", "webp"})
    if (ext == allowed) return ext;
  return "jpg";
}

std::filesystem::path images_dir() {
  auto dir = db::data_dir() / "product_images";
  std::filesystem::create_directories(dir);
  if (std::filesystem::symlink_status(dir).type() != std::filesystem::file_type::directory)
    throw Error("product_images is not a directory");
  return dir;
}

std::optional<std::string> read_image(std::string_view name) {
  if (!plain_file_name(name)) return std::nullopt;
  const auto path = images_dir() / std::string(name);
  // O_NOFOLLOW: a link planted in the folder must not lead outside it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_image(std::string_view name, std::string_view bytes) {
  if (!plain_file_name(name)) throw Error("not a plain file name");
  const auto dir = images_dir();
  const auto target = dir / std::string(name);
  const auto temp = dir / ("." + new_ulid() + ".part");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("create image file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      throw_errno("write image file");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw_errno("close image file");
  }
  // rename() replaces whatever entry holds the name, a link included, without following it.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throw_errno("store image file");
  }
}

}  // namespace korvani::master
