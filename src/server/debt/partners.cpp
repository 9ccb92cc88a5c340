#include "server/debt/partners.h"

#include <cmath>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/debt_sql.h"
#include "server/error.h"
#include "server/text.h"

namespace korvani::debt {
namespace {

double current_debt(db::Executor& db, const std::string& query, std::string_view id) {
  auto r = db.run(query, {id});
  if (r.empty()) return 0;
  return r[0].opt_f64(0).value_or(0);
}

void check_deactivation(double balance, std::string_view partner_words) {
  if (std::fabs(balance) < 1) return;
  throw AppError::conflict("Không thể chuyển sang Ngừng giao dịch: " + std::string(partner_words) + " " +
                           (balance > 0 ? "còn nợ" : "còn số dư trả trước") + " " + format_money(std::fabs(balance)) +
                           " ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch.");
}

}  // namespace

double customer_current_debt(db::Executor& db, std::string_view customer_id) {
  static const std::string query = customer_current_debt_query();
  return current_debt(db, query, customer_id);
}

double supplier_current_debt(db::Executor& db, std::string_view supplier_id) {
  static const std::string query = supplier_current_debt_query();
  return current_debt(db, query, supplier_id);
}

void check_customer_deactivation(db::Pool& db, std::string_view customer_id) {
  if (!db::get_config_flag(db, "block_deactivate_with_debt", true)) return;
  check_deactivation(customer_current_debt(db, customer_id), "khách hàng");
}

void check_supplier_deactivation(db::Pool& db, std::string_view supplier_id) {
  if (!db::get_config_flag(db, "block_deactivate_with_debt", true)) return;
  check_deactivation(supplier_current_debt(db, supplier_id), "nhà cung cấp");
}

}  // namespace korvani::debt
