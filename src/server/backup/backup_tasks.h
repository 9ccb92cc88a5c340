// Start-up housekeeping of the backups folder and the daily automatic backup: an hourly pass
// that writes the day's archive once, guards against a backup that suddenly shrank, keeps the
// newest ones, copies to the extra folder, and purges old audit rows once a local day.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/backup/folder.h"

namespace korvani::db {
class Pool;
}

namespace korvani::backup {

inline constexpr std::chrono::seconds kAutoBackupPause{3600};

// What the database start hands the task: where pg_dump is, and how to reach the server.
struct AutoBackupInputs {
  std::filesystem::path install_root;
  std::string user;
  std::string password;
  std::uint16_t port = 0;
};

enum class PassOutcome { day_done, no_pg_dump, backed_up, failed };

// One pass at the moment `now`: nothing when the local day's archive exists; otherwise dump,
// archive, guard, write, prune, extra copy, status. Never throws.
PassOutcome auto_backup_pass(const std::filesystem::path& data_dir, const AutoBackupInputs& inputs, std::time_t now);

// The refusal of the size guard for a new archive of `archive_size` bytes holding a dump of
// `dump_size` bytes, dated `date`, against the backups of `folder`; nothing when it may be kept.
std::optional<std::string> size_guard_refusal(const std::filesystem::path& folder, const CivilDate& date,
                                              std::uint64_t archive_size, std::uint64_t dump_size);

struct BuiltArchive;

// The file work of one automatic backup once its archive is built: size guard, write, prune,
// extra copy. Gives the final path or throws korvani::Error.
std::filesystem::path auto_backup_job(const BuiltArchive& archive, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& folder, const std::filesystem::path& tmp,
                                      const std::filesystem::path& final_path, const CivilDate& date,
                                      std::time_t now);

// The task's loop with its clock, sleep and purge given: a pass at once, the purge check
// after it, then a pause; ends when `sleep` answers false (only tests stop it).
struct AutoBackupLoop {
  std::function<std::filesystem::path()> data_dir;
  AutoBackupInputs inputs;
  std::function<std::time_t()> now;
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<void()> purge;
};
void run_auto_backup_loop(const AutoBackupLoop& loop);

// Starts the background task once; it runs until the process ends.
void start_auto_backup_task(std::shared_ptr<db::Pool> pool, std::filesystem::path install_root,
                            std::string user, std::string password, std::uint16_t port);

}  // namespace korvani::backup
