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
// The archive declares or inflates to more than its bounds allow.
struct ArchiveTooLarge : CorruptArchive {
  using CorruptArchive::CorruptArchive;
};
// The archive holds more media files than a restore puts back.
struct TooManyMediaEntries : CorruptArchive {
  using CorruptArchive::CorruptArchive;
};

// What an archive may inflate to: a small upload never gets to fill the memory or the disk.
inline constexpr std::uint64_t kMaxInflatedBytes = 4ull << 30;
inline constexpr std::uint64_t kMaxCompressionRatio = 200;
// Below this the ratio is not asked: a small archive of a few well-packed files is no bomb.
inline constexpr std::uint64_t kRatioFreeBytes = 64ull << 20;
// How many image and attachment files one archive may hold: each costs at least a disk block
// and a file of its own however small its bytes, which the byte bounds do not see. One bound
// for the backup and the restore: the backup refuses a shop beyond it before it writes, so that
// every archive the program writes restores. A shop's own folders stay far below it.
inline constexpr std::size_t kMaxArchiveMediaEntries = 1'000'000;
// The bound in force: kMaxArchiveMediaEntries, or in the test build a lower one set by
// KORVANI_TEST_MEDIA_ENTRIES (never a higher one), so that a test shows both sides of it without
// a million files.
std::size_t media_entry_bound();

struct ArchiveBounds {
  // One entry may inflate to at most this (the zip writer's own limit) ...
  std::uint64_t entry_bytes = 0xFFFFFFFFull;
  // ... and all entries read together to at most this ...
  std::uint64_t total_bytes = kMaxInflatedBytes;
  // ... and to at most this many times the archive's own size, beyond the ratio-free part.
  std::uint64_t ratio = kMaxCompressionRatio;
  std::uint64_t ratio_free_bytes = kRatioFreeBytes;
  // ... and bring at most this many media files.
  std::size_t media_entries = media_entry_bound();
};

struct BackupArchiveContent {
  std::optional<std::string> dump;  // the last "database.sql"
  std::vector<std::pair<std::string, std::string>> media;  // (name under the data directory, bytes)
};

// Where the entries a restore takes go, piece by piece as they are inflated.
class ArchiveEntrySink {
 public:
  virtual ~ArchiveEntrySink() = default;
  // `media` false: the dump ("database.sql"); true: a file of a media folder, named as stored.
  virtual void begin(std::string_view name, bool media) = 0;
  virtual void write(std::string_view piece) = 0;
  // The entry is whole and its CRC-32 matched.
  virtual void end() = 0;
};

// Whether an entry name may be written under the data directory at all: not empty, no "..",
// not led by "/" or "\", no ":" and no NUL.
bool safe_entry_name(std::string_view name);

// The central directory's sizes and its count of media files are judged against the bounds
// before anything is inflated, and each entry is stopped as soon as it inflates past what the
// directory declared. Throws CorruptArchive (ArchiveTooLarge, TooManyMediaEntries); what a
// sink throws goes through unchanged.
void read_backup_archive(std::string_view bytes, ArchiveEntrySink& sink, const ArchiveBounds& bounds = {});
// Every entry in archive order, read whole into memory. Throws CorruptArchive.
BackupArchiveContent read_backup_archive(std::string_view bytes, const ArchiveBounds& bounds = {});

}  // namespace korvani::backup
