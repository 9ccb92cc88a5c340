/*
 * Keeps the catalogue of units, which products and other tables refer to by name and not by id. A
 * rename therefore carries the new name into those tables within one transaction. Creating and
 * renaming both trim the name, refuse an empty one and turn a unique violation into a conflict
 * answer. Deleting is refused while the products table still holds the name as a product's unit.
 */
#include "server/handlers/units.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/master_records.h"
#include "server/master/sql_state.h"
#include "server/master/units.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace master_rec = api::master;
using json::Value;

http::Response list_units(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<master_rec::UnitListQuery>(req);
  // Without a search text the pattern is "%%", which matches every name. Both sides lose their
  // accents and case is ignored, so "hop" finds "Hộp".
  std::vector<master_rec::UnitRecord> units;
  for (auto row : app.pool->query(
           "SELECT id, name, created_at FROM units WHERE unaccent(name) ILIKE unaccent($1) ORDER BY name",
           {"%" + q.search.value_or("") + "%"}))
    units.push_back({row.str(0), row.str(1), row.i64(2)});
  return http::Response::json(200, json::write_data_list(units));
}

http::Response create_unit(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::UnitRequest>(req);
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Tên đơn vị không được để trống");
  master_rec::UnitRecord unit{new_ulid(), name, unix_now()};
  // The insert itself detects a duplicate, with no lookup beforehand, so two requests at the same
  // moment cannot both pass. The test looks at the exception in flight and therefore belongs
  // inside the catch block.
  try {
    app.pool->query("INSERT INTO units (id, name, created_at) VALUES ($1, $2, $3)", {unit.id, name, unit.created_at});
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict("Đơn vị '" + name + "' đã tồn tại");
    throw;
  }
  return http::Response::json(200, json::write_data(unit));
}

http::Response rename_unit(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::UnitRequest>(req);
  const auto id = std::string(req.param("id"));
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Tên đơn vị không được để trống");
  // Shared by the two successful exits, so an unchanged name gets the same answer as a real
  // rename.
  auto answer = [&] {
    return http::Response::json(
        200, json::write(Value::object({{"data", Value::object({{"id", id}, {"name", name}})}})));
  };
  auto tx = app.pool->begin();
  // The row lock lasts until the transaction ends, so a second rename of this unit waits and then
  // reads the name the first one left. That matters because the old name is the key for all the
  // updates below.
  auto stored = tx.exec("SELECT name FROM units WHERE id = $1 FOR UPDATE", {id});
  if (stored.empty()) throw AppError::not_found("Đơn vị không tồn tại");
  const std::string old_name = stored[0].str(0);
  if (old_name == name) return answer();

  // The catalogue row changes first, so a name taken by another unit stops the rename before any
  // product is touched.
  try {
    tx.savepoint([&] { tx.exec("UPDATE units SET name = $1 WHERE id = $2", {name, id}); });
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict("Đơn vị '" + name + "' đã tồn tại");
    throw;
  }
  // Finds a product that uses both names, counting its main unit and its further units together.
  // If its unit is "box" and it also has "carton", renaming "carton" to "box" would leave it with
  // two units of one name. The catalogue's unique check does not cover this, since it looks only
  // at names in the units table.
  auto both = tx.exec(
      "SELECT p.code FROM (SELECT id AS product_id, unit AS unit_name FROM products "
      "UNION ALL SELECT product_id, unit_name FROM product_units) u JOIN products p ON p.id = u.product_id "
      "GROUP BY p.id, p.code HAVING bool_or(u.unit_name = $1) AND bool_or(u.unit_name = $2) ORDER BY p.code LIMIT 1",
      {old_name, name});
  if (!both.empty())
    throw AppError::conflict("Không thể đổi tên: hàng " + both[0].str(0) + " đang dùng cả đơn vị '" + old_name +
                             "' và '" + name + "'");
  tx.exec("UPDATE products SET unit = $1 WHERE unit = $2", {name, old_name});
  tx.exec("UPDATE product_units SET unit_name = $1 WHERE unit_name = $2", {name, old_name});
  // The entry moves only when the new name has none yet; the delete then clears what stayed
  // behind. With "carton" alone it becomes "box" and the delete finds nothing; with both present
  // the update skips and the delete removes "carton".
  tx.exec("UPDATE units_must_round SET unit_name = $1 WHERE unit_name = $2 "
          "AND NOT EXISTS (SELECT 1 FROM units_must_round WHERE unit_name = $1)",
          {name, old_name});
  tx.exec("DELETE FROM units_must_round WHERE unit_name = $1", {old_name});
  for (const auto& table : master::unit_tables(tx)) {
    // A double quote would end the quoted identifier early, so it is dropped from the name before
    // the statement is built.
    std::string quoted;
    for (char c : table)
      if (c != '"') quoted += c;
    // The table names come from the information schema, never from the request.
    tx.exec("UPDATE \"" + quoted + "\" SET unit = $1 WHERE unit = $2", {name, old_name});
  }
  tx.commit();
  return answer();
}

http::Response delete_unit(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  auto tx = app.pool->begin();
  // Locking the row holds off a rename between reading the name, counting the products that use it
  // and deleting the unit.
  auto stored = tx.exec("SELECT name FROM units WHERE id = $1 FOR UPDATE", {id});
  if (stored.empty()) throw AppError::not_found("Đơn vị không tồn tại");
  auto users = tx.exec("SELECT COUNT(*) FROM products WHERE unit = $1", {stored[0].str(0)})[0].i64(0);
  if (users > 0)
    throw AppError::conflict("Không thể xoá: đang có " + std::to_string(users) + " sản phẩm dùng đơn vị này");
  tx.exec("DELETE FROM units WHERE id = $1", {id});
  tx.commit();
  return http::Response::json(200, R"({"message":"Đã xoá"})");
}

}  // namespace

std::vector<Route> unit_routes() {
  return {
      {"GET", "/api/units", list_units},
      {"POST", "/api/units", create_unit},
      {"PUT", "/api/units/:id", rename_unit},
      {"DELETE", "/api/units/:id", delete_unit},
  };
}

}  // namespace korvani::handlers
