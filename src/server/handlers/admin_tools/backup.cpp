/*
 * Lets callers with the admin.backup right download a backup, store one on the server, and read or
 * change the folder for extra copies. Both kinds of backup stream a database dump into an archive
 * builder and get the finished archive back in memory. The download sends those bytes; the stored
 * one writes them to the backups folder and then copies the file to the extra folder. An error
 * text returned by that copy goes into the answer and does not fail the request.
 */
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/backup/archive.h"
#include "server/backup/dump.h"
#include "server/backup/extra_copy.h"
#include "server/backup/folder.h"
#include "server/db/data_dir.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/admin_tools/routes.h"
#include "server/json/json.h"
#include "server/json_text.h"
#include "server/text.h"
#include "server/time.h"

namespace fs = std::filesystem;

namespace korvani::handlers {
namespace {
constexpr std::string_view kBackupRefusal =
    "Bạn chưa được cấp quyền \"Sao lưu / Khôi phục dữ liệu\". Liên hệ chủ cửa hàng để được cấp.";
}  // namespace

// Either check stops the request by throwing, so a returned id means the caller is known and holds
// the right.
std::string require_backup_permission(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  access::require_feature_permission(*app.pool, caller.sub, "admin.backup", kBackupRefusal);
  return caller.sub;
}

// Parsing with exceptions off turns malformed JSON into a discarded value, which is no object, so
// the answer is false. The search runs on the decoded string and therefore also finds a NUL that
// was written as an escape.
bool body_text_holds_nul(const http::Request& req, std::string_view key) {
  auto doc = nlohmann::json::parse(req.body, nullptr, false);
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>().find('\0') != std::string::npos;
}

namespace {


struct BackupConfigReq {
  std::optional<std::string> extra_dir;
  static constexpr auto fields = json::fields("BackupConfigReq", json::opt("extra_dir", &BackupConfigReq::extra_dir));
};


// The dump streamed into its archive, each stage logged with its size.
std::string backup_archive(const AppState& app, const std::vector<std::string>& options) {
  try {
    return backup::build_backup_archive(
               [&](const backup::DumpSink& sink) { backup::stream_database_dump(app, options, sink); },
               db::data_dir(), backup::kBackupLog)
        .bytes;
  } catch (const AppError&) {
    // Passed on as it is; without this branch the catch-all below would turn a deliberate refusal
    // into an internal error.
    throw;
  } catch (const backup::TooManyMediaFiles& e) {
    throw AppError::bad_request(e.what());
  } catch (...) {
    throw AppError::internal_from_current();
  }
}

http::Response export_data(const http::Request& req, const AppState& app) {
  require_backup_permission(req, app);
  auto stamp = backup::file_timestamp();
  http::Response res;
  res.status = 200;
  // With these options the dump drops existing objects before it creates them, so it can be
  // restored over a filled database. The stored backup passes none.
  res.body = backup_archive(app, {"--clean", "--if-exists"});
  res.set_header("Content-Type", "application/zip");
  res.set_header("Content-Disposition", "attachment; filename=\"korvani-backup-" + stamp + ".zip\"");
  return res;
}

http::Response create_backup(const http::Request& req, const AppState& app) {
  require_backup_permission(req, app);
  const auto data_dir = db::data_dir();
  const auto folder = backup::ensure_backups_folder(data_dir);
  const auto stamp = backup::file_timestamp();
  // Built before the lock is taken: two requests may dump at the same time, and only their writing
  // takes turns.
  auto archive = backup_archive(app, {});
  const auto final_path = folder / ("korvani_" + stamp + ".zip");
  std::optional<std::string> copy_error;
  {
    // Backups asked for within one second share their file names, temporary ones too: written
    // side by side they would mix their bytes. One at a time, each leaves a whole archive (the
    // later one in place of the earlier) and the copy's status in the configuration stays whole.
    static std::mutex writing;
    std::lock_guard lock(writing);
    backup::write_archive_file(backup::unfinished_path(final_path), final_path, archive);
    backup::log_stage(backup::kBackupLog, "đã ghi " + final_path.string(), archive.size());
    // Needs the finished file at final_path, so it follows the write. A returned text ends up in
    // extra_copy_error while the answer stays 200.
    copy_error = backup::copy_to_extra_backup_dir(data_dir, final_path, unix_now());
  }
  auto data = json::Value::object({
      {"created_at", unix_now()},
      {"extra_copy_error", copy_error ? json::Value(*copy_error) : json::Value()},
      {"path", final_path.string()},
      {"size_bytes", static_cast<std::uint64_t>(archive.size())},
  });
  return http::Response::json(200, json::write(json::Value::object({{"data", std::move(data)}})));
}

http::Response config_answer(const backup::BackupConfig& config) {
  return http::Response::json(200, "{\"data\":{\"config\":" + backup::backup_config_json(config) + ",\"keep_days\":" +
                                       std::to_string(backup::kAutoBackupsKept) + "}}");
}

http::Response get_backup_config(const http::Request& req, const AppState& app) {
  require_backup_permission(req, app);
  return config_answer(backup::read_backup_config(db::data_dir()));
}

// Our body reader refuses a NUL in any text before a handler sees it; a folder holding one
// is answered as the folder refusal it is.
BackupConfigReq read_config_request(const http::Request& req) {
  try {
    return json::read_body<BackupConfigReq>(req);
  } catch (const http::Rejection&) {
    if (body_text_holds_nul(req, "extra_dir")) throw AppError::bad_request(std::string(backup::kAbsoluteFolderText));
    throw;
  }
}

http::Response set_backup_config(const http::Request& req, const AppState& app) {
  require_backup_permission(req, app);
  auto body = read_config_request(req);
  // Stays empty when extra_dir is missing, empty or only blanks, and saving it that way removes
  // the configured folder. A client that wants to keep the folder must send it again.
  std::optional<std::string> folder;
  if (body.extra_dir) {
    auto text = trimmed(*body.extra_dir);
    if (!text.empty()) folder = std::move(text);
  }
  if (folder) {
    // Both checks come before the configuration is touched, so a refused folder leaves the stored
    // one in force. The write test runs only on a path that passed the first check.
    if (auto refusal = backup::folder_path_refusal(*folder)) throw AppError::bad_request(*refusal);
    if (auto refusal = backup::check_folder_writable(*folder)) throw AppError::bad_request(*refusal);
  }
  auto saved = backup::update_backup_config(db::data_dir(), [&](backup::BackupConfig& c) {
    // The recorded outcome belongs to the folder it was seen in. Going from folder A to B clears
    // it; saving A again keeps it. The comparison has to come before the assignment below.
    if (c.extra_dir != folder) {
      c.last_extra_ok_at.reset();
      c.last_extra_error.reset();
      c.last_extra_error_at.reset();
    }
    c.extra_dir = folder;
  });
  return config_answer(saved);
}

}  // namespace

std::vector<Route> admin_tool_routes() {
  return {
      {"GET", "/api/tools/export", export_data},
      {"POST", "/api/tools/backup", create_backup},
      {"GET", "/api/tools/backup-config", get_backup_config},
      {"PUT", "/api/tools/backup-config", set_backup_config},
  };
}

}  // namespace korvani::handlers
