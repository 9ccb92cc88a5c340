/*
 * Stores product pictures as files under the data directory: each read or write builds the
 * DataFolder anew and hands it the name, while MIME types and upload extensions come from the file
 * name alone, not from the bytes.
 */
#include "server/master/image_files.h"

#include "server/db/data_dir.h"
#include "server/text.h"

namespace korvani::master {
std::string_view image_mime_type(std::string_view name) { return mime_type_or_binary(name); }

std::string upload_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A leading dot starts no extension, so '.png' gives jpg just as 'photo' does.
  if (dot == std::string_view::npos || dot == 0) return "jpg";
  std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (std::string_view allowed : {"jpg", "jpeg", "png", "gif", "webp"})
    if (ext == allowed) return ext;
  return "jpg";
}

DataFolder images_folder() { return DataFolder(db::data_dir(), "product_images"); }

std::optional<std::string> read_image(std::string_view name) { return images_folder().read(name); }

void write_image(std::string_view name, std::string_view bytes) { images_folder().write(name, bytes); }

}  // namespace korvani::master
