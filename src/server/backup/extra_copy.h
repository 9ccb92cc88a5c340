// The copy of every finished backup to the extra folder the owner named (a USB drive, say),
// and the test a folder must pass before it is accepted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvani::backup {

inline constexpr std::string_view kAbsoluteFolderText = "Cần đường dẫn đầy đủ (tuyệt đối) tới thư mục";

// The refusal of a folder text that is not an absolute path, or that holds a NUL (which the
// operating system would silently cut the path at); nothing for a usable one.
std::optional<std::string> folder_path_refusal(std::string_view folder);

// Writes and removes ".korvani-write-test" in the folder; the user-facing reason it fails.
std::optional<std::string> check_folder_writable(const std::string& folder);

// Copies the backup to the configured extra folder (name + ".tmp", then a rename), prunes the
// automatic backups there and records the outcome in the configuration. Gives the failure
// text; nothing when no folder is set or the copy succeeded. Never throws.
std::optional<std::string> copy_to_extra_backup_dir(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& backup,
                                                    std::int64_t now);

}  // namespace korvani::backup
