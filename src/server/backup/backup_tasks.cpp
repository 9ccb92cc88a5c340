#include "server/backup/backup_tasks.h"

#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "server/audit/audit_store.h"
#include "server/logging.h"

namespace fs = std::filesystem;

namespace korvani::backup {
namespace {

constexpr std::string_view kBackupLog = "korvani_desktop::server::backup";

bool is_raw_dump(const std::string& name) {
  return name == "korvani-auto.sql.tmp" ||
         (name.size() >= 9 && name.rfind("dump_", 0) == 0 && name.compare(name.size() - 4, 4, ".sql") == 0);
}

}  // namespace

void clean_backup_leftovers(const fs::path& data_dir) {
  std::size_t removed = 0;
  for (const auto& folder : {data_dir / "backups", data_dir / "backups" / "export-tmp"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2)) continue;
      if (!is_raw_dump(it->path().filename().string())) continue;
      if (fs::remove(it->path(), e2) && !e2) ++removed;
    }
  }
  if (removed > 0)
    log::info(kBackupLog, "Đã xoá " + std::to_string(removed) + " file dump thô (chưa gỡ bí mật) còn sót");
}

// Today's date on the machine's own clock and zone (TZ honoured), as yyyymmdd.
int local_date_key() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

void start_auto_backup_task(std::shared_ptr<db::Pool> pool, fs::path install_root, std::string user,
                            std::string password, std::uint16_t port) {
  // One round an hour for the life of the process. A round's dump, archive and prune come
  // with the backup tools; the daily purge of old audit rows runs here already.
  std::thread([pool = std::move(pool), install_root = std::move(install_root), user = std::move(user),
               password = std::move(password), port] {
    (void)install_root;
    (void)user;
    (void)password;
    (void)port;
    int purged_on = local_date_key();
    while (true) {
      if (int today = local_date_key(); today != purged_on) {
        audit::purge_old_audit_logs(*pool);
        purged_on = today;
      }
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }).detach();
}

}  // namespace korvani::backup
