/*
 * Decides what an account may do from its stored role and the role_permissions rows, and throws
 * where a required right is missing. Feature questions go through read_account, then
 * is_owner_or_admin, then role_has, so the two top roles pass before a permission row is looked
 * up. The finance and own-sales rules are built on has_feature_permission. Answers are not cached:
 * each question queries again through the executor it is given.
 */
#include "server/access/checks.h"

#include "server/access/catalogue.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/value.h"
#include "server/text.h"

namespace korvani::access {
namespace {

struct Account {
  std::string role;
  bool active = false;
};

std::optional<Account> read_account(db::Executor& db, std::string_view caller) {
  auto r = db.run("SELECT role, is_active FROM local_users WHERE id = $1", {caller});
  if (r.empty()) return std::nullopt;
  return Account{r[0].str(0), r[0].boolean(1)};
}

// Says nothing of whether the account is active; read_account fetches that as well.
std::optional<std::string> read_role(db::Executor& db, std::string_view caller) {
  auto r = db.run("SELECT role FROM local_users WHERE id = $1", {caller});
  if (r.empty()) return std::nullopt;
  return r[0].str(0);
}

// The column name is joined into the SQL because a placeholder can stand only for a value; role
// and feature go as parameters.
bool role_has(db::Executor& db, std::string_view role, std::string_view column, std::string_view feature) {
  // `column` is one of the fixed right names of this file, never request text.
  auto r = db.run("SELECT " + std::string(column) + " FROM role_permissions WHERE role = $1 AND feature = $2",
                  {role, feature});
  // A missing row and a null column both count as no right.
  return !r.empty() && r[0].opt_bool(0).value_or(false);
}

}  // namespace

// The active test comes before the role test, so a disabled owner is refused too.
bool has_feature_permission(db::Executor& db, std::string_view caller, std::string_view feature) {
  auto account = read_account(db, caller);
  if (!account || !account->active) return false;
  if (is_owner_or_admin(account->role)) return true;
  return role_has(db, account->role, "allowed", feature);
}

void require_feature_permission(db::Executor& db, std::string_view caller, std::string_view feature,
                                std::string_view refusal) {
  if (!has_feature_permission(db, caller, feature)) throw AppError::forbidden(std::string(refusal));
}

void require_owner_or_admin(db::Executor& db, std::string_view caller) {
  auto role = read_role(db, caller);
  if (!role || !is_owner_or_admin(*role))
    throw AppError::forbidden("Chỉ chủ doanh nghiệp/admin mới có quyền thao tác này");
}

// Either right lifts the limit: finance without all_sales gives false, neither gives true. A
// missing or disabled account holds no right and so gets the narrower view.
bool sees_own_sales_only(db::Executor& db, std::string_view caller) {
  if (has_feature_permission(db, caller, "reports.finance")) return false;
  return !has_feature_permission(db, caller, "reports.all_sales");
}

bool may_read_sale_order(db::Executor& db, std::string_view caller, const std::optional<std::string>& seller) {
  // The seller is compared first, so a caller's own order needs no permission query. An order
  // without a seller is left to the second test.
  return (seller && *seller == caller) || !sees_own_sales_only(db, caller);
}

void require_sale_order_readable(db::Executor& db, std::string_view caller, std::string_view order_id) {
  const auto found = db.run("SELECT employee_id FROM sale_orders WHERE id = $1", {order_id});
  const auto row = found.first();
  if (row && !may_read_sale_order(db, caller, row->opt_str(0))) throw AppError::not_found(std::string(kSaleOrderGone));
}

// Unlike require_feature_permission, this tells a missing or disabled account (Unauthorized) from
// a role that lacks the right (Forbidden).
std::string require_feature_right(db::Executor& db, std::string_view caller, std::string_view feature, bool edit) {
  auto account = read_account(db, caller);
  if (!account) throw AppError::unauthorized("Không tìm thấy tài khoản");
  if (!account->active) throw AppError::unauthorized("Tài khoản đã bị vô hiệu hoá");
  if (is_owner_or_admin(account->role)) return account->role;
  // With `edit`, can_edit alone decides; allowed is not looked at.
  if (role_has(db, account->role, edit ? "can_edit" : "allowed", feature)) return account->role;
  throw AppError::forbidden("Vai trò '" + account->role + "' không có quyền " + (edit ? "sửa" : "xem") + " '" +
                            std::string(feature) + "'. Liên hệ admin để được cấp.");
}

std::optional<std::string> caller_role(db::Executor& db, std::string_view caller) { return read_role(db, caller); }

bool role_has_right(db::Executor& db, std::string_view role, std::string_view feature, bool edit) {
  return role_has(db, role, edit ? "can_edit" : "allowed", feature);
}

// No role_permissions row can grant this: only the role itself counts, on an active account.
void require_network_info_access(db::Executor& db, std::string_view caller) {
  auto account = read_account(db, caller);
  if (!account || !account->active || !is_owner_or_admin(account->role))
    throw AppError::forbidden("Chỉ chủ doanh nghiệp/admin được xem thông tin kết nối từ xa và mạng nội bộ");
}

bool can_view_finance(db::Executor& db, std::string_view caller) {
  return has_feature_permission(db, caller, "reports.finance");
}

void require_finance_view(db::Executor& db, std::string_view caller) {
  if (!can_view_finance(db, caller))
    throw AppError::forbidden(
        "Bạn chưa được cấp quyền \"Báo cáo tài chính / giá vốn\" nên không xem được giá vốn / lãi lỗ. Liên hệ chủ cửa "
        "hàng nếu cần.");
}

void strip_cost_fields(std::vector<json::Value>& rows, const std::vector<std::string_view>& keys) {
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    for (auto key : keys) {
      // Only keys already present are set, so a row gains no new ones: for the keys cost and
      // profit, a row with just cost gets a null cost and no profit.
      if (row.find(key)) row.set(key, nullptr);
    }
  }
}

// The gates run in a fixed order: override allowed, role, confirmation, reason. Anyone but owner
// or admin gets the plain refusal and is not asked to confirm.
std::string check_owner_override(db::Executor& db, std::string_view caller, const OverrideRequest& r) {
  auto refusal = [&] { return AppError::bad_request(r.message + " " + r.hint); };
  if (!r.override_allowed) throw refusal();
  auto role = read_role(db, caller);
  if (!role || !is_owner_or_admin(*role)) throw refusal();
  if (!r.confirmed)
    throw AppError::needs_confirm(
        r.code, r.message + " Bạn là chủ/quản trị — nhập lý do và bấm \"Vẫn lưu\" nếu vẫn muốn vượt hạn mức.");
  // A missing reason and one of blanks alone both end up empty, and the next test asks again under
  // a code of its own.
  auto reason = r.reason ? trimmed(*r.reason) : std::string();
  if (reason.empty())
    throw AppError::needs_confirm("credit_limit_reason_required",
                                  r.message + " Vẫn lưu vượt hạn mức thì PHẢI nhập lý do (app ghi lại vào nhật ký).");
  // Nothing is stored here; the caller receives the text and has to record it.
  return "Chủ xác nhận vượt hạn mức nợ " + r.subject + " — " + r.message + " Lý do: " + reason;
}

}  // namespace korvani::access
