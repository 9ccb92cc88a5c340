// Whole-file reads and private writes, as the data directory and child processes need them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvani {

// Reads until end of file; false on a read error (what was read stays in `out`).
bool read_fd(int fd, std::string& out);
// Writes every byte, again after an interruption; false on a write error (errno tells which).
bool write_fd(int fd, std::string_view bytes);
std::optional<std::string> read_text_file(const std::filesystem::path& path);
// Writes `text` with mode 0600 from the start: a temporary file beside it, then a rename.
void write_private_file(const std::filesystem::path& path, std::string_view text);
// The same with the given mode bits (say 0755 for a program).
void write_file_replacing(const std::filesystem::path& path, std::string_view text, unsigned mode);

}  // namespace korvani
