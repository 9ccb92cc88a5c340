/*
 * Keeps one automatic archive per local day and triggers the audit purge, all from one detached
 * thread. Control runs from the loop to the pass, which builds the archive in memory and hands it
 * to the file job. What one pass leaves for the next lies on disk: the day's finished file, which
 * ends later passes early, and the status fields in the backup configuration. Only the date of the
 * last purge check is held in memory.
 */
#include "server/backup/backup_tasks.h"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "server/audit/audit_store.h"
#include "server/backup/archive.h"
#include "server/backup/dump.h"
#include "server/backup/extra_copy.h"
#include "server/db/data_dir.h"
#include "server/error.h"
#include "server/logging.h"

namespace fs = std::filesystem;

namespace korvani::backup {
namespace {

constexpr std::string_view kAutoLog = log::kDb;
// The database the embedded server keeps the program's data in.
constexpr std::string_view kDatabaseName = "korvani";

// Year decides first, then month, then day, so 2024-12-31 is earlier than 2025-01-01. Equal dates
// are not earlier.
bool earlier(const CivilDate& a, const CivilDate& b) {
  return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

struct FileFacts {
  fs::path path;
  std::uint64_t size = 0;
  struct timespec mtime {};
};

// A failed stat of whatever cause gives nothing, so callers read an empty result as "no such
// file".
std::optional<FileFacts> facts(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{path, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

// Strict: equal stamps are not newer. Nanoseconds count only within the same second.
bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Leaves last_auto_at alone, so the time of the last success stays beside the newer error.
void record_failure(const fs::path& data_dir, const std::string& text) {
  try {
    update_backup_config(data_dir, [&](BackupConfig& c) { c.last_auto_error = text; });
  } catch (...) {
    // The pass's outcome goes to the log all the same.
  }
  log::warn(kAutoLog, "Sao lưu tự động thất bại (bỏ qua): " + text);
}

}  // namespace

// One scan of the folder picks the base, and the new size must reach half of it. With a base of
// 1000 bytes, 499 is refused and 500 is kept.
std::optional<std::string> size_guard_refusal(const fs::path& folder, const CivilDate& date,
                                              std::uint64_t archive_size, std::uint64_t dump_size) {
  // The newest automatic backup of an earlier day.
  std::optional<std::pair<CivilDate, std::string>> previous;
  std::optional<FileFacts> newest_manual;
  for (auto& name : list_file_names(folder)) {
    if (auto d = parse_auto_backup_date(name)) {
      // A file dated the same day or later is no predecessor.
      if (!earlier(*d, date)) continue;
      // The name breaks a tie between files of one date, so the choice does not hang on the
      // listing order.
      if (!previous || std::tie(previous->first.year, previous->first.month, previous->first.day, previous->second) <
                           std::tie(d->year, d->month, d->day, name))
        previous = {{*d, name}};
    } else if (backup_kind(name) == BackupKind::manual && name.size() > 4 &&
               name.compare(name.size() - 4, 4, ".zip") == 0) {
      // A manual archive is ranked by its modification time, not by its name.
      auto f = facts(folder / name);
      if (f && (!newest_manual || newer(f->mtime, newest_manual->mtime))) newest_manual = f;
    }
  }
  // Without an earlier automatic backup nothing is refused, even when manual archives exist.
  if (!previous) return std::nullopt;
  auto base = facts(folder / previous->second);
  if (!base) return std::nullopt;
  // A manual archive taken after the predecessor is the owner's word on the current size:
  // it becomes the base, so a database that really shrank does not stop the daily backup.
  if (newest_manual && newer(newest_manual->mtime, base->mtime)) base = newest_manual;
  const bool plain_dump = base->path.extension() == ".sql";
  // An old plain dump is compared with the new dump, not with its compressed archive.
  const std::uint64_t new_size = plain_dump ? dump_size : archive_size;
  // The zero test lets an empty base pass. The division rounds down, so a base of 1001 bytes also
  // asks for 500.
  if (base->size == 0 || new_size >= base->size / 2) return std::nullopt;
  return "Bỏ qua sao lưu tự động: bản mới (" + std::to_string(new_size) + " bytes) < 50% bản gần nhất " +
         base->path.string() + " (" + std::to_string(base->size) + " bytes) — có thể DB trắng. GIỮ các bản cũ.";
}

// The order protects the old backups: a refused or failed archive throws before pruning, so it
// costs none of them. The extra copy comes last and returns its failure as text, which is dropped
// here, so it cannot fail the day's backup.
fs::path auto_backup_job(const BuiltArchive& archive, const fs::path& data_dir, const fs::path& folder,
                         const fs::path& tmp, const fs::path& final_path, const CivilDate& date, std::time_t now) {
  if (auto refusal = size_guard_refusal(folder, date, archive.bytes.size(), archive.dump_size)) throw Error(*refusal);
  write_archive_file(tmp, final_path, archive.bytes);
  log_stage(kAutoLog, "đã ghi " + final_path.string(), archive.bytes.size());
  prune_auto_backups(folder);
  copy_to_extra_backup_dir(data_dir, final_path, static_cast<std::int64_t>(now));
  return final_path;
}

PassOutcome auto_backup_pass(const fs::path& data_dir, const AutoBackupInputs& inputs, std::time_t now) {
  fs::path folder;
  try {
    folder = ensure_backups_folder(data_dir);
  } catch (...) {
    record_failure(data_dir, error_text(std::current_exception()));
    return PassOutcome::failed;
  }
  // Taken from `now` once, so a dump that runs past midnight is still filed under the day it
  // began.
  const auto date = local_date(now);
  const auto final_path = folder / auto_backup_file_name(date);
  if (facts(final_path)) return PassOutcome::day_done;

  auto program = db::find_pg_tool(inputs.install_root, "pg_dump");
  if (!program) {
    log::warn(kAutoLog, "Không tìm thấy pg_dump trong " + inputs.install_root.string() + " — bỏ qua sao lưu");
    return PassOutcome::no_pg_dump;
  }
  try {
    // The builder calls this lambda with its own sink, so pg_dump's output is compressed as it
    // arrives.
    auto archive = build_backup_archive(
        [&](const DumpSink& sink) {
          stream_pg_dump(*program, std::to_string(inputs.port), inputs.user, inputs.password, kDatabaseName, {},
                         sink);
        },
        data_dir, kAutoLog, now);
    auto tmp = unfinished_path(final_path);
    auto written = auto_backup_job(archive, data_dir, folder, tmp, final_path, date, now);
    log::info(kAutoLog, "Đã sao lưu DB (tự động) → " + written.string());
  } catch (...) {
    record_failure(data_dir, error_text(std::current_exception()));
    return PassOutcome::failed;
  }
  // The archive is already in place, so a status that cannot be saved does not change the outcome.
  try {
    update_backup_config(data_dir, [&](BackupConfig& c) {
      c.last_auto_at = static_cast<std::int64_t>(now);
      c.last_auto_error.reset();
    });
  } catch (...) {
  }
  return PassOutcome::backed_up;
}

void run_auto_backup_loop(const AutoBackupLoop& loop) {
  // Starting from today means the first purge comes only after the local date has changed, not at
  // start-up.
  auto purged_on = local_date(loop.now());
  while (true) {
    fs::path data_dir;
    try {
      // When this throws, data_dir stays empty: the pass is skipped, but the purge check and the
      // pause still happen.
      data_dir = loop.data_dir();
    } catch (...) {
      log::warn(kAutoLog, "Sao lưu tự động thất bại (bỏ qua): " + error_text(std::current_exception()));
    }
    if (!data_dir.empty()) auto_backup_pass(data_dir, loop.inputs, loop.now());
    auto today = local_date(loop.now());
    if (std::tie(today.year, today.month, today.day) != std::tie(purged_on.year, purged_on.month, purged_on.day)) {
      loop.purge();
      purged_on = today;
    }
    if (!loop.sleep(kAutoBackupPause)) return;
  }
}

void start_auto_backup_task(std::shared_ptr<db::Pool> pool, fs::path install_root, std::string user,
                            std::string password, std::uint16_t port) {
  AutoBackupLoop loop;
  loop.data_dir = [] { return db::data_dir(); };
  loop.inputs = {std::move(install_root), std::move(user), std::move(password), port};
  loop.now = [] { return std::time(nullptr); };
  loop.sleep = [](std::chrono::seconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
  };
  // The closure shares ownership of the pool, which keeps it alive for the detached thread.
  loop.purge = [pool = std::move(pool)] { audit::purge_old_audit_logs(*pool); };
  std::thread([loop = std::move(loop)] { run_auto_backup_loop(loop); }).detach();
}

}  // namespace korvani::backup
