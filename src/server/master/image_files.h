// Product pictures in the folder product_images of the data directory: which names are
// accepted, what type a name has, and reading and writing without leaving the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/data_folder.h"

namespace korvani::master {

using korvani::plain_file_name;
// The MIME type of the text after the last dot (not a leading one), without regard to
// letter case; "application/octet-stream" when unknown.
std::string_view image_mime_type(std::string_view name);
// jpg, jpeg, png, gif or webp from the upload's file name, lower-cased; else jpg.
std::string upload_extension(std::string_view file_name);

// The folder of the data directory that holds the images.
DataFolder images_folder();
// The bytes of a regular file of that name in the folder; nothing for a missing file, a
// folder, a symbolic link or an unreadable one.
std::optional<std::string> read_image(std::string_view name);
// Replaces the file of that name atomically (a symbolic link there is replaced, not followed).
void write_image(std::string_view name, std::string_view bytes);

}  // namespace korvani::master
