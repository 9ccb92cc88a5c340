// The list of base units whose quantities must stay whole (bricks, bars, bags).
#include "server/inventory/routes.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/inventory/common.h"
#include "server/inventory/records.h"
#include "server/json/json.h"
#include "server/master/sql_state.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

using json::Value;

// Authentication comes first, so a refused caller causes no query. The list is not paged: the
// answer holds the whole table, sorted by unit_name.
http::Response list_units_must_round(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  Value rows = Value::array();
  for (auto row : app.pool->query("SELECT id, unit_name, note, created_at FROM units_must_round ORDER BY unit_name")) {
    // The indices 0 to 3 follow the column order of the SELECT, so moving a column there means
    // renumbering here.
    rows.push_back(Value::object({{"id", row.str(0)},
                                  {"unit_name", row.str(1)},
                                  {"note", text_or_null(row.opt_str(2))},
                                  {"created_at", row.i64(3)}}));
  }
  return http::Response::json(200, json::write(Value::object({{"data", std::move(rows)}})));
}

http::Response create_unit_must_round(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<api::inventory::UpsertRequest>(req);
  // Trimming comes before the empty check, so a name made of blanks is refused too, and the
  // trimmed form is what gets stored and sent back.
  const std::string name = trimmed(body.unit_name);
  if (name.empty()) throw AppError::bad_request("Tên đơn vị không được để trống");
  const auto id = new_ulid();
  try {
    app.pool->query("INSERT INTO units_must_round (id, unit_name, note, created_at) VALUES ($1, $2, $3, $4)",
                    {id, name, body.note, unix_now()});
  } catch (...) {
    // A duplicate name shows up as a failed INSERT instead of being looked up first, which leaves
    // no gap between check and write for a second request. The test inspects the exception being
    // handled, so it has to stay inside the catch block; other errors pass on unchanged.
    if (master::unique_violation_in_flight()) throw AppError::bad_request("Đơn vị '" + name + "' đã tồn tại");
    throw;
  }
  return http::Response::json(
      200, json::write(Value::object({{"data", Value::object({{"id", id}, {"unit_name", name}})}})));
}

http::Response delete_unit_must_round(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  // The affected row count doubles as the existence check, so deleting the same id a second time
  // answers not found.
  if (app.pool->query("DELETE FROM units_must_round WHERE id = $1", {req.param("id")}).affected_rows() == 0)
    throw AppError::not_found("Không tìm thấy đơn vị");
  return http::Response::json(200, json::write(Value::object({{"data", Value::object({{"deleted", true}})}})));
}

}  // namespace

std::vector<Route> units_must_round_routes() {
  return {
      {"GET", "/api/units-must-round", list_units_must_round},
      {"POST", "/api/units-must-round", create_unit_must_round},
      {"DELETE", "/api/units-must-round/:id", delete_unit_must_round},
  };
}

}  // namespace korvani::inventory
