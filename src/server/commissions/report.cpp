// The commission report: the computation over the chosen range, limited to the caller's own row
// for staff who see only their own sales.
#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/commissions/compute.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/reports/toolkit.h"
#include "server/router.h"
#include "server/time.h"

namespace korvani::commissions {
namespace {

using json::Value;

http::Response kpi_paid_only_report(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto query = json::read_query<api::KpiPaidOnlyQuery>(req);
  // A missing start means the epoch and a missing end means now, so a query without dates covers
  // everything from 1970 to this moment.
  const std::int64_t from = query.from.value_or(0);
  const std::int64_t to = query.to ? *query.to : unix_now();
  // All employees are computed first and other people's rows removed afterwards, so a restricted
  // caller's figures are worked out just as in the full report.
  auto rows = compute_commissions(*app.pool, from, to);
  if (access::sees_own_sales_only(*app.pool, caller.sub)) {
    // Rows with a null employee_id go as well, because only a string equal to the caller's id
    // stays.
    std::erase_if(rows, [&](const Value& row) {
      auto id = row.find("employee_id");
      return !(id && id->is_string() && id->as_string() == caller.sub);
    });
  }
  // The top level names the setting even when no row is left to carry it.
  const bool paid_only = db::get_config_flag(*app.pool, "commission_paid_only", true);
  Value answer = Value::object(
      {{"data", Value(json::Value::Array(std::move(rows)))}, {"from", from}, {"to", to}, {"paid_only", paid_only}});
  return http::Response::json(200, json::write(reports::round_json_numbers(std::move(answer))));
}

}  // namespace

std::vector<Route> report_routes() { return {{"GET", "/api/reports/kpi-paid-only", kpi_paid_only_report}}; }

}  // namespace korvani::commissions
