// The backup archive: one zip holding the dump as "database.sql" (always the first entry) and
// the files directly inside the data directory's "product_images" and "attachments".
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/backup/dump.h"

namespace korvani::backup {

inline constexpr std::string_view kDumpEntryName = "database.sql";

// The refusal of a backup of a shop whose media folders hold more files than an archive may
// (media_entry_bound): such an archive would not restore, so none is written. It names how many
// files there are and the bound.
std::string too_many_media_files_text(std::size_t count, std::size_t bound);
struct TooManyMediaFiles : std::runtime_error {
  TooManyMediaFiles(std::size_t count, std::size_t bound) : std::runtime_error(too_many_media_files_text(count, bound)) {}
};

// The media files the archive of `data_dir` holds, counted as the archive takes them; throws
// TooManyMediaFiles as soon as they pass the bound.
std::size_t count_media_files(const std::filesystem::path& data_dir);

// Builds the archive in memory while the dump arrives, so that compressing overlaps the dump.
// Every entry carries the time `now` (UTC in the zip's date and time fields, 1980-01-01 for
// anything earlier), Deflate level 6, no ZIP64: an entry of 4 GiB or more fails. The dump is
// filtered once more on its way in, so no road can store one that still holds secrets.
class BackupZipWriter {
 public:
  explicit BackupZipWriter(std::time_t now = std::time(nullptr));
  ~BackupZipWriter();
  BackupZipWriter(const BackupZipWriter&) = delete;
  BackupZipWriter& operator=(const BackupZipWriter&) = delete;

  void write_dump(std::string_view piece);
  // Ends "database.sql", adds the media files and gives the whole archive. A listed file that
  // cannot be read fails the archive (throws korvani::Error); more files than the bound throw
  // TooManyMediaFiles.
  std::string finish(const std::filesystem::path& data_dir);
  std::uint64_t dump_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct BuiltArchive {
  std::string bytes;
  std::uint64_t dump_size = 0;  // length of "database.sql"
};
// Runs `dump` (which streams a dump into the sink it is given) straight into a new archive,
// logging each stage with its size under `log_target`. The media files are counted first: a
// shop with more than the bound is refused (TooManyMediaFiles) before the dump begins.
BuiltArchive build_backup_archive(const std::function<void(const DumpSink&)>& dump,
                                  const std::filesystem::path& data_dir, std::string_view log_target,
                                  std::time_t now = std::time(nullptr));

}  // namespace korvani::backup
