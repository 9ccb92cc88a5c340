// Attachments: one file in the data directory's folder "attachments" and one row of the table
// attachments per upload. Who may see or change the files of a record follows the rights on
// that record's kind; the route permission layer maps no feature here, these checks decide.
#include <optional>
#include <string>

#include "server/access/authenticate.h"
#include "server/access/catalogue.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/data_folder.h"
#include "server/db/data_dir.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/attachments/routes.h"
#include "server/handlers/attachments/rules.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;

constexpr std::string_view kFolder = "attachments";
constexpr std::string_view kNoName = "tep-dinh-kem";
constexpr std::string_view kNotFound = "Không tìm thấy tệp đính kèm";
constexpr std::string_view kForeignType = "Không có quyền với loại chứng từ này";

constexpr std::string_view kInsert =
    "INSERT INTO attachments (id, entity_type, entity_id, stored_name, original_name, mime, size_bytes, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// ULIDs grow with time, so the id orders the uploads of one second newest first as well.
constexpr std::string_view kList =
    "SELECT id, original_name, mime, size_bytes, created_at FROM attachments "
    "WHERE entity_type = $1 AND entity_id = $2 ORDER BY created_at DESC, id DESC";
constexpr std::string_view kRow =
    "SELECT stored_name, original_name, mime, entity_type, entity_id FROM attachments WHERE id = $1";

struct AttachmentQuery {
  std::string entity_type;
  std::string entity_id;
  static constexpr auto fields =
      json::fields("AttachmentQuery", json::req("entity_type", &AttachmentQuery::entity_type),
                   json::req("entity_id", &AttachmentQuery::entity_id));
};

enum class Access { View, Edit };

DataFolder attachments_folder() { return DataFolder(db::data_dir(), std::string(kFolder)); }

// The folder path, created when missing.
std::filesystem::path attachments_dir() { return attachments_folder().path(); }

void require_attachment_right(db::Executor& db, const access::AuthUser& caller, std::string_view entity_type,
                              Access mode) {
  const auto feature = attachment_entity_feature(entity_type);
  if (mode == Access::View && feature) {
    access::require_feature_right(db, caller.sub, *feature, false);
    return;
  }
  const std::string role = access::caller_role(db, caller.sub).value_or("");
  if (access::is_owner_or_admin(role)) return;
  if (!feature) throw AppError::forbidden(std::string(kForeignType));
  // The edit refusal has its own wording, without the closing sentence of the view refusal.
  if (!access::role_has_right(db, role, *feature, true))
    throw AppError::forbidden("Vai trò '" + role + "' không có quyền sửa '" + std::string(*feature) + "'");
}

// The files of a record are as private as the record: where the caller may not read it, all
// four routes answer as reading it does. Only sale orders have a rule of their own today (the
// own-sales rule); a record that is not there (deleted, or never checked) hides nothing.
void require_record_readable(db::Executor& db, const access::AuthUser& caller, std::string_view entity_type,
                             std::string_view entity_id) {
  if (entity_type == "sale") access::require_sale_order_readable(db, caller.sub, entity_id);
}

// Every route of a record's files: the right on its kind, then the record's own visibility.
void require_attachment_access(db::Executor& db, const access::AuthUser& caller, std::string_view entity_type,
                               std::string_view entity_id, Access mode) {
  require_attachment_right(db, caller, entity_type, mode);
  require_record_readable(db, caller, entity_type, entity_id);
}

struct StoredAttachment {
  std::string stored_name, original_name;
  std::optional<std::string> mime;
  std::string entity_type, entity_id;
};

// The row of the path's id; NotFound when there is none.
StoredAttachment stored_attachment(db::Executor& db, const http::Request& req) {
  const auto found = db.run(kRow, {req.param("id")});
  const auto row = found.first();
  if (!row) throw AppError::not_found(std::string(kNotFound));
  return {row->str(0), row->str(1), row->opt_str(2), row->str(3), row->str(4)};
}

Value attachment_object(std::string_view id, std::string_view original_name, const std::optional<std::string>& mime,
                        std::int64_t size_bytes, std::int64_t created_at) {
  return Value::object({{"created_at", created_at},
                        {"id", id},
                        {"mime", mime ? Value(*mime) : Value()},
                        {"original_name", original_name},
                        {"size_bytes", size_bytes}});
}

// A part's file name or type becomes a text column: bytes that are no UTF-8 text, or a NUL,
// cannot be stored and would only fail at the database.
void require_storable(std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
    throw AppError::bad_request("Dữ liệu tải lên không hợp lệ: tên hoặc kiểu tệp không phải văn bản UTF-8");
}

http::Response list_attachments(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  const auto q = json::read_query<AttachmentQuery>(req);
  auto& pool = *app.pool;
  require_attachment_access(pool, caller, q.entity_type, q.entity_id, Access::View);
  Value rows = Value::array();
  for (auto r : pool.query(kList, {q.entity_type, q.entity_id}))
    rows.push_back(attachment_object(r.view(0), r.view(1), r.opt_str(2), r.i64(3), r.i64(4)));
  return http::Response::json(200, json::write(Value::object({{"data", std::move(rows)}})));
}

// The caller, and their right to attach to the record the query names: all from the head.
std::pair<access::AuthUser, AttachmentQuery> upload_caller(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<AttachmentQuery>(req);
  if (trimmed(q.entity_type).empty() || trimmed(q.entity_id).empty())
    throw AppError::bad_request("Thiếu entity_type/entity_id");
  require_attachment_access(*app.pool, caller, q.entity_type, q.entity_id, Access::Edit);
  return {std::move(caller), std::move(q)};
}

void upload_sender(const http::Request& req, const AppState& app) { upload_caller(req, app); }

http::Response upload_attachment(const http::Request& req, const AppState& app) {
  const auto [caller, q] = upload_caller(req, app);
  auto& pool = *app.pool;
  attachments_dir();
  // A body too long to be read at all is as good as a file too large for the route.
  const http::FormPart& file = upload_file_part(req, true);
  require_storable(file.filename);
  require_storable(file.content_type);
  const std::string original_name = file.filename.empty() ? std::string(kNoName) : file.filename;
  const std::optional<std::string> mime =
      file.content_type.empty() ? std::nullopt : std::optional<std::string>(file.content_type);
  const std::string ext = attachment_extension(original_name);
  if (file.size() > kMaxAttachmentBytes) throw AppError::bad_request("Tệp quá lớn (tối đa 25MB)");
  const std::string id = new_ulid();
  const std::string stored_name = id + "." + ext;
  const std::string_view bytes = file.bytes();  // a staged upload: a view of its file
  if (bytes.size() != file.size()) throw AppError::internal(Error("không đọc được tệp tải lên đã lưu tạm"));
  // The file goes first: a row never names a file that was not written.
  attachments_folder().write(stored_name, bytes);
  const auto size = static_cast<std::int64_t>(bytes.size());
  const std::int64_t created_at = unix_now();
  pool.query(kInsert, {id, q.entity_type, q.entity_id, stored_name, original_name,
                       mime ? db::Param(*mime) : db::Param(nullptr), size, created_at});
  return http::Response::json(
      200, json::write(Value::object({{"data", attachment_object(id, original_name, mime, size, created_at)}})));
}

http::Response delete_attachment(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const auto row = stored_attachment(pool, req);
  require_attachment_access(pool, caller, row.entity_type, row.entity_id, Access::Edit);
  // A stored name that could reach outside the folder is never used as a path: only the row goes.
  if (!unsafe_stored_name(row.stored_name)) attachments_folder().remove(row.stored_name);
  pool.query("DELETE FROM attachments WHERE id = $1", {req.param("id")});
  return http::Response::json(200, json::write(Value::object({{"message", "Đã xoá"}})));
}

http::Response download_attachment(const http::Request& req, const AppState& app) {
  const auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  const auto row = stored_attachment(pool, req);
  require_attachment_access(pool, caller, row.entity_type, row.entity_id, Access::View);
  if (unsafe_stored_name(row.stored_name)) throw AppError::bad_request("Tên tệp không hợp lệ");
  auto bytes = attachments_folder().read(row.stored_name);
  if (!bytes) throw AppError::not_found("Tệp không còn trên máy");
  const std::string type = usable_mime(row.mime).value_or(std::string(mime_type_or_binary(row.stored_name)));
  http::Response res;
  res.status = 200;
  res.body = std::move(*bytes);
  res.set_header("Content-Type", type);
  res.set_header("Content-Disposition", content_disposition(type, row.original_name));
  // Browsers must take the type as sent, so an uploaded page or script never runs here.
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace

std::vector<Route> attachment_routes() {
  return {
      {"GET", "/api/attachments", list_attachments},
      {"POST", "/api/attachments", upload_attachment, kAttachmentBodyLimit, BodyKind::Multipart, upload_sender},
      {"DELETE", "/api/attachments/:id", delete_attachment},
      {"GET", "/api/attachments/:id/download", download_attachment},
  };
}

}  // namespace korvani::handlers
