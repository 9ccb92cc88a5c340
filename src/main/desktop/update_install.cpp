/*
 * Keeps a downloaded update in a folder and later swaps it in for the program file. store_update
 * writes the three files that find_stored_update looks for, and install_stored_update reads them
 * back, verifies them, stages the new program, saves the old one under its ".prev" name and
 * renames the new one into place. The order carries the guarantees: nothing beside the program is
 * written before the checks pass, and the stored update is removed only after the final rename, so
 * a failed install can be tried again.
 */
#include "desktop/update_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "desktop/update_check.h"
#include "server/files.h"

namespace korvani::desktop {
namespace fs = std::filesystem;
namespace {

// The version file is written last and removed first: without it the folder holds no update.
constexpr const char* kVersionFile = "version";
constexpr const char* kPackageFile = "package";
constexpr const char* kSignatureFile = "package.sig";

// Flushes the folder's entries, so new or renamed names survive a power loss. It is best effort: a
// failure is not reported.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Each removal ignores its error, so files that are already gone do no harm.
void remove_stored_update(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kVersionFile, ec);
  fs::remove(dir / kPackageFile, ec);
  fs::remove(dir / kSignatureFile, ec);
}

}  // namespace

void store_update(const fs::path& dir, std::string_view version, std::string_view package,
                  std::string_view signature_base64) {
  fs::create_directories(dir);
  // The old version file must go before the new package is written; otherwise an interruption
  // could leave the old version beside the new package.
  remove_stored_update(dir);
  write_private_file(dir / kPackageFile, package);
  write_private_file(dir / kSignatureFile, signature_base64);
  write_private_file(dir / kVersionFile, version);
  sync_directory(dir);
}

std::optional<StoredUpdate> find_stored_update(const fs::path& dir) {
  auto version = read_text_file(dir / kVersionFile);
  std::error_code ec;
  // An empty version file counts as no update, as does a missing package or signature.
  if (!version || version->empty() || !fs::is_regular_file(dir / kPackageFile, ec) ||
      !fs::is_regular_file(dir / kSignatureFile, ec))
    return std::nullopt;
  return StoredUpdate{*version, dir / kPackageFile, dir / kSignatureFile};
}

fs::path previous_program_path(const fs::path& program) {
  fs::path previous = program;
  previous += ".prev";
  return previous;
}

std::string install_stored_update(const fs::path& dir, std::string_view public_key_base64, const fs::path& program) {
  auto stored = find_stored_update(dir);
  if (!stored) throw std::runtime_error("Chưa có bản cập nhật nào đã tải về để cài đặt");
  // Read once and check what was read: the bytes written below are the ones that verified.
  auto package = read_text_file(stored->package);
  auto signature = read_text_file(stored->signature);
  if (!package || !signature) throw std::runtime_error("Không đọc được bản cập nhật đã tải về");
  if (!verify_update_package(*package, *signature, public_key_base64))
    throw std::runtime_error(std::string(kBadSignatureText));
  // Checks for the ELF magic bytes. The literal is split because E is a hex digit and would
  // otherwise be read as part of the \x7f escape.
  if (package->size() < 4 || package->compare(0, 4, "\x7f" "ELF") != 0)
    throw std::runtime_error("Gói cập nhật không phải là một chương trình chạy được");
  std::error_code ec;
  if (!fs::is_regular_file(program, ec))
    throw std::runtime_error("Không tìm thấy chương trình cần cập nhật: " + program.string());

  // The new program goes beside the old one first, so the final rename stays in one folder.
  fs::path staged = program.parent_path() / ("." + program.filename().string() + ".update");
  try {
    // Mode 0755 makes the staged file executable before it takes the program's name.
    write_file_replacing(staged, *package, 0755);
  } catch (const std::system_error& e) {
    throw std::runtime_error("Không ghi được chương trình mới vào " + program.parent_path().string() + ": " +
                             e.code().message());
  }
  // Keep the running program under a second name; a link costs nothing and leaves `program`
  // in place until the rename below replaces it.
  const fs::path previous = previous_program_path(program);
  fs::path previous_staged = previous;
  previous_staged += ".tmp";
  // link fails when its target exists, so a leftover from an interrupted install is cleared first.
  fs::remove(previous_staged, ec);
  if (::link(program.c_str(), previous_staged.c_str()) != 0) {
    // Some file systems refuse hard links; a full copy serves the same purpose there.
    fs::copy_file(program, previous_staged, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fs::remove(staged, ec);
      throw std::runtime_error("Không giữ được bản đang chạy: " + ec.message());
    }
  }
  if (::rename(previous_staged.c_str(), previous.c_str()) != 0) {
    // errno is saved first because the removals below may overwrite it.
    int err = errno;
    fs::remove(previous_staged, ec);
    fs::remove(staged, ec);
    throw std::runtime_error(os_error("Không giữ được bản đang chạy", err));
  }
  // rename swaps the name in one step, so the path leads to either the old program or the new one.
  // The running process keeps its old file open.
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    int err = errno;
    fs::remove(staged, ec);
    throw std::runtime_error(os_error("Không thay được chương trình " + program.string(), err));
  }
  sync_directory(program.parent_path());
  remove_stored_update(dir);
  return stored->version;
}

const fs::path& program_path() {
  static const fs::path path = [] {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path, which is then kept for the life of the process.
    return ec ? fs::path() : p;
  }();
  return path;
}

}  // namespace korvani::desktop
