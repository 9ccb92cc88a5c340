/*
 * Works out how much of a customer's debt is late in two steps: one query totals the late orders,
 * then the current debt caps that total. The cap matters because credits such as returns can lower
 * the debt without being matched to a particular order here.
 */
#include "server/debt/overdue.h"

#include <algorithm>

#include "server/db/pool.h"
#include "server/debt/debt_sql.h"

namespace korvani::debt {
namespace {

constexpr std::int64_t kDefaultTermDays = 30;

// Credit days come from a 32-bit column, so days × 86400 always fits the BIGINT arithmetic.
constexpr std::string_view kLateOrders =
    "SELECT COALESCE(SUM(so.remaining), 0)::float8, COUNT(*)::bigint, "
    "COALESCE(MAX(($2::bigint - (so.order_date + t.days * 86400)) / 86400), 0)::bigint "
    "FROM sale_orders so JOIN customers c ON c.id = so.customer_id "
    "CROSS JOIN LATERAL (SELECT COALESCE(NULLIF(c.credit_days, 0), $3::bigint)::bigint AS days) t "
    "WHERE so.customer_id = $1 AND so.remaining > 0.01 AND so.order_date + t.days * 86400 < $2::bigint";

}  // namespace

// Late orders of 500 against a current debt of 300 report 300. An order placed 40 days ago on a
// 30-day term counts as 10 days late.
OverdueSummary customer_overdue_summary(db::Executor& db, std::string_view customer_id, std::int64_t now) {
  auto late = db.run(kLateOrders, {customer_id, now, kDefaultTermDays});
  const auto row = late[0];
  const std::int64_t count = row.i64(1);
  if (count == 0) return {};
  static const std::string debt_query = customer_current_debt_query();
  auto debt = db.run(debt_query, {customer_id});
  const double cap = debt.empty() ? 0 : std::max(0.0, debt[0].opt_f64(0).value_or(0));
  const double amount = std::min(row.f64(0), cap);
  if (!(amount > 0.01)) return {};
  return {amount, count, row.i64(2)};
}

}  // namespace korvani::debt
