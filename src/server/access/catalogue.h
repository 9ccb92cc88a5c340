// The features that rights are given on, and the four rights.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace korvani::access {

struct FeatureInfo {
  std::string_view key;
  std::string_view group;
  std::string_view label;
};

std::span<const FeatureInfo> feature_catalogue();
std::optional<std::string_view> feature_hint(std::string_view key);

// A right is one column of role_permissions; the verb names it in refusals.
struct FeatureRight {
  std::string_view column;  // allowed, can_add, can_edit, can_delete
  std::string_view verb;    // xem, dùng, thêm, sửa, xoá
};

// owner and admin hold every right without any row.
bool is_owner_or_admin(std::string_view role);

}  // namespace korvani::access
