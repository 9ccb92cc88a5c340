/*
 * Serves the warehouse endpoints: every handler checks the caller before it reads any input, then
 * queries PostgreSQL and answers in JSON. Creation, update and deletion run their write in one
 * transaction and commit last, so a refusal thrown on the way never reaches the commit. Deletion
 * removes the row only when nothing refers to it, and otherwise falls back to the step that marks
 * it inactive.
 */
#include "server/handlers/warehouses.h"

#include <array>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/master_records.h"
#include "server/master/codes.h"
#include "server/master/references.h"
#include "server/master/rows.h"
#include "server/master/sql_state.h"
#include "server/master/warehouse_stock.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

namespace master_rec = api::master;
using json::Value;

constexpr std::string_view kNoWarehouse = "Không tìm thấy kho";
constexpr std::string_view kNoManager = "Người quản lý kho không tồn tại";

// Pairs a sort name from the query with its column; the `w` alias must match the one in
// kWarehouseSelectSql.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kWarehouseSorts = {{
    {"code", "w.code"},
    {"name", "w.name"},
    {"is_active", "w.is_active"},
}};

http::Response list_warehouses(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<master_rec::ActiveListQuery>(req);
  // The search is bound as $1, not pasted into the text. Without one the pattern is "%%", which
  // matches every non-null name, so the WHERE needs no second form.
  std::string sql = std::string(master::kWarehouseSelectSql) +
                    " WHERE (unaccent(w.name) ILIKE unaccent($1) OR unaccent(w.code) ILIKE unaccent($1))" +
                    active_filter_sql(q.all.value_or(false), q.is_active, "w.is_active") + " " +
                    order_by_sql(q.sort_by, q.sort_dir, kWarehouseSorts, "ORDER BY w.code");
  std::vector<master_rec::WarehouseRecord> rows;
  for (auto row : app.pool->query(sql, {"%" + q.search.value_or("") + "%"}))
    rows.push_back(master::read_warehouse_row(row));
  return http::Response::json(200, json::write_data_list(rows));
}

http::Response get_warehouse(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto w = master::find_warehouse(*app.pool, req.param("id"));
  if (!w) throw AppError::not_found(std::string(kNoWarehouse));
  return http::Response::json(200, json::write_data(*w));
}

http::Response create_warehouse(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::CreateWarehouseRequest>(req);
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  const auto id = new_ulid();
  const auto now = unix_now();
  const bool manual = master::manual_codes_allowed(*app.pool);
  auto tx = app.pool->begin();
  std::string code;
  if (auto typed = typed_code(manual, body.code)) {
    code = *typed;
    // Ignores case, so "kho1" collides with "KHO1". Two creations at once can both count 0 here; a
    // unique violation from the INSERT is then turned into a conflict below.
    if (tx.exec("SELECT COUNT(*) FROM warehouses WHERE LOWER(code) = LOWER($1)", {code})[0].i64(0) > 0)
      throw AppError::conflict("Mã kho '" + code + "' đã tồn tại");
  } else {
    code = master::next_warehouse_code(tx);
  }
  master::require_reference(tx, master::Reference::user, body.manager_id, kNoManager);
  try {
    tx.exec("INSERT INTO warehouses (id, code, name, address, manager_id, is_active, created_at, updated_at) "
            "VALUES ($1,$2,$3,$4,$5,TRUE,$6,$6)",
            {id, code, name, body.address, body.manager_id, now});
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict("Mã kho đã tồn tại");
    throw;
  }
  // Read through `tx`: before the commit no other connection sees the new row.
  auto w = master::find_warehouse(tx, id);
  tx.commit();
  return http::Response::json(200, json::write_data(*w));
}

http::Response update_warehouse(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<master_rec::UpdateWarehouseRequest>(req);
  const auto id = req.param("id");
  const auto now = unix_now();
  const bool manual = master::manual_codes_allowed(*app.pool);
  auto tx = app.pool->begin();
  // Locks the row until the transaction ends, so that concurrent updates merge one after the other
  // and none writes back a stale field. Unlike FOR UPDATE, this lock still lets others insert rows
  // whose foreign key points here.
  auto rows = tx.exec("SELECT name, address, manager_id, is_active FROM warehouses WHERE id = $1 FOR NO KEY UPDATE", {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoWarehouse));
  auto r = rows[0];
  const bool was_active = r.boolean(3);
  // An absent field keeps its stored value, so leaving out the address or manager does not clear
  // it.
  const std::string name = body.name ? *body.name : r.str(0);
  const auto address = body.address ? body.address : r.opt_str(1);
  const auto manager = body.manager_id ? body.manager_id : r.opt_str(2);
  const bool active = body.is_active.value_or(was_active);
  // Only a manager sent now is checked; a stored one is kept as it is, so it cannot block an
  // unrelated edit.
  if (body.manager_id) master::require_reference(tx, master::Reference::user, manager, kNoManager);

  // Taking a warehouse with stock out of use is allowed; the answer says what stays there.
  std::optional<std::string> notice;
  // Asked only on the change from active to inactive; saving an already inactive warehouse again
  // gives no notice.
  if (was_active && !active) notice = warehouse_deactivated_notice(master::describe_warehouse_stock(tx, id));
  auto new_code = typed_code(manual, body.code);
  // Leaving out its own row lets a warehouse keep its code or change only the case, "kho1" to
  // "KHO1".
  if (new_code &&
      tx.exec("SELECT COUNT(*) FROM warehouses WHERE LOWER(code) = LOWER($1) AND id <> $2", {*new_code, id})[0].i64(0) > 0)
    throw AppError::conflict("Mã kho '" + *new_code + "' đã tồn tại");
  try {
    tx.savepoint([&] {
      // Without a new code $7 is NULL, and COALESCE keeps the stored one.
      tx.exec("UPDATE warehouses SET name=$1, address=$2, manager_id=$3, is_active=$4, code=COALESCE($7, code), "
              "updated_at=$5 WHERE id=$6",
              {name, address, manager, active, now, id, new_code});
    });
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict("Mã kho '" + new_code.value_or("") + "' đã tồn tại");
    throw;
  }
  auto w = master::find_warehouse(tx, id);
  tx.commit();
  return http::Response::json(
      200, json::write(Value::object({{"data", json::to_value(*w)}, {"notice", notice ? Value(*notice) : Value()}})));
}

// Adds the references up to one number, where 0 means that a real deletion may be tried: two sale
// orders and one transfer give 3. Stock rows with quantity 0 do not count, and a transfer counts
// once whichever side names the warehouse.
constexpr std::string_view kWarehouseReferences =
    "SELECT (SELECT COUNT(*) FROM sale_orders WHERE warehouse_id = $1)"
    "+(SELECT COUNT(*) FROM purchase_orders WHERE warehouse_id = $1)"
    "+(SELECT COUNT(*) FROM inventory WHERE warehouse_id = $1 AND quantity != 0)"
    "+(SELECT COUNT(*) FROM inventory_movements WHERE warehouse_id = $1)"
    "+(SELECT COUNT(*) FROM stock_transfers WHERE from_warehouse_id = $1 OR to_warehouse_id = $1)"
    "+(SELECT COUNT(*) FROM stock_adjustments WHERE warehouse_id = $1)"
    "+(SELECT COUNT(*) FROM stock_disposals WHERE warehouse_id = $1)";

// Refuses while stock remains, before anything is changed; otherwise marks the row inactive and
// returns the answer's body. Runs in the caller's transaction, which the caller must commit.
std::string deactivate_warehouse(db::Tx& tx, std::string_view id) {
  if (auto stock = master::describe_warehouse_stock(tx, id))
    throw AppError::conflict("Không xoá được: " + *stock +
                             ". Hãy chuyển hết hàng sang kho khác (Kho → Chuyển kho) hoặc xuất huỷ rồi xoá; muốn tạm "
                             "không dùng thì tắt công tắc trạng thái (Ngừng sử dụng).");
  tx.exec("UPDATE warehouses SET is_active = FALSE, updated_at = $2 WHERE id = $1", {id, unix_now()});
  return json::write(Value::object(
      {{"message", "Kho đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng sử dụng (lịch sử chứng "
                   "từ được giữ nguyên)."},
       {"deactivated", true}}));
}

http::Response delete_warehouse(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  auto tx = app.pool->begin();
  std::string answer;
  if (tx.exec(kWarehouseReferences, {id})[0].i64(0) > 0) {
    answer = deactivate_warehouse(tx, id);
  } else {
    std::uint64_t removed = 0;
    bool referenced = false;
    try {
      // A failed statement makes PostgreSQL refuse the rest of the transaction. The savepoint
      // confines the foreign key violation to the DELETE, so that deactivate_warehouse can still
      // use `tx`.
      removed = tx.savepoint([&] { return tx.exec("DELETE FROM warehouses WHERE id = $1", {id}).affected_rows(); });
    } catch (...) {
      if (!master::foreign_key_violation_in_flight()) throw;
      referenced = true;  // an opening stock, a return, a quotation or an empty stock row
    }
    // `referenced` is tested first because `removed` is 0 in that case too; the other order would
    // answer "not found" for a warehouse that exists.
    if (referenced)
      answer = deactivate_warehouse(tx, id);
    else if (removed == 0)
      throw AppError::not_found(std::string(kNoWarehouse));
    else
      answer = json::write(Value::object({{"message", "Đã xoá hẳn kho"}, {"deleted", true}}));
  }
  tx.commit();
  return http::Response::json(200, std::move(answer));
}

}  // namespace

// The capture must stay named `id`: the handlers ask for it by that name, and an unknown name
// gives an empty view instead of an error.
std::vector<Route> warehouse_routes() {
  return {
      {"GET", "/api/warehouses", list_warehouses},
      {"POST", "/api/warehouses", create_warehouse},
      {"GET", "/api/warehouses/:id", get_warehouse},
      {"PUT", "/api/warehouses/:id", update_warehouse},
      {"DELETE", "/api/warehouses/:id", delete_warehouse},
  };
}

}  // namespace korvani::handlers
