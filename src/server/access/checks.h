// Finer permission questions that handlers ask: rights, owner-only actions, finance
// visibility, own-sales-only views and the owner's override of a credit limit.
// Each reads the caller's account afresh; owner and admin pass every right.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::db {
class Executor;
}
namespace korvani::json {
class Value;
}

namespace korvani::access {

bool has_feature_permission(db::Executor& db, std::string_view caller, std::string_view feature);
void require_feature_permission(db::Executor& db, std::string_view caller, std::string_view feature,
                                std::string_view refusal);
void require_owner_or_admin(db::Executor& db, std::string_view caller);
bool sees_own_sales_only(db::Executor& db, std::string_view caller);
// NotFound text of a sale order that is not there, or that the caller may not read: a caller
// limited to own sales does not learn that another seller's order exists.
inline constexpr std::string_view kSaleOrderGone = "Đơn bán không tồn tại (có thể đã bị xoá)";
// The own-sales rule on one sale order whose seller is `seller`: a caller limited to own sales
// reads only the orders they sold (not those without a seller). Reading the order and reading
// its attachments both ask here.
bool may_read_sale_order(db::Executor& db, std::string_view caller, const std::optional<std::string>& seller);
// The same rule on the sale order `order_id` as stored: throws NotFound kSaleOrderGone when it
// is there and the caller may not read it. What is read from an order (its files, what may
// still be returned from it) asks here; an order that is not there hides nothing.
void require_sale_order_readable(db::Executor& db, std::string_view caller, std::string_view order_id);
// Gives the caller's role; the right is can_edit when `edit`, else allowed.
std::string require_feature_right(db::Executor& db, std::string_view caller, std::string_view feature, bool edit);
void require_network_info_access(db::Executor& db, std::string_view caller);
// The caller's role as stored, active or not; nothing when the account row is missing.
std::optional<std::string> caller_role(db::Executor& db, std::string_view caller);
// Whether the role's row for the feature grants can_edit (`edit`) or allowed; false without
// a row. Owner and admin are not special here: the caller decides that first.
bool role_has_right(db::Executor& db, std::string_view role, std::string_view feature, bool edit);
bool can_view_finance(db::Executor& db, std::string_view caller);
void require_finance_view(db::Executor& db, std::string_view caller);

// Blanks (sets to null) the given keys of every object row that has them.
void strip_cost_fields(std::vector<json::Value>& rows, const std::vector<std::string_view>& keys);

struct OverrideRequest {
  std::string message;   // the handler's refusal text for the breach
  std::string code;      // NeedsConfirm code of the breach
  std::string hint;      // advice appended to the plain refusal
  std::string subject;   // "khách 'X'", "NCC 'Y'"
  std::optional<std::string> reason;
  bool override_allowed = false;
  bool confirmed = false;
};
// The override text when the owner or an admin confirmed with a reason; else the refusal.
std::string check_owner_override(db::Executor& db, std::string_view caller, const OverrideRequest& request);

}  // namespace korvani::access
