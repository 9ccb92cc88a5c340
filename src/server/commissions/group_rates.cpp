// One current commission percentage per product group, kept as dated rows: a change closes the
// current row at the end of yesterday and starts a new one today (days at UTC+07:00), so past
// orders keep the rate of their day.
#include <algorithm>
#include <cmath>
#include <string>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/commissions/answers.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/router.h"
#include "server/time.h"

namespace korvani::commissions {
namespace {

using json::Value;

// A percentage at or below this counts as no rate, and two percentages closer than this count as
// equal.
constexpr double kRateEps = 1e-9;
// Saves of one group run one at a time, also while the group has no row to lock.
constexpr int kGroupRateLockClass = 7432103;

http::Response list_group_rates(const http::Request& req, const AppState& app) {
  // Groups without a current rate stay in the list with a null pct and valid_from, thanks to the
  // LEFT join. Reading the code through to_jsonb gives NULL instead of an error when
  // product_groups has no such column.
  return feature_list(
      req, app, "admin.system_config",
      "SELECT g.id, g.name, to_jsonb(g)->>'code', "
      "(SELECT COUNT(*) FROM products p WHERE p.product_group_id = g.id), c.pct, c.valid_from "
      "FROM product_groups g LEFT JOIN LATERAL (SELECT c.pct, c.valid_from FROM group_commission_rates c "
      "WHERE c.product_group_id = g.id AND c.valid_from <= $1 AND (c.valid_to IS NULL OR c.valid_to >= $1) "
      "ORDER BY c.valid_from DESC LIMIT 1) c ON TRUE ORDER BY g.name",
      {unix_now()}, [](const db::Row& row) {
        return Value::object({{"group_id", row.str(0)},
                              {"group_name", row.str(1)},
                              {"group_code", opt_text(row.opt_str(2))},
                              {"product_count", row.i64(3)},
                              {"pct", opt_number(row.opt_f64(4))},
                              {"valid_from", opt_int(row.opt_i64(5))}});
      });
}

// The whole list is saved in one transaction: percentages are checked before it opens, and the
// single commit comes after the last item. A null or zero percentage ends the group's rate.
http::Response save_group_rates(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  if (!access::has_feature_permission(*app.pool, caller.sub, "admin.system_config"))
    throw AppError::forbidden("Chỉ người có quyền Cấu hình hệ thống mới đổi được % hoa hồng theo nhóm hàng.");
  auto body = json::read_body<api::SaveRequest>(req);
  for (const auto& item : body.rates)
    if (item.pct && !(std::isfinite(*item.pct) && *item.pct >= 0 && *item.pct <= 100))
      throw AppError::bad_request("Phần trăm hoa hồng phải từ 0 đến 100");

  const std::int64_t now = unix_now();
  const std::int64_t today = business_day_start(now);
  auto tx = app.pool->begin();
  // Every group of the save is locked up front in one order, so two saves never wait on each other
  // crosswise.
  std::vector<std::string> groups;
  for (const auto& item : body.rates) groups.push_back(item.group_id);
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  // These locks last until the transaction ends. Two ids with the same hash share a lock, which
  // costs waiting but not correctness.
  for (const auto& g : groups) tx.exec("SELECT pg_advisory_xact_lock($1::int, hashtext($2))", {kGroupRateLockClass, g});

  std::int64_t updated = 0;
  // A group listed twice is handled twice; the second pass sees the row the first one wrote, so
  // the last percentage stands.
  for (const auto& item : body.rates) {
    if (!tx.exec("SELECT EXISTS(SELECT 1 FROM product_groups WHERE id = $1)", {item.group_id})[0].boolean(0))
      throw AppError::not_found("Không tìm thấy nhóm sản phẩm");
    const bool positive = item.pct && *item.pct > kRateEps;
    auto current = tx.exec("SELECT id, pct, valid_from FROM group_commission_rates WHERE product_group_id = $1 "
                           "AND valid_from <= $2 AND (valid_to IS NULL OR valid_to >= $2) "
                           "ORDER BY valid_from DESC LIMIT 1 FOR UPDATE",
                           {item.group_id, now});
    // Nothing to do when there is no current rate and none is asked for, or when the percentage is
    // unchanged; such items are not counted in `updated`.
    if (current.empty() ? !positive : (positive && std::fabs(current[0].f64(1) - *item.pct) < kRateEps)) continue;
    // Read before the insert below: a group's first rate starts at 0 and so reaches back over
    // earlier orders, while later rates start today.
    const bool had_any =
        tx.exec("SELECT EXISTS(SELECT 1 FROM group_commission_rates WHERE product_group_id = $1)", {item.group_id})[0]
            .boolean(0);
    ++updated;
    if (!current.empty()) {
      const auto id = current[0].str(0);
      // A row begun today is changed or removed in place, since closing it at yesterday would put
      // its end before its start. After a removal the earlier row stays closed, so the group is
      // left without a current rate.
      if (current[0].i64(2) >= today) {
        if (positive)
          tx.exec("UPDATE group_commission_rates SET pct = $1 WHERE id = $2", {*item.pct, id});
        else
          tx.exec("DELETE FROM group_commission_rates WHERE id = $1", {id});
        continue;
      }
      // valid_to is inclusive: if today starts at 1000, the old row ends at 999 and the new one
      // starts at 1000, without gap or overlap.
      tx.exec("UPDATE group_commission_rates SET valid_to = $1 WHERE id = $2", {today - 1, id});
    }
    if (positive)
      tx.exec("INSERT INTO group_commission_rates (id, product_group_id, pct, valid_from, valid_to, created_at) "
              "VALUES ($1, $2, $3, $4, NULL, $5)",
              {new_ulid(), item.group_id, *item.pct, had_any ? today : std::int64_t{0}, now});
  }
  tx.commit();
  return answer(Value::object({{"data", Value::object({{"updated", updated}})}}));
}

}  // namespace

std::vector<Route> group_rate_routes() {
  return {
      {"GET", "/api/product-commissions/group-rates", list_group_rates},
      {"PUT", "/api/product-commissions/group-rates", save_group_rates},
  };
}

}  // namespace korvani::commissions
