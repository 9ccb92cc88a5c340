// PUT /api/purchases/:id/vat-method: switches whether the order's VAT goes into its stock cost,
// restamps its inbound movements and rebuilds every position it touched, so later outflows of
// those positions follow the new method. Audited; refused while returns priced under the
// current method exist. GET /api/purchases/:id/consumption: how much of what the order brought
// in later documents took out again.
#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/audit/audit_store.h"
#include "server/db/pool.h"
#include "server/debt/party_locks.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/purchases/edits.h"
#include "server/purchases/routes.h"
#include "server/rules/daily_lock.h"
#include "server/rules/period_lock.h"
#include "server/stock/consumption.h"
#include "server/stock/inbound_cost.h"
#include "server/stock/ledger.h"
#include "server/text.h"

namespace korvani::purchases {
namespace {

using json::Value;

const char* method_label(bool cost_includes_vat) { return cost_includes_vat ? "Trực tiếp" : "Khấu trừ"; }

// Every check runs twice: first on the pool without locks, so that a request bound to fail stops
// early and the stock pairs to lock become known, then inside the transaction, whose reading
// decides. Another request may change the order between the two, so the first reading is never
// used for the write.
Value change_purchase_vat_method(const AppState& app, const std::string& user, const std::string& id,
                                 const Value& body) {
  auto& pool = *app.pool;
  access::require_feature_permission(pool, user, "admin.recalc_cost",
                                     "Bạn chưa được cấp quyền \"Tính lại giá vốn\" nên không đổi được phương pháp thuế "
                                     "của đơn. Liên hệ chủ cửa hàng để được cấp.");
  const auto* wanted_value = body.is_object() ? body.find("cost_includes_vat") : nullptr;
  if (!wanted_value || !wanted_value->is_bool())
    throw AppError::bad_request("Thiếu phương pháp thuế (cost_includes_vat: true/false)");
  const bool wanted = wanted_value->as_bool();
  // The version the caller last saw is optional and is compared only against the order as reread
  // inside the transaction.
  const auto expected = expected_version(body);
  auto header = read_stored_order(pool, id, false);
  if (!header) throw AppError::not_found(std::string(kOrderNotFound));
  const auto order_no = header->order_no;
  // A BadRequest from the period lock is reworded to name the order; other kinds of error pass
  // through unchanged. The executor is a parameter so that the same check serves both the pool and
  // the transaction.
  auto check_month = [&](db::Executor& ex, std::int64_t date) {
    try {
      rules::check_period_lock(ex, date);
    } catch (const AppError& e) {
      if (e.kind() != AppError::Kind::BadRequest) throw;
      throw AppError::bad_request("Không đổi được phương pháp thuế của đơn " + order_no + ": " + e.message());
    }
  };
  auto returns_block = [&](std::int64_t count, const std::string& numbers) {
    return "Đơn " + order_no + " đã có " + std::to_string(count) + " phiếu trả hàng NCC (" + numbers +
           ") tính theo phương pháp thuế hiện tại — xoá phiếu trả trước rồi mới đổi phương pháp thuế.";
  };
  check_month(pool, header->order_date);
  refuse_when_returned(pool, id, returns_block);
  // The pairs are read ahead of the transaction because their locks are the first thing it takes.
  const auto pairs = stored_purchase_stock(pool, id, header->warehouse_id).pairs;

  auto tx = pool.begin();
  // The locks are taken in the order stock pairs, party, order. Moving one of them changes the
  // order in which concurrent edits wait for each other and can make them deadlock.
  stock::lock_stock_keys(tx, pairs);
  debt::lock_order_party(tx, false, id);
  auto locked = read_stored_order(tx, id, true);
  if (!locked) throw AppError::not_found(std::string(kOrderNotFound));
  check_month(tx, locked->order_date);
  rules::check_daily_lock(tx, user, "purchase", id, locked->order_date);
  refuse_when_returned(tx, id, returns_block);
  // The order's lines may have changed between the first reading and the locks, so the pairs it
  // has now are checked against the ones locked above.
  require_pairs_locked(stored_purchase_stock(tx, id, locked->warehouse_id).pairs, pairs);
  if (expected && *expected != locked->updated_at) throw AppError::conflict(std::string(kOrderChanged));
  // Asking for the method already in force writes nothing and returns the stored version with
  // changed false. The version test stands before this, so a stale caller gets the conflict even
  // when the method already matches.
  if (locked->cost_includes_vat == wanted)
    return Value::object(
        {{"id", id}, {"cost_includes_vat", wanted}, {"changed", false}, {"updated_at", locked->updated_at}});
  // The fee flag of an order written before it was stored is read back from the movements, which
  // were costed under the old method.
  const bool fee_in_cost = locked->fee_in_cost ? *locked->fee_in_cost
                                               : stock::infer_fee_in_cost(tx, id, locked->cost_includes_vat);
  // The same stamp goes into the row and into the reply, so the caller can send it as the expected
  // version of the next edit.
  const auto stamp = next_version_stamp(locked->updated_at);
  // The restamp below is passed the fee flag but not the VAT method, so the order row has to carry
  // the new method before it runs.
  tx.exec("UPDATE purchase_orders SET cost_includes_vat = $1, updated_by = $2, updated_at = $3 WHERE id = $4",
          {wanted, user, stamp, id});
  // The restamp returns the positions whose movements it touched; exactly those are recomputed,
  // and their count is reported as keys_recomputed.
  const auto keys = stock::restamp_purchase_inbound_costs(tx, id, fee_in_cost);
  stock::recompute_stock_cost_for_keys(tx, keys);
  // Written through the same transaction, so the audit entry and the change are committed together
  // or not at all.
  audit::write_audit_entry(tx, user, "PUT", "/api/purchases/" + id + "/vat-method", "purchase_orders", id, order_no,
                           "Đổi phương pháp thuế của đơn mua " + order_no + ": " +
                               method_label(locked->cost_includes_vat) + " → " + method_label(wanted));
  tx.commit();
  return Value::object({{"id", id},
                        {"cost_includes_vat", wanted},
                        {"changed", true},
                        {"updated_at", stamp},
                        {"keys_recomputed", static_cast<std::int64_t>(keys.size())}});
}

http::Response put_vat_method(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto body = json::read_body_value(req);
  const std::string id(req.param("id"));
  auto data = change_purchase_vat_method(app, caller.sub, id, body);
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

http::Response get_consumption(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto& conn = *app.pool;
  const std::string id(req.param("id"));
  // This lookup tells an unknown order, which is refused as not found, from one that has no lines,
  // and supplies the warehouse handed over with the line query.
  auto head = conn.run("SELECT warehouse_id FROM purchase_orders WHERE id = $1", {id});
  if (head.empty()) throw AppError::not_found(std::string(kOrderNotFound));
  auto data = stock::document_lot_consumption(
      conn, "purchase", id,
      "SELECT id, product_id, unit, quantity, lot_serial, warehouse_id FROM purchase_order_items WHERE "
      "purchase_order_id = $1 ORDER BY sort_order, id",
      head[0].str(0));
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)}})));
}

}  // namespace

std::vector<Route> purchase_vat_routes() {
  return {{"PUT", "/api/purchases/:id/vat-method", put_vat_method},
          {"GET", "/api/purchases/:id/consumption", get_consumption}};
}

}  // namespace korvani::purchases
