/*
 * Decides whether a request under /api/ may reach its handler. permission_middleware asks
 * permission_refusal, which maps method and path to a feature through two ordered rule tables,
 * checks the bearer token once and leaves the result on the request. Where a feature applies and
 * the caller is neither owner nor admin, right_for_request picks the column of role_permissions
 * that must be true. A refusal comes out either as a returned 403, for a pending password change,
 * or as a thrown AppError.
 */
#include "server/access/permission_layer.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/auth_service.h"
#include "server/db/pool.h"
#include "server/error.h"

namespace korvani::access {
namespace {

// finance ignores the rule's text and tests the path against kFinanceReportPaths; the other three
// compare with that text. starts_with is a bare text prefix, so a rule that must stop at a path
// segment ends its text in '/'.
enum class Match { equals, starts_with, contains, finance };

struct Rule {
  Match match;
  std::string_view text;
  // Empty means that the rule demands no feature. Such a rule still ends the search, so a broader
  // rule further down cannot claim the path.
  std::optional<std::string_view> feature;
};

// Each entry covers itself and whatever lies below it after a '/'. "/api/reports/pnl" therefore
// does not cover "/api/reports/pnl-by-order", which needs its own entry.
constexpr std::string_view kFinanceReportPaths[] = {
    "/api/reports/pnl",           "/api/reports/pnl-by-order",    "/api/reports/cash-book",
    "/api/reports/inventory-value", "/api/reports/cogs-worksheet", "/api/reports/purchase-detail",
    "/api/reports/supplier-debt", "/api/reports/supplier-statement", "/api/reports/supplier-aging",
};

// The finance rule must stay first: its paths also begin with "/api/reports", so the later rule
// would otherwise settle them as reports.read.
const Rule kReadRules[] = {
    {Match::finance, "", "reports.finance"},
    {Match::starts_with, "/api/purchases", "ops.purchases"},
    {Match::starts_with, "/api/purchase-order-items", "ops.purchases"},
    {Match::starts_with, "/api/purchase-returns", "ops.purchase_returns"},
    {Match::starts_with, "/api/reports", "reports.read"},
    {Match::starts_with, "/api/dashboard", "reports.read"},
    {Match::equals, "/api/settings/system", "admin.system_config"},
    {Match::starts_with, "/api/receipts", "fin.receipts"},
    {Match::starts_with, "/api/payments", "fin.payments"},
    {Match::starts_with, "/api/internal-transfers", "fin.internal_transfers"},
    {Match::starts_with, "/api/deposits", "fin.deposits"},
    {Match::starts_with, "/api/debt-nettings", "fin.debt_netting"},
};

// Order matters where texts overlap: the first rule that matches decides.
const Rule kWriteRules[] = {
    {Match::starts_with, "/api/auth/", std::nullopt},
    {Match::equals, "/api/daily-lock/requests", std::nullopt},
    {Match::starts_with, "/api/daily-lock/requests/", std::nullopt},
    {Match::starts_with, "/api/customers", "master.customers"},
    {Match::starts_with, "/api/customer-groups", "master.customers"},
    {Match::starts_with, "/api/suppliers", "master.suppliers"},
    {Match::starts_with, "/api/supplier-groups", "master.suppliers"},
    {Match::starts_with, "/api/products", "master.products"},
    {Match::starts_with, "/api/product-groups", "master.products"},
    {Match::starts_with, "/api/employees", "master.employees"},
    {Match::starts_with, "/api/warehouses", "master.warehouses"},
    {Match::starts_with, "/api/accounts", "master.accounts"},
    {Match::starts_with, "/api/expense-codes", "master.expense_codes"},
    {Match::starts_with, "/api/opening-stocks", "master.opening_stocks"},
    {Match::equals, "/api/units", "master.products"},
    {Match::starts_with, "/api/units/", "master.products"},
    {Match::starts_with, "/api/units-must-round", "master.products"},
    {Match::starts_with, "/api/product-commissions/group-rates", "admin.system_config"},
    {Match::starts_with, "/api/product-commissions", "master.products"},
    {Match::starts_with, "/api/purchase-order-items/", "ops.purchases"},
    {Match::contains, "/confirm-warehouse", "warehouse.confirm"},
    {Match::contains, "/unconfirm-warehouse", "warehouse.confirm"},
    {Match::starts_with, "/api/sales", "ops.sales"},
    {Match::starts_with, "/api/sale-returns", "ops.sale_returns"},
    {Match::starts_with, "/api/purchases", "ops.purchases"},
    {Match::starts_with, "/api/purchase-returns", "ops.purchase_returns"},
    {Match::starts_with, "/api/quotations", "ops.quotations"},
    {Match::starts_with, "/api/stock-transfers", "ops.transfers"},
    {Match::starts_with, "/api/stock-disposals", "ops.disposals"},
    {Match::starts_with, "/api/stock-adjustments", "ops.adjustments"},
    {Match::starts_with, "/api/receipts", "fin.receipts"},
    {Match::starts_with, "/api/payments", "fin.payments"},
    {Match::starts_with, "/api/internal-transfers", "fin.internal_transfers"},
    {Match::starts_with, "/api/deposits", "fin.deposits"},
    {Match::starts_with, "/api/debt-nettings", "fin.debt_netting"},
    {Match::starts_with, "/api/tools/backup", "admin.backup"},
    {Match::equals, "/api/tools/restore", "admin.backup"},
    {Match::starts_with, "/api/tools/recalculate-cost", "admin.recalc_cost"},
    {Match::starts_with, "/api/admin/recompute-inventory-cost", "admin.recalc_cost"},
    {Match::starts_with, "/api/admin/recompute-cost-vat-flag", "admin.recalc_cost"},
    {Match::starts_with, "/api/period-locks/", "admin.period_lock"},
    {Match::starts_with, "/api/settings", "admin.system_config"},
    {Match::equals, "/api/permissions", "admin.permissions"},
    {Match::starts_with, "/api/tunnel/", "admin.system_config"},
    {Match::starts_with, "/api/kpi-tiers", "admin.system_config"},
};

// substr clamps to the length of s, so a path shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool matches(const Rule& rule, std::string_view path) {
  switch (rule.match) {
    case Match::equals: return path == rule.text;
    case Match::starts_with: return starts_with(path, rule.text);
    case Match::contains: return path.find(rule.text) != std::string_view::npos;
    case Match::finance:
      for (auto p : kFinanceReportPaths) {
        // The size test guards path[p.size()]. For "/api/reports/pnl-by-order" against the 16
        // characters of "/api/reports/pnl", path[16] is '-', so this entry does not match.
        if (path == p || (starts_with(path, p) && path.size() > p.size() && path[p.size()] == '/')) return true;
      }
      return false;
  }
  return false;
}

// The comparison is case-sensitive, and a method outside these three is judged by the write rules.
bool is_read_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

constexpr std::string_view kPasswordChangePaths[] = {"/api/auth/me", "/api/auth/logout", "/api/auth/refresh",
                                                     "/api/auth/change-password"};

}  // namespace

// Gives nullopt both when the deciding rule names no feature and when no rule matches;
// permission_refusal treats the two alike.
std::optional<std::string_view> feature_for_request(std::string_view method, std::string_view path) {
  if (path.empty()) path = "/";
  const auto rules = is_read_method(method) ? std::span<const Rule>(kReadRules) : std::span<const Rule>(kWriteRules);
  // POST /api/sales/7/confirm-warehouse meets the contains rule before the one for /api/sales, so
  // it yields warehouse.confirm, not ops.sales. A new narrow rule must likewise stand above the
  // broader one it overlaps.
  for (const auto& rule : rules) {
    if (matches(rule, path)) return rule.feature;
  }
  return std::nullopt;
}

// Picks the role_permissions column to test and the verb for the refusal message. PUT, PATCH and
// other methods not named here fall through to can_edit.
FeatureRight right_for_request(std::string_view method, std::string_view path, std::string_view feature) {
  // These features are granted as a whole, so this test comes before the method is looked at: POST
  // /api/tools/backup asks for "allowed", not can_add.
  if (feature == "admin.period_lock" || feature == "admin.recalc_cost" || feature == "admin.backup")
    return {"allowed", "dùng"};
  if (is_read_method(method)) return {"allowed", "xem"};
  if (method == "POST") {
    constexpr std::string_view suffix = "/rename-lot";
    // Renaming a lot arrives as POST but counts as an edit. The size test comes first because the
    // unsigned subtraction would wrap for a path shorter than the suffix.
    if (path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix) return {"can_edit", "sửa"};
    return {"can_add", "thêm"};
  }
  if (method == "DELETE") return {"can_delete", "xoá"};
  return {"can_edit", "sửa"};
}

bool path_allowed_during_password_change(std::string_view path) {
  for (auto p : kPasswordChangePaths)
    if (path == p) return true;
  return false;
}

// The text is pasted into the JSON unescaped, so it must hold no quote, backslash or control
// character.
http::Response must_change_password_response() {
  constexpr std::string_view text = "Bạn cần đổi mật khẩu tạm trước khi tiếp tục sử dụng.";
  http::Response res = http::Response::json(
      403, std::string("{\"code\":\"must_change_password\",\"error\":\"") + std::string(text) + "\",\"message\":\"" +
               std::string(text) + "\"}");
  return res;
}

// Paths outside /api/ and the health check leave before the token is read, so verified_caller is
// not set for them here.
std::optional<http::Response> permission_refusal(http::Request& req, const AppState& app) {
  const std::string_view path = req.path;
  if (!starts_with(path, "/api/") || path == "/api/health") return std::nullopt;
  const auto feature = feature_for_request(req.method, path);

  const auto token = bearer_token(req);
  // The token and its account are checked once here; the handler takes the result from
  // the request instead of checking again.
  std::shared_ptr<const VerifiedCaller> caller;
  if (token) caller = check_caller(*token, app);
  // Set before any refusal and even when null, so a handler on a path without a feature also finds
  // the outcome.
  req.verified_caller = caller;
  // Stands before the feature test so that a temporary password also blocks paths that need no
  // feature. Without a valid, active caller this step is skipped, and the checks below decide.
  if (caller && caller->account_found && caller->active && caller->must_change_password &&
      !path_allowed_during_password_change(path))
    return must_change_password_response();
  // From here on a signed-in caller is required; a path without a feature passes with a missing or
  // rejected token.
  if (!feature) return std::nullopt;

  if (!token) throw AppError::unauthorized("Thiếu token đăng nhập");
  // Must precede the lines below, which dereference caller.
  if (!caller) throw AppError::unauthorized("Token không hợp lệ hoặc đã hết hạn");
  if (!caller->account_found) throw AppError::unauthorized("Tài khoản không tồn tại");
  if (!caller->active) throw AppError::unauthorized("Tài khoản đã bị vô hiệu hoá");
  const auto& role = caller->role;
  // Owner and admin pass without a look at role_permissions, so rows there do not limit them.
  if (is_owner_or_admin(role)) return std::nullopt;

  const auto right = right_for_request(req.method, path, *feature);
  // The column comes from the fixed list of four rights, never from the request.
  auto granted = app.pool->query_prepared("SELECT " + std::string(right.column) +
                                     " AS a FROM role_permissions WHERE role = $1 AND feature = $2",
                                 {role, *feature});
  // A missing row, a NULL and false all refuse; only a stored true lets the role through.
  if (!granted.empty() && granted[0].opt_bool(0).value_or(false)) return std::nullopt;
  throw AppError::forbidden("Vai trò '" + role + "' không có quyền " + std::string(right.verb) + " '" +
                            std::string(*feature) + "'. Liên hệ admin để được cấp.");
}

// next runs only when there is no refusal. An AppError from permission_refusal is not caught here
// and travels on to the caller.
http::Response permission_middleware(http::Request& req, const AppState& app, const Next& next) {
  if (auto refused = permission_refusal(req, app)) return std::move(*refused);
  return next(req);
}

}  // namespace korvani::access
