// A folder of the data directory that holds files named by the program (product images,
// attachments): which names are plain, what type a name has, and reading, writing and
// removing files without ever leaving the folder or following a link planted in it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {

// A plain file name: not empty, not "." or "..", no "/", "\\", NUL or "..".
bool plain_file_name(std::string_view name);

// The MIME types known for the extension of the path's last component (the text after its
// last dot, not a leading one), compared without regard to letter case; empty when unknown.
std::vector<std::string_view> guess_mime_from_path(std::string_view path);
// The first guessed type, "application/octet-stream" when there is none.
std::string_view mime_type_or_binary(std::string_view path);

// Whether a browser shows a file of this type without running anything in it (PNG, JPEG, GIF,
// WebP, PDF, plain text); parameters and letter case of the type do not count.
bool shown_inline(std::string_view content_type);
// "inline; filename=\"…\"" for a type shown_inline, "attachment; filename=\"…\"" for every
// other; double quotes and control characters are dropped from the name, the rest is kept.
std::string content_disposition(std::string_view content_type, std::string_view file_name);

// Whether a name is one of the temporary files that DataFolder::write makes (".<ulid>.part",
// the leading dot included): a crash in the middle of a write leaves one behind, and it is
// never a stored file. A stored file whose own extension is "part" does not start with a dot.
bool unfinished_write(std::string_view name);
// Removes the unfinished writes directly inside `folder`; gives how many went. A missing or
// unreadable folder has none; a link or a folder of such a name is left alone.
std::size_t remove_unfinished_writes(const std::filesystem::path& folder);

class DataFolder {
 public:
  // The folder `name` directly under `data_dir`.
  DataFolder(std::filesystem::path data_dir, std::string name);

  // The folder, created when missing (mode 0777 before the umask); throws Error when what
  // stands there is not a real folder (a link included), or the I/O error.
  std::filesystem::path path() const;
  // The bytes of a regular file of that plain name; nothing for a missing file, a folder, a
  // symbolic link or an unreadable one. Like every call here, throws what path() throws.
  std::optional<std::string> read(std::string_view file) const;
  // Writes under a temporary name and renames into place, so that a reader never sees half a
  // file; a link standing at the name is replaced, never followed. Throws for a name that is
  // not plain or on an I/O failure.
  void write(std::string_view file, std::string_view bytes) const;
  // Removes the regular file of that plain name; false when there is none (a link or folder
  // at the name is left alone).
  bool remove(std::string_view file) const;
  // Moves an already written file (on the same file system) to `relative`, a path inside the
  // folder whose parent folders are made where missing. False, and nothing moved, when a
  // component is empty or "..", or a part of the way is a link or not a folder; an I/O
  // failure of the move throws.
  bool place(std::string_view relative, const std::filesystem::path& prepared) const;

 private:
  std::filesystem::path dir_;
  std::string name_;
};

}  // namespace korvani
