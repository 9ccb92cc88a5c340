/*
 * Builds the application's route table by calling one function per resource and joining the
 * vectors they return into a single list. An entry is plain data: method, pattern, handler, body
 * limit, body kind and head check. Nothing is matched or validated here; the Router constructor
 * does that once it is given the list, and throws std::invalid_argument for a malformed pattern,
 * for two capture names at the same position, or for a method and pattern listed twice.
 */
#include "server/routes.h"

#include "server/handlers/accounts.h"
#include "server/handlers/admin_tools/routes.h"
#include "server/handlers/admin_tools/cost_tools.h"
#include "server/handlers/admin_tools/vat_repair.h"
#include "server/handlers/active_toggle.h"
#include "server/handlers/audit_logs.h"
#include "server/handlers/auth.h"
#include "server/handlers/attachments/routes.h"
#include "server/handlers/daily_lock.h"
#include "server/handlers/documents.h"
#include "server/handlers/employees.h"
#include "server/handlers/expense_codes.h"
#include "server/handlers/groups.h"
#include "server/handlers/imports/routes.h"
#include "server/handlers/internal_transfers.h"
#include "server/handlers/master_codes.h"
#include "server/handlers/partners.h"
#include "server/handlers/permissions.h"
#include "server/handlers/product_images.h"
#include "server/handlers/payments.h"
#include "server/handlers/products.h"
#include "server/handlers/receipts.h"
#include "server/handlers/settings/routes.h"
#include "server/handlers/units.h"
#include "server/handlers/warehouses.h"
#include "server/debt/routes.h"
#include "server/deposits/routes.h"
#include "server/inventory/routes.h"
#include "server/purchases/routes.h"
#include "server/sales/routes.h"
#include "server/reports/stock_lookups.h"
#include "server/returns/routes.h"
#include "server/reports/inventory_reports.h"
#include "server/reports/stock_ledger_reports.h"
#include "server/reports/price_reports.h"
#include "server/reports/alerts.h"
#include "server/reports/period_close.h"
#include "server/commissions/routes.h"
#include "server/reports/profit_reports.h"
#include "server/reports/staff_reports.h"
#include "server/static_assets.h"
#include "server/reports/cash_book.h"
#include "server/reports/dashboard.h"
#include "server/debt/ageing.h"
#include "server/debt/debt_reports.h"

namespace korvani {
namespace {

std::vector<Route> core_routes() {
  // The lambda captures nothing, which lets it convert to the plain function pointer that Handler
  // is. With no head check of its own the route falls under the pipeline's sender check, and the
  // limit keeps its body from passing the size above which that check must come first.
  return {
      {"GET", "/api/health", [](const http::Request&, const AppState&) { return health_check(); }, kUnjudgedBodyLimit},
  };
}

}  // namespace

// Group order does not decide which route wins, since the Router tries literals before captures
// whatever the order. A capture name must agree across groups: ":id" in one and ":code" in another
// at the same position stop the Router from being built, even for different methods.
std::vector<Route> all_routes() {
  std::vector<Route> routes;
  // The braces deduce one function pointer type, so each name must be a function that takes no
  // arguments and returns std::vector<Route>.
  for (auto group : {core_routes, handlers::auth_routes, handlers::permission_routes,
                     handlers::audit_log_routes, handlers::document_routes, handlers::daily_lock_routes,
                     handlers::product_routes, handlers::product_image_routes, handlers::unit_routes,
                     handlers::warehouse_routes, handlers::group_routes, handlers::master_code_routes,
                     handlers::active_toggle_routes, handlers::account_routes, handlers::employee_routes,
                     handlers::expense_code_routes, handlers::internal_transfer_routes,
                     handlers::customer_routes, handlers::supplier_routes,
                     handlers::receipt_routes, handlers::payment_routes,
                     inventory::inventory_routes, purchases::purchase_routes, sales::sale_routes,
                     deposits::deposit_routes,
                     debt::debt_voucher_routes,
                     handlers::settings_routes, handlers::own_account_routes, reports::stock_lookup_routes,
                     handlers::import_routes,
                     returns::return_routes,
                     handlers::admin_tool_routes,
                     reports::inventory_report_routes, reports::period_lock_routes,
                     commissions::commission_routes,
                     handlers::tunnel_routes,
                     handlers::cost_tool_routes, handlers::cogs_worksheet_routes,
                     handlers::restore_routes,
                     reports::profit_report_routes, reports::staff_report_routes,
                     reports::stock_ledger_report_routes, reports::price_report_routes, reports::alert_routes,
                     handlers::vat_repair_routes,
                     handlers::attachment_routes,
                     reports::cash_book_routes, reports::dashboard_routes, debt::ageing_routes,
                     debt::debt_report_routes}) {
    auto more = group();
    // Copying a Route copies its string_views, not their text, so the method and pattern text must
    // outlive the table.
    routes.insert(routes.end(), more.begin(), more.end());
  }
  return routes;
}

}  // namespace korvani
