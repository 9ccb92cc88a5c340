/*
 * Serves the product, customer and supplier group catalogues: listing, creation, edit and
 * deletion. Product handlers carry their own SQL, while customers and suppliers share three
 * templates that take their statements and messages from a PartnerGroupKind. A write
 * authenticates, validates, opens a transaction, checks for a clashing code or for members, and
 * only then changes the row and commits; a refusal throws before the commit is reached. Codes are
 * compared without regard to letter case.
 */
#include "server/handlers/groups.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/master_records.h"
#include "server/master/codes.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace master_rec = api::master;

// Runs the caller's query and reads it by position: id, code, name, created_at. The SQL text must
// come from a constant in this code, as it is executed as given.
http::Response list_groups(const http::Request& req, const AppState& app, std::string_view sql) {
  access::authenticate_request(req, app);
  std::vector<master_rec::GroupRecord> groups;
  for (auto row : app.pool->query(sql)) {
    std::optional<std::string> code;
    // A group may have no code; NULL stays an empty optional instead of turning into an empty
    // string.
    if (!row.is_null(1)) code = row.str(1);
    groups.push_back({row.str(0), code, row.str(2), row.i64(3)});
  }
  return http::Response::json(200, json::write_data_list(groups));
}

// In PostgreSQL an ascending sort puts NULL last, so groups without a code follow the coded ones,
// ordered by name among themselves.
http::Response list_product_groups(const http::Request& req, const AppState& app) {
  return list_groups(req, app, "SELECT id, code, name, created_at FROM product_groups ORDER BY code, name");
}
http::Response list_customer_groups(const http::Request& req, const AppState& app) {
  return list_groups(req, app, "SELECT id, code, name, created_at FROM customer_groups ORDER BY code, name");
}
http::Response list_supplier_groups(const http::Request& req, const AppState& app) {
  return list_groups(req, app, "SELECT id, code, name, created_at FROM supplier_groups ORDER BY code, name");
}

// Folds a missing code and a blank one into the same empty result. On creation that asks for a
// generated code, on an edit it leaves the stored code alone; " N1 " comes back as "N1".
std::optional<std::string> typed_group_code(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  auto t = trimmed(*code);
  if (t.empty()) return std::nullopt;
  return t;
}

// The name is checked before the transaction opens, so a blank one costs no database work beyond
// the authentication.
http::Response create_product_group(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::CreateGroupRequest>(req);
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  auto tx = app.pool->begin();
  // Group codes are typed freely, whatever the setting for other master codes says.
  auto typed = typed_group_code(body.code);
  // The generator gets the same transaction as the insert below, so it sees this transaction's
  // state.
  const std::string code = typed ? *typed : master::next_master_code(tx, master::GroupTable::product_groups);
  // Checks generated codes as well as typed ones, because a code typed earlier may already hold
  // the next generated value.
  if (tx.exec("SELECT COUNT(*) FROM product_groups WHERE LOWER(code) = LOWER($1)", {code})[0].i64(0) > 0)
    throw AppError::bad_request("Mã nhóm sản phẩm '" + code + "' đã tồn tại");
  // The record is built before the insert so that the stored row and the answer carry the same id
  // and time.
  master_rec::GroupRecord group{new_ulid(), code, name, unix_now()};
  tx.exec("INSERT INTO product_groups (id, code, name, created_at) VALUES ($1, $2, $3, $4)",
          {group.id, code, name, group.created_at});
  tx.commit();
  return http::Response::json(200, json::write_data(group));
}

// Takes the same request type as creation, but a missing code means "unchanged" here. The name is
// required in either case.
http::Response update_product_group(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::CreateGroupRequest>(req);
  const auto id = req.param("id");
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  auto tx = app.pool->begin();
  std::uint64_t changed = 0;
  // Two statements instead of one: without a typed code the update must not touch the code column.
  if (auto code = typed_group_code(body.code)) {
    // Leaving out the edited id lets a group change only the letter case of its own code, say "n1"
    // to "N1".
    if (tx.exec("SELECT COUNT(*) FROM product_groups WHERE LOWER(code) = LOWER($1) AND id <> $2", {*code, id})[0].i64(0) > 0)
      throw AppError::bad_request("Mã nhóm sản phẩm '" + *code + "' đã tồn tại");
    changed = tx.exec("UPDATE product_groups SET name = $1, code = $2 WHERE id = $3", {name, *code, id}).affected_rows();
  } else {
    changed = tx.exec("UPDATE product_groups SET name = $1 WHERE id = $2", {name, id}).affected_rows();
  }
  // No row matched the id. A group given the name it already has still counts as one affected row
  // in PostgreSQL, so an unchanged edit is not mistaken for a missing group.
  if (changed == 0) throw AppError::not_found("Không tìm thấy nhóm hàng hoá");
  tx.commit();
  // The answer repeats only the id and the trimmed name; a changed code is not part of it.
  return http::Response::json(
      200, json::write(json::Value::object({{"data", json::Value::object({{"id", std::string(id)}, {"name", name}})}})));
}

http::Response delete_product_group(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  auto tx = app.pool->begin();
  // Counting members first gives the user a reason for the refusal; a group without products goes
  // on to the delete, where an unknown id shows up as zero rows.
  if (tx.exec("SELECT COUNT(*) FROM products WHERE product_group_id = $1", {id})[0].i64(0) > 0)
    throw AppError::conflict("Không xoá được nhóm đang có hàng hoá");
  if (tx.exec("DELETE FROM product_groups WHERE id = $1", {id}).affected_rows() == 0)
    throw AppError::not_found("Không tìm thấy nhóm hàng hoá");
  tx.commit();
  return http::Response::json(200, R"({"message":"Đã xoá"})");
}

// Customer and supplier groups: the same catalogue twice, in the words of each.
struct PartnerGroupKind {
  // The instances below are filled by position, and the eleven values after this type must keep
  // this order: several neighbours are string_views, so a swap would still compile.
  master::GroupTable table;
  // The templates fix the parameters of these statements. count_code_sql takes the code;
  // count_other_code_sql the code and id; insert_sql id, code, name and time; rename_sql name and
  // id; recode_sql name, code and id; members_sql and delete_sql the id.
  std::string_view count_code_sql, count_other_code_sql, insert_sql, rename_sql, recode_sql, members_sql, delete_sql;
  std::string_view duplicate_prefix, members_refusal, not_found;
};

// A change to one statement here usually has a twin in kSupplierGroups, since both run through the
// same handlers with the same parameters.
const PartnerGroupKind kCustomerGroups{
    master::GroupTable::customer_groups,
    "SELECT COUNT(*) FROM customer_groups WHERE LOWER(code) = LOWER($1)",
    "SELECT COUNT(*) FROM customer_groups WHERE LOWER(code) = LOWER($1) AND id <> $2",
    "INSERT INTO customer_groups (id, code, name, created_at) VALUES ($1, $2, $3, $4)",
    "UPDATE customer_groups SET name = $1 WHERE id = $2",
    "UPDATE customer_groups SET name = $1, code = $2 WHERE id = $3",
    "SELECT COUNT(*) FROM customers WHERE customer_group_id = $1",
    "DELETE FROM customer_groups WHERE id = $1",
    "Mã nhóm khách hàng '",
    "Không xoá được nhóm đang có khách hàng",
    "Không tìm thấy nhóm khách hàng",
};

const PartnerGroupKind kSupplierGroups{
    master::GroupTable::supplier_groups,
    "SELECT COUNT(*) FROM supplier_groups WHERE LOWER(code) = LOWER($1)",
    "SELECT COUNT(*) FROM supplier_groups WHERE LOWER(code) = LOWER($1) AND id <> $2",
    "INSERT INTO supplier_groups (id, code, name, created_at) VALUES ($1, $2, $3, $4)",
    "UPDATE supplier_groups SET name = $1 WHERE id = $2",
    "UPDATE supplier_groups SET name = $1, code = $2 WHERE id = $3",
    "SELECT COUNT(*) FROM suppliers WHERE supplier_group_id = $1",
    "DELETE FROM supplier_groups WHERE id = $1",
    "Mã nhóm nhà cung cấp '",
    "Không xoá được nhóm đang có nhà cung cấp",
    "Không tìm thấy nhóm nhà cung cấp",
};

// The prefix ends with an opening quote and the closing one is added here, so a new
// duplicate_prefix has to end the same way. Returns the error and leaves the throw to the caller.
AppError duplicate_group_code(const PartnerGroupKind& kind, const std::string& code) {
  return AppError::bad_request(std::string(kind.duplicate_prefix) + code + "' đã tồn tại");
}

// The kind is a template parameter, not an argument, so that each instance has the plain handler
// signature the route table takes. That needs an object with static storage, which the two
// constants are.
template <const PartnerGroupKind& kind>
http::Response create_partner_group(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::CreateGroupRequest>(req);
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  auto tx = app.pool->begin();
  auto typed = typed_group_code(body.code);
  // kind.table picks the group table to generate for and must name the same table as the
  // statements in kind.
  const std::string code = typed ? *typed : master::next_master_code(tx, kind.table);
  if (tx.exec(kind.count_code_sql, {code})[0].i64(0) > 0) throw duplicate_group_code(kind, code);
  master_rec::GroupRecord group{new_ulid(), code, name, unix_now()};
  tx.exec(kind.insert_sql, {group.id, code, name, group.created_at});
  tx.commit();
  return http::Response::json(200, json::write_data(group));
}

// Works like the product edit: an empty code selects rename_sql, a typed one is checked against
// the other groups and goes through recode_sql.
template <const PartnerGroupKind& kind>
http::Response update_partner_group(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::CreateGroupRequest>(req);
  const auto id = req.param("id");
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  auto tx = app.pool->begin();
  std::uint64_t changed = 0;
  if (auto code = typed_group_code(body.code)) {
    if (tx.exec(kind.count_other_code_sql, {*code, id})[0].i64(0) > 0) throw duplicate_group_code(kind, *code);
    changed = tx.exec(kind.recode_sql, {name, *code, id}).affected_rows();
  } else {
    changed = tx.exec(kind.rename_sql, {name, id}).affected_rows();
  }
  if (changed == 0) throw AppError::not_found(std::string(kind.not_found));
  tx.commit();
  return http::Response::json(
      200, json::write(json::Value::object({{"data", json::Value::object({{"id", std::string(id)}, {"name", name}})}})));
}

// Members are counted in customers or suppliers, depending on the kind, and one is enough for a
// conflict. An unknown id has no members and is reported by the delete instead.
template <const PartnerGroupKind& kind>
http::Response delete_partner_group(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  auto tx = app.pool->begin();
  if (tx.exec(kind.members_sql, {id})[0].i64(0) > 0) throw AppError::conflict(std::string(kind.members_refusal));
  if (tx.exec(kind.delete_sql, {id}).affected_rows() == 0) throw AppError::not_found(std::string(kind.not_found));
  tx.commit();
  return http::Response::json(200, R"({"message":"Đã xoá"})");
}

}  // namespace

// Product groups use their own handlers; the other two pair one list handler with three template
// instances. The kind in an instance must fit the path, as nothing else ties them together.
std::vector<Route> group_routes() {
  return {
      {"GET", "/api/product-groups", list_product_groups},
      {"POST", "/api/product-groups", create_product_group},
      {"PUT", "/api/product-groups/:id", update_product_group},
      {"DELETE", "/api/product-groups/:id", delete_product_group},
      {"GET", "/api/customer-groups", list_customer_groups},
      {"GET", "/api/supplier-groups", list_supplier_groups},
      {"POST", "/api/customer-groups", create_partner_group<kCustomerGroups>},
      {"PUT", "/api/customer-groups/:id", update_partner_group<kCustomerGroups>},
      {"DELETE", "/api/customer-groups/:id", delete_partner_group<kCustomerGroups>},
      {"POST", "/api/supplier-groups", create_partner_group<kSupplierGroups>},
      {"PUT", "/api/supplier-groups/:id", update_partner_group<kSupplierGroups>},
      {"DELETE", "/api/supplier-groups/:id", delete_partner_group<kSupplierGroups>},
  };
}

}  // namespace korvani::handlers
