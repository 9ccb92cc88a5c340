// The storekeeper's stamp that a sale order's goods have left the warehouse: who and when.
// It moves nothing; while it stands the order can be neither edited nor deleted.
#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/sales/routes.h"
#include "server/time.h"

namespace korvani::sales {
namespace {

constexpr std::string_view kNoOrder = "Không tìm thấy đơn bán";

// Confirming again overwrites the earlier time and user, since the update does not look at the
// present stamp. The answer carries the same `now` that was stored.
http::Response confirm_warehouse(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto now = unix_now();
  auto done = app.pool->query("UPDATE sale_orders SET warehouse_confirmed_at = $1, warehouse_confirmed_by = $2 WHERE "
                              "id = $3",
                              {now, caller.sub, req.param("id")});
  // The update's row count doubles as the existence check: zero rows means that no order has this
  // id.
  if (done.affected_rows() == 0) throw AppError::not_found(std::string(kNoOrder));
  return http::Response::json(
      200, json::write(json::Value::object({{"data", json::Value::object({{"confirmed_at", now}})}})));
}

// Needs the "warehouse.confirm" permission, looked up before the order is touched, so a caller
// without it gets Forbidden even for an unknown id.
http::Response unconfirm_warehouse(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto& pool = *app.pool;
  if (!access::has_feature_permission(pool, caller.sub, "warehouse.confirm"))
    throw AppError::forbidden("Cần quyền \"Xác nhận xuất kho\" mới huỷ xác nhận xuất kho được.");
  // Time and user are cleared together, so neither is left without the other. An order that
  // carries no stamp still matches and the call succeeds.
  auto done = pool.query("UPDATE sale_orders SET warehouse_confirmed_at = NULL, warehouse_confirmed_by = NULL WHERE "
                         "id = $1",
                         {req.param("id")});
  if (done.affected_rows() == 0) throw AppError::not_found(std::string(kNoOrder));
  return http::Response::json(
      200, json::write(json::Value::object({{"data", json::Value::object({{"unconfirmed", true}})}})));
}

}  // namespace

// The `:id` segment of both paths is the value that the handlers read with req.param("id").
std::vector<Route> sale_confirm_routes() {
  return {
      {"POST", "/api/sales/:id/confirm-warehouse", confirm_warehouse},
      {"POST", "/api/sales/:id/unconfirm-warehouse", unconfirm_warehouse},
  };
}

}  // namespace korvani::sales
