/*
 * Gives each of six kinds of coded master record a rename-code endpoint, all served by one handler
 * template that authenticates, reads the body and passes the path's id to rename_master_code with
 * a table chosen at compile time.
 */
#include "server/handlers/master_codes.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/json/json.h"
#include "server/json/master_records.h"
#include "server/master/rename_code.h"

namespace korvani::handlers {
namespace {

// The table is fixed by the route, never taken from the request.
template <master::CodedTable Table>
http::Response rename_code(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body<api::master::RenameCodeBody>(req);
  return http::Response::json(200, master::rename_master_code(*app.pool, caller.sub, Table, req.param("id"), body));
}

}  // namespace

std::vector<Route> master_code_routes() {
  using T = master::CodedTable;
  // The path and the template argument on a line must name the same table; nothing else ties them
  // together, and a mismatch would still compile.
  return {
      {"POST", "/api/customers/:id/rename-code", rename_code<T::customers>},
      {"POST", "/api/suppliers/:id/rename-code", rename_code<T::suppliers>},
      {"POST", "/api/products/:id/rename-code", rename_code<T::products>},
      {"POST", "/api/warehouses/:id/rename-code", rename_code<T::warehouses>},
      {"POST", "/api/accounts/:id/rename-code", rename_code<T::accounts>},
      {"POST", "/api/expense-codes/:id/rename-code", rename_code<T::expense_codes>},
  };
}

}  // namespace korvani::handlers
