// KPI tiers and commission rules: list, create (refusing a period that meets an existing one of
// the same employee and threshold, or of the same target) and delete.
#include <string>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/commissions/answers.h"
#include "server/commissions/routes.h"
#include "server/commissions/tiers.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/master/imports.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::commissions {

// These two are declared here, as only commission_routes below calls them. They stand outside the
// unnamed namespace because their names must have external linkage to be found at link time.
std::vector<Route> group_rate_routes();
std::vector<Route> report_routes();

namespace {

using json::Value;

// Advisory lock classes: creations for one employee, or for one rule target, run one at a time,
// so that the overlap test always sees the row a concurrent creation inserted.
constexpr int kTierLockClass = 7432101;
// Its own class number keeps rule locks apart from tier locks, even when an employee id and a rule
// target hash to the same value.
constexpr int kRuleLockClass = 7432102;


// A period of a single instant passes: 100 to 100 is accepted, 100 to 99 is refused, and an absent
// end is open and passes. The overlap queries below rely on this order of the two ends.
void check_period(std::int64_t valid_from, const std::optional<std::int64_t>& valid_to) {
  if (valid_to && *valid_to < valid_from) throw AppError::bad_request("Ngày kết thúc phải sau hoặc bằng ngày bắt đầu");
}

// Shared by both DELETE routes: `sql` must take the id from the path as its only parameter, $1,
// and `missing` is the text of the not-found answer.
http::Response delete_row(const http::Request& req, const AppState& app, std::string_view sql,
                          std::string_view missing) {
  access::authenticate_request(req, app);
  // The affected-row count stands in for a lookup beforehand, so deleting the same id a second
  // time answers not found.
  if (app.pool->query(sql, {req.param("id")}).affected_rows() == 0) throw AppError::not_found(std::string(missing));
  return answer(Value::object({{"data", Value::object({{"deleted", true}})}}));
}

// ---- KPI tiers ----

http::Response list_tiers(const http::Request& req, const AppState& app) {
  // The LEFT JOIN keeps a tier listed when its employee has no row in local_users; employee_name
  // is then null. Tiers starting at the same instant come highest threshold first.
  return feature_list(
      req, app, "admin.system_config",
      "SELECT kt.id, kt.employee_id, u.full_name, kt.valid_from, kt.valid_to, kt.revenue_from, kt.pct, "
      "kt.created_at FROM kpi_tiers kt LEFT JOIN local_users u ON u.id = kt.employee_id "
      "ORDER BY kt.valid_from DESC, kt.revenue_from DESC",
      {}, [](const db::Row& row) {
        // The indexes follow the SELECT list by position, so a column added to the query in the
        // middle shifts the ones after it.
        return Value::object({{"id", row.str(0)},
                              {"employee_id", row.str(1)},
                              {"employee_name", opt_text(row.opt_str(2))},
                              {"valid_from", row.i64(3)},
                              {"valid_to", opt_int(row.opt_i64(4))},
                              {"revenue_from", row.f64(5)},
                              {"pct", row.f64(6)},
                              {"created_at", row.i64(7)}});
      });
}

// Checks the body before opening a transaction, then does the lock, the employee check, the
// overlap test and the insert in one transaction. Each refusal throws before the commit, so no row
// of a refused request is stored.
http::Response create_tier(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<api::kpi_tiers::UpsertRequest>(req);
  const std::string employee = trimmed(body.employee_id);
  if (employee.empty()) throw AppError::bad_request("Phải chọn nhân viên");
  // Zero is allowed here and for the percentage: a threshold of 0 is reached by any revenue that
  // is not negative, and a 0% tier makes pick_tier_pct give 0 rather than no value.
  if (body.revenue_from < 0) throw AppError::bad_request("Ngưỡng doanh thu không được âm");
  if (body.pct < 0) throw AppError::bad_request("Phần trăm hoa hồng không được âm");
  // A tier pays a share of the revenue: more than all of it is no tier.
  if (body.pct > 100) throw AppError::bad_request("Phần trăm hoa hồng phải từ 0 đến 100");
  check_period(body.valid_from, body.valid_to);

  auto tx = app.pool->begin();
  // The lock must come before the overlap query and lasts until the transaction ends. Two
  // employees whose ids share a hash merely wait for each other; the queries still compare the
  // real id.
  tx.exec("SELECT pg_advisory_xact_lock($1::int, hashtext($2))", {kTierLockClass, employee});
  if (tx.exec("SELECT 1 FROM local_users WHERE id = $1", {employee}).empty())
    throw AppError::not_found("Không tìm thấy nhân viên");
  // Two inclusive periods meet when each starts no later than the other ends, an absent end
  // counting as the largest int64. With a stored period of 10 to 20, a new one of 20 to 30 clashes
  // (10 <= 30, 20 <= 20), while one from 21 on does not (21 <= 20 fails). Thresholds less than 0.5
  // apart count as the same: 1000 and 1000.4 clash, 1000 and 1001 do not.
  auto clash = tx.exec(
      "SELECT valid_from, valid_to, pct FROM kpi_tiers WHERE employee_id = $1 AND ABS(revenue_from - $2) < 0.5 "
      "AND valid_from <= COALESCE($4, 9223372036854775807) AND $3 <= COALESCE(valid_to, 9223372036854775807) "
      "ORDER BY valid_from LIMIT 1",
      {employee, body.revenue_from, body.valid_from, body.valid_to});
  if (!clash.empty()) {
    // Of several clashing tiers this is the one that starts first, by the ORDER BY; its percentage
    // and period go into the message.
    auto row = clash[0];
    throw AppError::conflict("Thời gian hiệu lực bị CHỒNG với bậc hoa hồng đang có của nhân viên này cùng ngưỡng "
                             "doanh thu (" + master::imports::plain_number_text(row.f64(2)) + "% từ " +
                             format_date_dmy(row.i64(0)) + " đến " + period_end_text(row.opt_i64(1)) +
                             "). Hãy sửa ngày kết thúc của bậc cũ hoặc chọn khoảng thời gian khác.");
  }
  const auto id = new_ulid();
  tx.exec("INSERT INTO kpi_tiers (id, employee_id, valid_from, valid_to, revenue_from, pct, created_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7)",
          {id, employee, body.valid_from, body.valid_to, body.revenue_from, body.pct, unix_now()});
  // The commit makes the row visible and releases the advisory lock, so the next creation for this
  // employee can find the row in its overlap test.
  tx.commit();
  return answer(Value::object({{"data", Value::object({{"id", id}})}}));
}

// ---- commission rules of a product or a product group ----

http::Response list_rules(const http::Request& req, const AppState& app) {
  // The target type is part of both join conditions, so an id present in products as well as
  // product_groups is matched in one table only. Names come from the matching table; a group has
  // no code and gives null.
  return feature_list(
      req, app, "master.products",
      "SELECT pc.id, pc.target_type, pc.target_id, pc.commission_type, pc.value, pc.valid_from, pc.valid_to, "
      "pc.created_at, CASE WHEN pc.target_type = 'group' THEN g.name ELSE p.name END, "
      "CASE WHEN pc.target_type = 'group' THEN NULL ELSE p.code END FROM product_commissions pc "
      "LEFT JOIN products p ON pc.target_type = 'product' AND pc.target_id = p.id "
      "LEFT JOIN product_groups g ON pc.target_type = 'group' AND pc.target_id = g.id "
      "ORDER BY pc.valid_from DESC",
      {}, [](const db::Row& row) {
        return Value::object({{"id", row.str(0)},
                              {"target_type", row.str(1)},
                              {"target_id", opt_text(row.opt_str(2))},
                              {"commission_type", row.str(3)},
                              {"value", row.f64(4)},
                              {"valid_from", row.i64(5)},
                              {"valid_to", opt_int(row.opt_i64(6))},
                              {"created_at", row.i64(7)},
                              {"target_name", opt_text(row.opt_str(8))},
                              {"target_code", opt_text(row.opt_str(9))}});
      });
}

// Follows the same course as create_tier, with the lock and the overlap test bound to the rule's
// target instead of an employee and threshold.
http::Response create_rule(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<api::product_commissions::UpsertRequest>(req);
  if (body.commission_type != "pct" && body.commission_type != "fixed")
    throw AppError::bad_request("commission_type phải là 'pct' hoặc 'fixed'");
  if (body.value < 0) throw AppError::bad_request("Giá trị hoa hồng không được âm");
  check_period(body.valid_from, body.valid_to);
  // A body without target_type means a product.
  const std::string target_type = body.target_type.value_or("product");
  if (target_type != "product" && target_type != "group")
    throw AppError::bad_request("target_type phải là 'product' hoặc 'group'");
  // A target_id that is present wins over product_id even when blank; the next line then refuses
  // the request rather than falling back to product_id.
  const auto& chosen = body.target_id ? body.target_id : body.product_id;
  if (!chosen || trimmed(*chosen).empty()) throw AppError::bad_request("Phải chọn sản phẩm hoặc nhóm sản phẩm");
  const std::string target_id = *chosen;
  const bool group = target_type == "group";

  auto tx = app.pool->begin();
  // The type is part of the key text, so "product:A1" and "group:A1" are separate keys.
  tx.exec("SELECT pg_advisory_xact_lock($1::int, hashtext($2))", {kRuleLockClass, target_type + ":" + target_id});
  // The type picks the table in which the target must exist: product_groups for a group, products
  // otherwise.
  if (group ? tx.exec("SELECT 1 FROM product_groups WHERE id = $1", {target_id}).empty()
            : tx.exec("SELECT 1 FROM products WHERE id = $1", {target_id}).empty())
    throw AppError::not_found(group ? "Không tìm thấy nhóm sản phẩm" : "Không tìm thấy hàng hoá");
  // The commission type is read for the message but not compared, so a "fixed" rule clashes with a
  // "pct" rule of the same target when their periods meet. Rules of a product and of a group are
  // never compared with each other here.
  auto clash = tx.exec(
      "SELECT valid_from, valid_to, commission_type, value FROM product_commissions WHERE target_type = $1 "
      "AND target_id = $2 AND valid_from <= COALESCE($4, 9223372036854775807) "
      "AND $3 <= COALESCE(valid_to, 9223372036854775807) ORDER BY valid_from LIMIT 1",
      {target_type, target_id, body.valid_from, body.valid_to});
  if (!clash.empty()) {
    auto row = clash[0];
    const auto value = master::imports::plain_number_text(row.f64(3));
    // The stored type decides the unit: a value of 5 reads "5%" for "pct" and "5đ/đơn vị cơ sở"
    // for "fixed".
    throw AppError::conflict("Thời gian hiệu lực bị CHỒNG với quy tắc hoa hồng đang có của " +
                             std::string(group ? "nhóm hàng này" : "hàng này") + " (" +
                             (row.str(2) == "pct" ? value + "%" : value + "đ/đơn vị cơ sở") + " từ " +
                             format_date_dmy(row.i64(0)) + " đến " + period_end_text(row.opt_i64(1)) +
                             "). Hãy sửa ngày kết thúc của quy tắc cũ hoặc chọn khoảng thời gian khác.");
  }
  const auto id = new_ulid();
  // A product rule stores its id in both product_id and target_id; a group rule leaves product_id
  // NULL, since its id belongs to product_groups.
  tx.exec("INSERT INTO product_commissions (id, product_id, target_type, target_id, commission_type, value, "
          "valid_from, valid_to, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
          {id, group ? std::optional<std::string>() : std::optional<std::string>(target_id), target_type, target_id,
           body.commission_type, body.value, body.valid_from, body.valid_to, unix_now()});
  tx.commit();
  return answer(Value::object({{"data", Value::object({{"id", id}})}}));
}

}  // namespace

// Gathers the handlers above and the routes of the two functions declared at the top into one
// table, in that order.
std::vector<Route> commission_routes() {
  std::vector<Route> routes = {
      {"GET", "/api/kpi-tiers", list_tiers},
      {"POST", "/api/kpi-tiers", create_tier},
      {"DELETE", "/api/kpi-tiers/:id",
       [](const http::Request& req, const AppState& app) {
         // The lambda gives delete_row the handler's two-argument form by fixing its statement and
         // its not-found text.
         return delete_row(req, app, "DELETE FROM kpi_tiers WHERE id = $1", "Không tìm thấy bậc hoa hồng");
       }},
      {"GET", "/api/product-commissions", list_rules},
      {"POST", "/api/product-commissions", create_rule},
      {"DELETE", "/api/product-commissions/:id",
       [](const http::Request& req, const AppState& app) {
         return delete_row(req, app, "DELETE FROM product_commissions WHERE id = $1",
                           "Không tìm thấy quy tắc hoa hồng");
       }},
  };
  for (auto more : {group_rate_routes, report_routes}) {
    // The result is held in a local because begin() and end() must come from the same vector; two
    // calls of more() would give iterators of two different ones.
    auto extra = more();
    routes.insert(routes.end(), extra.begin(), extra.end());
  }
  return routes;
}

}  // namespace korvani::commissions
