/*
 * Makes one folder level, whose parent must already exist, or reuses the folder found there.
 */
#include "server/restore/staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "server/error.h"

namespace korvani::restore {

void ensure_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a link, so even one pointing at a folder fails S_ISDIR and throws.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error("Không phải thư mục: " + dir.string());
    ::chmod(dir.c_str(), 0700);
    return;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error::with_cause("Không tạo được thư mục " + dir.string(), std::strerror(errno));
}

}  // namespace korvani::restore
