// Reading an uploaded or stored backup archive in memory: the dump and the media entries that
// a restore may put back. Names are judged here, so nothing unsafe ever leaves the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvani::backup {

// The archive cannot be read: broken, encrypted, a CRC mismatch, an unknown method, or it
// inflates past the bounds. The reader's own words are kept for the log only.
struct CorruptArchive : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ArchiveBounds {
  // One entry may inflate to at most this (the zip writer's own limit) ...
  std::uint64_t entry_bytes = 0xFFFFFFFFull;
  // ... and all entries read together to at most this.
  std::uint64_t total_bytes = 16ull << 30;
};

struct BackupArchiveContent {
  std::optional<std::string> dump;  // the last "database.sql"
  std::vector<std::pair<std::string, std::string>> media;  // (name under the data directory, bytes)
};

// Whether an entry name may be written under the data directory at all: not empty, no "..",
// not led by "/" or "\", no ":" and no NUL.
bool safe_entry_name(std::string_view name);

// Reads every entry in archive order. Throws CorruptArchive.
BackupArchiveContent read_backup_archive(std::string_view bytes, const ArchiveBounds& bounds = {});

}  // namespace korvani::backup
