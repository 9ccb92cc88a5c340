/*
 * Gives a document another number over HTTP: the handler identifies the caller, reads the body and
 * hands both to rules::rename_document_number, which does the work on the pool and returns the
 * number.
 */
#include "server/handlers/documents.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/rules/renaming.h"

namespace korvani::handlers {
namespace {

using json::Value;

http::Response rename_document_number(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::RenameDocBody>(req);
  auto no = rules::rename_document_number(*app.pool, caller.sub, body.doc_type, body.id, body.new_no);
  // The id is echoed from the body; the number is the one the rule returned.
  return http::Response::json(
      200, json::write(Value::object({{"data", Value::object({{"id", body.id}, {"no", std::move(no)}})}})));
}

}  // namespace

std::vector<Route> document_routes() {
  return {
      {"POST", "/api/documents/rename", rename_document_number, kSmallBodyLimit},
  };
}

}  // namespace korvani::handlers
