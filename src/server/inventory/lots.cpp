// Lot edits: a lot code typed wrongly at intake (an opening stock or a purchase line) is
// renamed in place, in every table that stores it for that product and warehouse, while nothing
// has taken stock out of the lot yet; and the test of whether a lot was already used.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/inventory/common.h"
#include "server/inventory/records.h"
#include "server/inventory/routes.h"
#include "server/json/json.h"
#include "server/master/sql_state.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/stock/keys.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::inventory {
namespace {

namespace rec = api::inventory;
using json::Value;

constexpr std::string_view kCollision = "Mã lô mới trùng với lô đang có ở kho này.";

// Any outbound use of the lot, in any warehouse: a stocktake surplus or an opening stock is no use.
bool lot_consumed(db::Executor& ex, const std::string& product_id, const std::string& lot) {
  return ex.run("SELECT EXISTS (SELECT 1 FROM sale_order_items WHERE product_id = $1 AND COALESCE(lot_serial,'') = $2 "
                "UNION ALL SELECT 1 FROM stock_transfer_items WHERE product_id = $1 AND COALESCE(lot_serial,'') = $2 "
                "UNION ALL SELECT 1 FROM stock_disposal_items WHERE product_id = $1 AND COALESCE(lot_serial,'') = $2 "
                "UNION ALL SELECT 1 FROM stock_adjustment_items WHERE product_id = $1 AND COALESCE(lot_serial,'') = $2 "
                "AND diff_qty < 0 UNION ALL SELECT 1 FROM sale_return_items WHERE product_id = $1 AND "
                "COALESCE(lot_serial,'') = $2 UNION ALL SELECT 1 FROM purchase_return_items WHERE product_id = $1 AND "
                "COALESCE(lot_serial,'') = $2 UNION ALL SELECT 1 FROM inventory_movements WHERE product_id = $1 AND "
                "COALESCE(lot_serial,'') = $2 AND movement_type = 'out' AND COALESCE(ref_type,'') NOT IN "
                "('opening','opening_reverse')) AS consumed",
                {product_id, lot})[0]
      .boolean(0);
}

// The use test and the stock test; run before the transaction and again under the stock lock.
void check_rename(db::Executor& ex, const std::string& product_id, const std::string& warehouse_id,
                  const std::string& new_lot, const std::string& old) {
  if (lot_consumed(ex, product_id, old))
    throw AppError::bad_request("Lô '" + old + "' đã phát sinh giao dịch — xoá các chứng từ liên quan trước khi sửa mã lô.");
  if (!ex.run("SELECT 1 FROM inventory WHERE product_id=$1 AND warehouse_id=$2 AND COALESCE(lot_serial,'')=$3 AND "
              "quantity > 0.0000001",
              {product_id, warehouse_id, new_lot})
           .empty())
    throw AppError::conflict("Mã lô '" + new_lot + "' đã tồn tại (còn tồn) ở kho này.");
}

// A unique index refusing the new code is the collision; anything else stays an internal error.
template <class F>
void unique_or_collision(F&& f) {
  try {
    f();
  } catch (const AppError&) {
    throw;
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict(std::string(kCollision));
    throw;
  }
}

// The row a rename starts from: an opening stock or a purchase line, with the date its locks judge.
struct LotSource {
  std::string product_id;
  std::string warehouse_id;
  std::optional<std::string> lot;
  std::string document_id;
  std::int64_t date = 0;
};
using ReadSource = std::function<std::optional<LotSource>(db::Executor&, bool for_update)>;
using JudgeSource = std::function<void(db::Tx&, const LotSource&)>;

// One transaction: the stock lock of the position, the source row locked and read again, the
// route's own locks, then the use and stock tests, so no outflow from the old lot can slip in
// between the tests and the renames. Quantities, costs and expiry stay, so nothing is
// recomputed; the stocktake surplus lines and the closed-month snapshots follow the lot.
void rename_lot(db::Pool& pool, const std::string& new_lot, std::string_view not_found, const ReadSource& read,
                const JudgeSource& judge) {
  auto first = read(pool, false);
  if (!first) throw AppError::not_found(std::string(not_found));
  auto tx = pool.begin();
  stock::lock_stock_keys(tx, {{first->product_id, first->warehouse_id}});
  auto source = read(tx, true);
  if (!source) throw AppError::not_found(std::string(not_found));
  if (source->product_id != first->product_id || source->warehouse_id != first->warehouse_id)
    throw AppError::conflict("Dòng này vừa được người khác sửa — tải lại rồi sửa mã lô lại.");
  judge(tx, *source);
  const std::string old = trimmed(source->lot.value_or(""));
  if (old.empty()) throw AppError::bad_request("Dòng này không có mã lô để sửa.");
  if (new_lot != old) {
    check_rename(tx, source->product_id, source->warehouse_id, new_lot, old);
    const db::Params p{new_lot, source->product_id, source->warehouse_id, old};
    const std::string where = " SET lot_serial=$1 WHERE product_id=$2 AND warehouse_id=$3 AND COALESCE(lot_serial,'')=$4";
    unique_or_collision([&] { tx.exec("UPDATE inventory" + where, p); });
    tx.exec("UPDATE inventory_movements" + where, p);
    unique_or_collision([&] { tx.exec("UPDATE opening_stocks" + where, p); });
    tx.exec("UPDATE period_inventory_snapshot" + where, p);
    tx.exec("UPDATE purchase_order_items i SET lot_serial=$1 WHERE i.product_id=$2 AND COALESCE(i.lot_serial,'')=$4 "
            "AND COALESCE(i.warehouse_id, (SELECT po.warehouse_id FROM purchase_orders po WHERE po.id = "
            "i.purchase_order_id)) = $3",
            p);
    tx.exec("UPDATE stock_adjustment_items i SET lot_serial=$1 WHERE i.product_id=$2 AND COALESCE(i.lot_serial,'')=$4 "
            "AND i.diff_qty >= 0 AND COALESCE(NULLIF(TRIM(i.warehouse_id), ''), (SELECT a.warehouse_id FROM "
            "stock_adjustments a WHERE a.id = i.adjust_id)) = $3",
            p);
  }
  tx.commit();
}

std::string new_lot_of(const http::Request& req) {
  auto body = json::read_body<rec::RenameLotBody>(req);
  std::string lot = trimmed(body.new_lot);
  if (lot.empty()) throw AppError::bad_request("Mã lô mới không được để trống");
  return lot;
}

http::Response renamed(const std::string& id, const std::string& lot) {
  return http::Response::json(
      200, json::write(Value::object({{"data", Value::object({{"id", id}, {"lot_serial", lot}})}})));
}

http::Response get_lot_status(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<rec::LotStatusQuery>(req);
  const std::string lot = trimmed(q.lot_serial.value_or(""));
  const bool consumed = !lot.empty() && lot_consumed(*app.pool, q.product_id, lot);
  return http::Response::json(200,
                              json::write(Value::object({{"data", Value::object({{"consumed", consumed}})}})));
}

http::Response rename_opening_stock_lot(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const std::string lot = new_lot_of(req);
  const std::string id(req.param("id"));
  rename_lot(
      *app.pool, lot, "Tồn đầu kỳ không tồn tại",
      [&](db::Executor& ex, bool for_update) -> std::optional<LotSource> {
        auto rows = ex.run("SELECT product_id, warehouse_id, lot_serial, created_at FROM opening_stocks WHERE id = $1" +
                               std::string(for_update ? " FOR UPDATE" : ""),
                           {id});
        if (rows.empty()) return std::nullopt;
        return LotSource{rows[0].str(0), rows[0].str(1), rows[0].opt_str(2), id, rows[0].i64(3)};
      },
      [&](db::Tx& tx, const LotSource& s) { check_opening_stock_lock(tx, caller.sub, id, s.date, unix_now()); });
  return renamed(id, lot);
}

http::Response rename_purchase_item_lot(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const std::string lot = new_lot_of(req);
  const std::string id(req.param("id"));
  rename_lot(
      *app.pool, lot, "Dòng đơn mua không tồn tại",
      [&](db::Executor& ex, bool for_update) -> std::optional<LotSource> {
        auto rows = ex.run("SELECT i.product_id, COALESCE(i.warehouse_id, po.warehouse_id), i.lot_serial, po.id, "
                           "po.order_date FROM purchase_order_items i JOIN purchase_orders po ON po.id = "
                           "i.purchase_order_id WHERE i.id = $1" +
                               std::string(for_update ? " FOR UPDATE OF i, po" : ""),
                           {id});
        if (rows.empty()) return std::nullopt;
        return LotSource{rows[0].str(0), rows[0].str(1), rows[0].opt_str(2), rows[0].str(3), rows[0].i64(4)};
      },
      [&](db::Tx& tx, const LotSource& s) {
        rules::check_period_lock(tx, s.date);
        rules::check_daily_lock(tx, caller.sub, "purchase", s.document_id, s.date);
      });
  return renamed(id, lot);
}

}  // namespace

std::vector<Route> lot_edit_routes() {
  return {
      {"GET", "/api/lots/status", get_lot_status},
      {"POST", "/api/opening-stocks/:id/rename-lot", rename_opening_stock_lot},
      {"POST", "/api/purchase-order-items/:id/rename-lot", rename_purchase_item_lot},
  };
}

}  // namespace korvani::inventory
