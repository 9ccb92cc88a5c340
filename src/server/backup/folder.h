// The backups folder: the names of what lives in it and their kinds, the time stamps in those
// names, the rule that keeps the newest automatic backups, the clean-up at start, and the
// backup configuration file beside it with the lock that serialises its writers.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/time.h"

namespace korvani::backup {

inline constexpr std::size_t kAutoBackupsKept = 14;
inline constexpr std::string_view kBackupLog = "korvani_desktop::server::backup";

// The backups folder of a data directory, created (with its parents) mode 0700: its archives
// hold password hashes and every business record.
std::filesystem::path ensure_backups_folder(const std::filesystem::path& data_dir);

// "%Y%m%d_%H%M%S" of the moment at UTC+07:00.
std::string file_timestamp(std::time_t now = std::time(nullptr));
// The calendar date of the moment in the machine's own zone (TZ honoured).
CivilDate local_date(std::time_t now = std::time(nullptr));
std::string format_iso_date(const CivilDate& date);
// "korvani-auto-YYYY-MM-DD.zip".
std::string auto_backup_file_name(const CivilDate& date);
// The date of an automatic backup's name (".zip" or ".sql"); nothing for any other name.
std::optional<CivilDate> parse_auto_backup_date(std::string_view name);

enum class BackupKind { automatic, manual, before_restore, legacy_auto };
BackupKind backup_kind(std::string_view name);
std::string_view backup_kind_word(BackupKind kind);  // "auto", "manual", ...

// Regular files (links followed) with UTF-8 names directly inside the folder, in directory
// order; an unreadable folder gives none.
std::vector<std::string> list_file_names(const std::filesystem::path& folder);

// Keeps the newest kAutoBackupsKept automatic backups of the folder; gives the names deleted.
std::vector<std::string> prune_auto_backups(const std::filesystem::path& folder);

// The folders of files that a backup carries beside the database, as named in the archive.
inline constexpr std::string_view kMediaFolders[] = {"product_images", "attachments"};

// The names of a restore's staged media files, written into its staging folder before its rows
// commit: a start keeps such a folder for the placement that finishes that restore, where it
// would remove every other working file a restore left.
inline constexpr std::string_view kStagedMediaList = "names";

// How many restore safety dumps the folder keeps.
inline constexpr std::size_t kSafetyDumpsKept = 5;
// Keeps the kSafetyDumpsKept safety dumps of the folder that were written last, by the files'
// own modification times (a stamp in a name says only what the clock said, and a clock set
// back would make the newest look old); `keep`, the one just written, is always one of them.
// Gives the names deleted.
std::vector<std::string> prune_safety_dumps(const std::filesystem::path& folder,
                                            const std::filesystem::path& keep = {});

// A backup file is written under its name with this added and renamed when complete, so that a
// write cut short never leaves a file that the list shows or the pruning counts.
inline constexpr std::string_view kUnfinishedSuffix = ".tmp";
std::filesystem::path unfinished_path(const std::filesystem::path& final_path);
// Renames the complete file to its name, durably: the rename reaches the disk with the folder.
// Throws "Không đổi tên được file sao lưu" with the cause; the unfinished file is then removed.
void finish_backup_file(const std::filesystem::path& unfinished, const std::filesystem::path& final_path);

// Deletes raw dumps left by interrupted backups of older versions (they may hold secrets), the
// unfinished backup files and the restore working files that a crash left, and the
// half-written files that a crash in the middle of an upload left in the media folders.
void clean_backup_leftovers(const std::filesystem::path& data_dir);

struct BackupConfig {
  std::optional<std::string> extra_dir{};
  std::optional<std::int64_t> last_extra_ok_at{};
  std::optional<std::string> last_extra_error{};
  std::optional<std::int64_t> last_extra_error_at{};
  std::optional<std::int64_t> last_auto_at{};
  std::optional<std::string> last_auto_error{};
  friend bool operator==(const BackupConfig&, const BackupConfig&) = default;
};

std::filesystem::path backup_config_path(const std::filesystem::path& data_dir);
// Missing, unreadable or malformed: the empty record. Unknown keys are ignored.
BackupConfig load_backup_config(const std::filesystem::path& data_dir);
// Pretty JSON of all six keys, through backup-config.json.tmp and a rename. Throws on failure.
void save_backup_config(const std::filesystem::path& data_dir, const BackupConfig& config);
// The record as the API shows it (its six keys, null for empty ones), JSON text.
std::string backup_config_json(const BackupConfig& config);

// Held from a load to the end of its save by every writer of the configuration file.
std::mutex& backup_config_lock();
// Reads the record under the lock.
BackupConfig read_backup_config(const std::filesystem::path& data_dir);
// Load, change, save under the lock; gives the saved record. Throws when the save fails.
BackupConfig update_backup_config(const std::filesystem::path& data_dir,
                                  const std::function<void(BackupConfig&)>& change);

// The error's message and causes joined by ": ", as status texts record failures.
std::string error_text(const std::exception_ptr& e);

}  // namespace korvani::backup

namespace korvani::backup {

// One INFO line per finished stage of a backup: "Sao lưu: <what> (<bytes> bytes)".
void log_stage(std::string_view target, std::string_view what, std::uint64_t bytes);

}  // namespace korvani::backup

namespace korvani::backup {

// Puts a finished archive in place: written to `tmp` with mode 0600 from creation and synced,
// then renamed to `final_path`, so a failed write never leaves a partial backup under a listed name.
// Throws "Không ghi được file sao lưu" / "Không đổi tên được file sao lưu" with the cause.
void write_archive_file(const std::filesystem::path& tmp, const std::filesystem::path& final_path,
                        std::string_view bytes);

}  // namespace korvani::backup
