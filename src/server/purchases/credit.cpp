/*
 * Decides whether a purchase change may push a supplier's debt past its credit limit. The limit
 * comes from the supplier row, the debt is measured afresh in the caller's transaction, and a
 * breach becomes an override request that the access check answers. The caller has to take
 * debt_before ahead of its writes and call the check after them, or no increase shows.
 */
#include "server/purchases/credit.h"

#include "server/access/checks.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/partners.h"
#include "server/text.h"

namespace korvani::purchases {
namespace {

// Both comparisons share this margin, so rounding noise in the doubles is no breach: with a limit
// of 1000, a debt of 1000.005 passes.
constexpr double kLimitTolerance = 0.01;

}  // namespace

double supplier_credit_limit(db::Tx& tx, std::string_view supplier_id) {
  auto rows = tx.exec("SELECT COALESCE(credit_limit, 0)::float8 FROM suppliers WHERE id = $1", {supplier_id});
  return rows.empty() ? 0.0 : rows[0].f64(0);
}

std::optional<std::string> check_supplier_credit_limit(db::Tx& tx, std::string_view supplier_id, double debt_before,
                                                       std::string_view user_id, bool confirm_over_limit,
                                                       const std::optional<std::string>& over_limit_reason) {
  const double limit = supplier_credit_limit(tx, supplier_id);
  // Written as a negation so that a NaN limit also means no limit.
  if (!(limit > 0)) return std::nullopt;
  const double projected = debt::supplier_current_debt(tx, supplier_id);
  // A change that does not raise the debt passes, even for a supplier already above its limit.
  if (!(projected > limit + kLimitTolerance && projected > debt_before + kLimitTolerance)) return std::nullopt;
  auto name = tx.exec("SELECT name FROM suppliers WHERE id = $1", {supplier_id});
  access::OverrideRequest request;
  request.message =
      "Vượt hạn mức nợ NCC. Tổng nợ dự kiến " + format_vnd(projected) + " > hạn mức " + format_vnd(limit) + ".";
  request.code = "supplier_credit_limit_exceeded";
  request.hint = "Trả bớt nợ hoặc giảm đơn trước.";
  request.subject = "NCC '" + (name.empty() ? std::string() : name[0].str(0)) + "'";
  request.reason = over_limit_reason;
  request.override_allowed = db::get_config_flag_nonblank(tx, "credit_limit_owner_override", true);
  request.confirmed = confirm_over_limit;
  return access::check_owner_override(tx, user_id, request);
}

}  // namespace korvani::purchases
