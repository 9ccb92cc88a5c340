// The backup archive: one zip holding the dump as "database.sql" (always the first entry) and
// the files directly inside the data directory's "product_images" and "attachments".
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvani::backup {

inline constexpr std::string_view kDumpEntryName = "database.sql";

// The whole archive in memory. Every entry carries the time `now` (UTC in the zip's date and
// time fields, 1980-01-01 for anything earlier), Deflate level 6, no ZIP64: an entry of 4 GiB
// or more fails. A listed file that cannot be read fails the archive (throws korvani::Error).
std::string write_backup_zip(std::string_view dump, const std::filesystem::path& data_dir,
                             std::time_t now = std::time(nullptr));

}  // namespace korvani::backup
