// The write routes of both return kinds: they read the caller and the body and call the save once.
#include "server/returns/routes.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/json/json.h"
#include "server/returns/save.h"
#include "server/text.h"

namespace korvani::returns {

namespace {

namespace rec = api::returns;
// Binds the create, edit and delete URLs of both return kinds to their saves. Each handler
// authenticates the caller before it touches the body or the id, then hands over the caller's
// `sub` as the user. The templates take the request type and the save, or the return kind, as
// parameters, so both kinds run the same steps.
constexpr std::string_view kInvalidEdit = "Dữ liệu phiếu trả không hợp lệ: ";

http::Response answer(const json::Value& v) { return http::Response::json(200, json::write(v)); }

// A number as a 64-bit integer (a fraction cut toward zero, held at the range's bounds); any
// other value is no token.
std::optional<std::int64_t> edit_token(const json::Value& body) {
  // The token is read before the body is checked against its record, so the body may still be an
  // array or a plain value here.
  if (!body.is_object()) return std::nullopt;
  const auto* v = body.find("expected_updated_at");
  if (!v || !v->is_number()) return std::nullopt;
  // Integers skip the double, which would turn 9007199254740993 into 9007199254740992 and spoil
  // the comparison with the stored time.
  return v->is_i64() ? v->as_i64() : saturating_i64(v->as_f64());
}

// The empty edit makes the save issue a new id and document number.
template <class Request, auto Save>
http::Response create(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto body = json::read_body<Request>(req);
  return answer(Save(app, caller.sub, body, std::nullopt));
}

template <class Request, auto Save>
http::Response update(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  // Kept as a raw value because expected_updated_at is no field of the request record; token and
  // record both come from this one read.
  const auto value = json::read_body_value(req);
  const auto token = edit_token(value);
  const auto body = json::from_value<Request>(value, kInvalidEdit);
  return answer(Save(app, caller.sub, body, ReturnEdit{std::string(req.param("id")), token}));
}

template <const ReturnKind& Kind>
http::Response remove(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  return answer(delete_return(app, caller.sub, Kind, std::string(req.param("id"))));
}

}  // namespace

std::vector<Route> return_write_routes() {
  return {
      {"POST", "/api/sale-returns", create<rec::CreateSaleReturnRequest, save_sale_return>},
      {"PUT", "/api/sale-returns/:id", update<rec::CreateSaleReturnRequest, save_sale_return>},
      {"DELETE", "/api/sale-returns/:id", remove<kSaleReturn>},
      {"POST", "/api/purchase-returns", create<rec::CreatePurchaseReturnRequest, save_purchase_return>},
      {"PUT", "/api/purchase-returns/:id", update<rec::CreatePurchaseReturnRequest, save_purchase_return>},
      {"DELETE", "/api/purchase-returns/:id", remove<kPurchaseReturn>},
  };
}

// The write routes come first in the joined list, then the read routes.
std::vector<Route> return_routes() {
  auto out = return_write_routes();
  auto reads = return_read_routes();
  out.insert(out.end(), reads.begin(), reads.end());
  return out;
}

}  // namespace korvani::returns
