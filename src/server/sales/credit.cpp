/*
 * Measures the customer's debt again once the order's rows are in place and compares it with both
 * the limit and the debt from before the save. A breach becomes an override request, and
 * access::check_owner_override decides its outcome. The caller therefore has to take debt_before
 * ahead of its writes and stay on the same transaction.
 */
#include "server/sales/credit.h"

#include "server/access/checks.h"
#include "server/db/pool.h"
#include "server/debt/partners.h"
#include "server/text.h"

namespace korvani::sales {
namespace {

constexpr double kLimitTolerance = 0.01;

}  // namespace

std::optional<std::string> check_credit_limit(db::Tx& tx, std::string_view customer_id, std::string_view user_id,
                                              double debt_before, bool override_allowed, bool confirm_over_limit,
                                              const std::optional<std::string>& over_limit_reason) {
  auto limit_row = tx.exec("SELECT COALESCE(credit_limit, 0)::float8, name FROM customers WHERE id = $1", {customer_id});
  const double limit = limit_row.empty() ? 0.0 : limit_row[0].f64(0);
  // An unknown customer, a null limit and a limit of 0 or less all mean that no limit applies.
  if (!(limit > 0)) return std::nullopt;
  // With a limit of 1000 and debt_before at 1200, a projected 1200 passes and 1201 is a breach.
  const double projected = debt::customer_current_debt(tx, customer_id);
  // A save that does not raise the debt passes, even for a customer already above the limit.
  if (!(projected > limit + kLimitTolerance && projected > debt_before + kLimitTolerance)) return std::nullopt;
  access::OverrideRequest request;
  request.message =
      "Vượt hạn mức nợ. Tổng nợ dự kiến " + format_money(projected) + "đ > hạn mức " + format_money(limit) + "đ.";
  request.code = "credit_limit_exceeded";
  request.hint = "Giảm đơn hoặc thu bớt nợ trước.";
  request.subject = "khách '" + limit_row[0].opt_str(1).value_or("") + "'";
  request.reason = over_limit_reason;
  request.override_allowed = override_allowed;
  request.confirmed = confirm_over_limit;
  return access::check_owner_override(tx, user_id, request);
}

}  // namespace korvani::sales
