/*
 * Maps file names to MIME types and download headers, and keeps files in one folder of the data
 * directory. read, write and remove first test the name with plain_file_name, then get the folder
 * from path(), which creates and checks it. write fills a temporary file and renames it;
 * remove_unfinished_writes clears those that were left behind. place accepts a relative path with
 * subfolders and checks the way there itself. A DataFolder holds only its path and name, so its
 * state lies on the disk.
 */
#include "server/data_folder.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/error.h"
#include "server/files.h"
#include "server/ids.h"
#include "server/text.h"

namespace fs = std::filesystem;

namespace korvani {
namespace {

struct MimeType {
  std::string_view extension;
  std::string_view type;
};

// Sorted by extension; an extension listed twice has more than one known type, the usual
// one first.
constexpr MimeType kMimeTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

// The types a browser renders without running script in them.
constexpr std::string_view kInlineTypes[] = {"image/png", "image/jpeg", "image/gif",
                                             "image/webp", "application/pdf", "text/plain"};

// The type without parameters, lower-cased: "Text/Plain; charset=utf-8" → "text/plain".
std::string type_essence(std::string_view content_type) {
  // Without a semicolon, find gives npos and substr keeps the whole text.
  std::string out;
  for (char c : content_type.substr(0, content_type.find(';')))
    if (c != ' ' && c != '\t') out += c;
  return ascii_lower(out);
}

// Takes the error number as an argument because cleanup calls made before the throw can overwrite
// errno.
[[noreturn]] void throw_errno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// lstat looks at the entry itself, so a symbolic link to a folder gives false, as does a missing
// entry.
bool real_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Two dots in a row are refused anywhere, so "a..b.txt" is not plain either.
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::vector<std::string_view> guess_mime_from_path(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  std::vector<std::string_view> out;
  // A leading dot starts a hidden name, not an extension: ".gz" gives nothing, while "a/b.TAR.GZ"
  // is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return out;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  // The scan goes through the whole table, since an extension can stand there twice: "js" gives
  // two types, in table order.
  for (const auto& m : kMimeTypes)
    if (m.extension == ext) out.push_back(m.type);
  return out;
}

std::string_view mime_type_or_binary(std::string_view path) {
  auto types = guess_mime_from_path(path);
  return types.empty() ? std::string_view("application/octet-stream") : types.front();
}

bool shown_inline(std::string_view content_type) {
  const std::string essence = type_essence(content_type);
  for (auto t : kInlineTypes)
    if (essence == t) return true;
  return false;
}

std::string content_disposition(std::string_view content_type, std::string_view file_name) {
  std::string out = shown_inline(content_type) ? "inline; filename=\"" : "attachment; filename=\"";
  for (std::size_t i = 0; i < file_name.size();) {
    const std::size_t at = i;
    // next_code_point moves `i` past one character, and the bytes from `at` to `i` are copied
    // unchanged. Dropping the quote keeps the name from ending the quoted string early: a"b.png
    // becomes ab.png.
    const char32_t c = next_code_point(file_name, i);
    if (c == U'"' || is_control_character(c)) continue;
    out.append(file_name.substr(at, i - at));
  }
  out += '"';
  return out;
}

bool unfinished_write(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  // At least one character must stand between the dot and the suffix: ".a.part" (7 characters)
  // passes, "..part" (6) does not.
  return name.size() > 1 + kSuffix.size() && name.front() == '.' && name.ends_with(kSuffix);
}

// Call it while no write is under way in the folder: the temporary file of a running write has
// such a name too, and without it the final rename would fail.
std::size_t remove_unfinished_writes(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // The error code overloads keep a missing folder from throwing; an error while moving on ends
  // the loop with the count so far.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!unfinished_write(it->path().filename().string())) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// dir_ is declared before name_ and so is initialised first; `name` is therefore still intact when
// the path is built, and moved only afterwards.
DataFolder::DataFolder(fs::path data_dir, std::string name) : dir_(std::move(data_dir) / name), name_(std::move(name)) {}

fs::path DataFolder::path() const {
  fs::create_directories(dir_);
  // create_directories accepts a link that leads to a folder, so this check is what refuses one.
  if (!real_folder(dir_)) throw Error(name_ + " is not a directory");
  return dir_;
}

std::optional<std::string> DataFolder::read(std::string_view file) const {
  // A bad name returns before path() is called, so it does not create the folder.
  if (!plain_file_name(file)) return std::nullopt;
  const auto target = path() / std::string(file);
  // O_NOFOLLOW: a link planted in the folder must not lead outside it; O_NONBLOCK: a FIFO
  // planted there must not hang the reader before fstat tells it apart.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // fstat asks about the open descriptor, so the file checked is the one read, even if the name is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The size only saves reallocations.
  out.reserve(static_cast<std::size_t>(st.st_size));
  const bool ok = read_fd(fd, out);
  ::close(fd);
  // Bytes read before a failure are dropped rather than returned as a shorter file.
  if (!ok) return std::nullopt;
  return out;
}

void DataFolder::write(std::string_view file, std::string_view bytes) const {
  if (!plain_file_name(file)) throw Error("not a plain file name");
  const auto dir = path();
  const auto target = dir / std::string(file);
  // The temporary file lies in the target's own folder so that the rename stays within one
  // directory. Until then, a file already stored under the name keeps its content.
  const auto temp = dir / ("." + new_ulid() + ".part");
  // O_EXCL makes the open fail if the name exists, so no existing file is written over.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno(errno, "create " + name_ + " file");
  if (!write_fd(fd, bytes)) {
    // Saved first, because close and unlink can set errno themselves.
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw_errno(saved, "write " + name_ + " file");
  }
  // close can report a write error that came late, so the rename waits for its success.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    throw_errno(saved, "close " + name_ + " file");
  }
  // rename() replaces whatever entry holds the name, a link included, without following it.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    throw_errno(saved, "store " + name_ + " file");
  }
}

bool DataFolder::remove(std::string_view file) const {
  if (!plain_file_name(file)) return false;
  const auto target = path() / std::string(file);
  struct stat st {};
  // A folder, a link or a missing entry gives false before unlink is reached.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(target.c_str()) == 0;
}

// Does not use path(): a link in the folder's place gives false here instead of throwing.
// create_directory makes one level only, so a missing data directory gives false too.
bool DataFolder::place(std::string_view relative, const fs::path& prepared) const {
  if (!real_folder(dir_)) {
    std::error_code ec;
    fs::create_directory(dir_, ec);
    if (!real_folder(dir_)) return false;
  }
  const fs::path rel{std::string(relative)};
  const auto file = rel.filename().string();
  if (file.empty() || file == "." || file == ".." || file.find('\0') != std::string::npos) return false;
  // All parent parts are tested before the first mkdir, so a path with ".." leaves no new
  // subfolders behind.
  for (const auto& part : rel.parent_path())
    if (part == "..") return false;
  fs::path dir = dir_;
  // For "a/b/c.png" this checks or makes "a", then "a/b". Each level is tested before the next is
  // added, so a link on the way stops the walk; levels already made stay.
  for (const auto& part : rel.parent_path()) {
    if (part.empty() || part == ".") continue;
    dir /= part;
    if (real_folder(dir)) continue;
    // EEXIST is no failure: another call may have made the same folder in between. The check that
    // follows decides whether the entry is a real folder.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) throw_errno(errno, "mkdir " + dir.string());
    if (!real_folder(dir)) return false;
  }
  const auto target = dir / file;
  // A rename replaces whatever stands at the name, a link included, never writing through it.
  if (::rename(prepared.c_str(), target.c_str()) != 0) throw_errno(errno, "place " + target.string());
  ::chmod(target.c_str(), 0644);
  return true;
}

}  // namespace korvani
