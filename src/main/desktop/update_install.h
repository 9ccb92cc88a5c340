// A downloaded update waits in a folder of its own until it is installed: the package and the
// signature it came with. Installing checks the signature again, then puts the new program in
// place of the running one with one rename and keeps the one it replaces beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::desktop {

struct StoredUpdate {
  std::string version;
  std::filesystem::path package;
  std::filesystem::path signature;
};

// Puts a verified download into `dir`, replacing whatever waited there before.
void store_update(const std::filesystem::path& dir, std::string_view version, std::string_view package,
                  std::string_view signature_base64);

// The update waiting in `dir`, if a complete one is there.
std::optional<StoredUpdate> find_stored_update(const std::filesystem::path& dir);

// Where the program being replaced is kept after an install.
std::filesystem::path previous_program_path(const std::filesystem::path& program);

// Installs the update waiting in `dir` over `program`: the package is read once, its signature
// checked against the build's key, and only those checked bytes are written, as an executable
// beside `program` that then replaces it in one rename; the replaced program stays as
// previous_program_path(program). The waiting update is removed once installed. Gives the
// installed version; throws std::runtime_error with the reason, leaving `program` as it was.
std::string install_stored_update(const std::filesystem::path& dir, std::string_view public_key_base64,
                                  const std::filesystem::path& program);

// The program file this process was started from, as read at the first call (call it early:
// after an install the running file no longer has that name).
const std::filesystem::path& program_path();

}  // namespace korvani::desktop
