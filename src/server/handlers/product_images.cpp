#include "server/handlers/product_images.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/json/json.h"
#include "server/master/image_files.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;
constexpr std::size_t kImageBodyLimit = 6 * 1024 * 1024;

void upload_image_sender(const http::Request& req, const AppState& app) { access::authenticate_request(req, app); }

http::Response upload_product_image(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const std::string id(req.param("id"));
  if (app.pool->query("SELECT COUNT(*) FROM products WHERE id = $1", {id})[0].i64(0) == 0)
    throw AppError::not_found("Không tìm thấy hàng hoá");
  const http::FormPart* file = &upload_file_part(req);
  const std::string ext = master::upload_extension(file->filename.empty() ? "upload" : file->filename);
  if (file->size() > kMaxImageBytes) throw AppError::bad_request("Ảnh quá lớn (tối đa 5MB)");
  const std::string_view bytes = file->bytes();  // a staged upload: a view of its file
  if (bytes.size() != file->size()) throw AppError::internal(Error("không đọc được tệp tải lên đã lưu tạm"));
  // The name is the product's id; an id that is not a plain file name never reaches the disk.
  const std::string filename = id + "." + ext;
  if (!master::plain_file_name(filename)) throw AppError::bad_request("Tên tệp không hợp lệ");
  master::write_image(filename, bytes);
  auto tx = app.pool->begin();
  tx.exec("UPDATE products SET image_filename = $1, updated_at = $2 WHERE id = $3", {filename, unix_now(), id});
  tx.commit();
  return http::Response::json(
      200, json::write(json::Value::object({{"data", json::Value::object({{"image_filename", filename}})}})));
}

http::Response get_product_image(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  // The router matched the raw path; the capture is decoded, so "%2F" arrives here as "/".
  const std::string name(req.param("filename"));
  if (!master::plain_file_name(name)) throw AppError::bad_request("Tên tệp không hợp lệ");
  auto bytes = master::read_image(name);
  if (!bytes) throw AppError::not_found("Không tìm thấy ảnh");
  http::Response res;
  res.status = 200;
  res.body = std::move(*bytes);
  // Only a picture that runs nothing is shown in place; any other file put in the folder (a
  // page, an SVG with script) goes out as a download, so it never runs under our origin.
  const std::string_view type = master::image_mime_type(name);
  if (type.starts_with("image/") && shown_inline(type)) {
    res.set_header("Content-Type", std::string(type));
  } else {
    res.set_header("Content-Type", "application/octet-stream");
    res.set_header("Content-Disposition", content_disposition("application/octet-stream", name));
  }
  // Browsers must take the type as sent, never guess a page from the bytes.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "private, max-age=3600");
  return res;
}

}  // namespace

std::vector<Route> product_image_routes() {
  return {
      {"POST", "/api/products/:id/image", upload_product_image, kImageBodyLimit, BodyKind::Multipart,
       upload_image_sender},
      {"GET", "/api/products/images/:filename", get_product_image},
  };
}

}  // namespace korvani::handlers
