// The backup list and the two restore routes: they find the file's content and hand it to
// the restore engine, then record the audit row of the attempt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/app_state.h"
#include "server/backup/folder.h"
#include "server/db/data_dir.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/files.h"
#include "server/handlers/admin_tools/routes.h"
#include "server/json/json.h"
#include "server/restore/engine.h"
#include "server/text.h"
#include "server/write_gate.h"

namespace fs = std::filesystem;

namespace korvani::handlers {
namespace {

constexpr std::size_t kMaxUploadBytes = 209'715'200;
constexpr std::size_t kUploadBodyLimit = 210'763'776;
constexpr std::string_view kBadName = "Tên bản sao lưu không hợp lệ";
constexpr std::string_view kNoSuchBackup = "Không tìm thấy bản sao lưu";

struct RestoreNamedReq {
  std::string name;
  static constexpr auto fields = json::fields("RestoreNamedReq", json::req("name", &RestoreNamedReq::name));
};

http::Response list_backups(const http::Request& req, const AppState& app) {
  require_backup_permission(req, app);
  const fs::path folder = db::data_dir() / "backups";
  struct Entry {
    std::int64_t created_at;
    json::Value value;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto path = it->path();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string name = path.filename().string();
      if (name.size() < 4 || !(name.ends_with(".sql") || name.ends_with(".zip"))) continue;
      const std::int64_t created = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
      entries.push_back({created, json::Value::object({
                                      {"created_at", created},
                                      {"kind", backup::backup_kind_word(backup::backup_kind(name))},
                                      {"name", restore::lossy_utf8(name)},
                                      {"path", restore::lossy_utf8(path.string())},
                                      {"size_bytes", static_cast<std::int64_t>(st.st_size)},
                                  })});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.created_at > b.created_at; });
  auto list = json::Value::array();
  for (auto& e : entries) list.push_back(std::move(e.value));
  return http::Response::json(200, json::write(json::Value::object({{"data", std::move(list)}})));
}

// The whole regular file at `path`, never through a link; nothing when it cannot be read.
std::optional<std::string> read_backup_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.reserve(static_cast<std::size_t>(st.st_size));
    ok = read_fd(fd, out);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// The engine, then the audit row of the attempt whatever its outcome, then its answer: one row
// a restore, which the engine writes itself with rows that went in, and this writes otherwise.
// `content` is a file read for the restore (handed over) or an upload the request holds (a view).
template <class Content>
http::Response restore_and_audit(const AppState& app, const std::string& user, std::string_view path,
                                 const std::string& source, Content&& content) {
  restore::RestoreCaller caller{user, std::string(path), source, restore::load_actor_names(*app.pool, user)};
  try {
    auto answer = restore::restore_from_zip(app, std::forward<Content>(content), &caller);
    if (!caller.audited) restore::audit_restore(*app.pool, caller, &answer, nullptr);
    return http::Response::json(200, json::write(answer));
  } catch (const AppError& e) {
    if (!caller.audited) restore::audit_restore(*app.pool, caller, nullptr, &e);
    throw;
  } catch (...) {
    auto e = AppError::internal_from_current();
    if (!caller.audited) restore::audit_restore(*app.pool, caller, nullptr, &e);
    throw e;
  }
}

http::Response restore_named(const http::Request& req, const AppState& app) {
  const auto user = require_backup_permission(req, app);
  RestoreNamedReq body;
  try {
    body = json::read_body<RestoreNamedReq>(req);
  } catch (const http::Rejection&) {
    if (body_text_holds_nul(req, "name")) throw AppError::bad_request(std::string(kBadName));
    throw;
  }
  const std::string name = trimmed(body.name);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos || name.size() < 4 ||
      !(name.ends_with(".zip") || name.ends_with(".sql")))
    throw AppError::bad_request(std::string(kBadName));
  auto content = read_backup_file(db::data_dir() / "backups" / name);
  if (!content) throw AppError::not_found(std::string(kNoSuchBackup));
  return restore_and_audit(app, user, kRestoreNamedPath, "bản sao lưu " + name, std::move(*content));
}

// Only a caller with the backup right may send an archive: judged before any of it is read.
void restore_upload_sender(const http::Request& req, const AppState& app) { require_backup_permission(req, app); }

http::Response restore_upload(const http::Request& req, const AppState& app) {
  const auto user = require_backup_permission(req, app);
  if (req.body_error) throw AppError::bad_request("Dữ liệu tải lên không hợp lệ: " + *req.body_error);
  int file_index = -1;
  for (std::size_t i = 0; i < req.parts.size(); ++i) {
    if (req.parts[i].name != "file") continue;
    if (req.parts[i].size() > kMaxUploadBytes) throw AppError::bad_request("File backup quá lớn (tối đa 200MB)");
    file_index = static_cast<int>(i);  // a later "file" part replaces an earlier one
  }
  if (req.body_over_limit) {
    if (req.over_limit_part >= 0 && static_cast<std::size_t>(req.over_limit_part) < req.parts.size() &&
        req.parts[static_cast<std::size_t>(req.over_limit_part)].name == "file")
      throw AppError::bad_request("File backup quá lớn (tối đa 200MB)");
    throw AppError::bad_request("Dữ liệu tải lên không hợp lệ: length limit exceeded");
  }
  if (file_index < 0) throw AppError::bad_request("Thiếu trường 'file'");
  // A large upload is read where it was staged, a view of its file, never a copy in memory.
  const auto& file = req.parts[static_cast<std::size_t>(file_index)];
  const std::string_view bytes = file.bytes();
  if (bytes.size() != file.size()) throw AppError::internal(Error("không đọc được tệp tải lên đã lưu tạm"));
  return restore_and_audit(app, user, kRestoreUploadPath, "tệp tải lên", bytes);
}

}  // namespace

std::vector<Route> restore_routes() {
  return {
      {"GET", "/api/tools/backups", list_backups},
      {"POST", kRestoreNamedPath, restore_named},
      {"POST", kRestoreUploadPath, restore_upload, kUploadBodyLimit, BodyKind::Multipart, restore_upload_sender},
  };
}

}  // namespace korvani::handlers
