#include "server/handlers/common.h"

#include <algorithm>

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani {

void lock_row_for_update(db::Tx& tx, std::string_view table, std::string_view id, std::string_view label) {
  auto found = tx.exec("SELECT id FROM " + std::string(table) + " WHERE id = $1 FOR UPDATE", {id});
  if (found.empty())
    throw AppError::not_found(std::string(label) + " không còn (có thể vừa bị người khác xoá) — tải lại danh sách.");
}

std::string require_line_warehouse(const std::optional<std::string>& warehouse_id) {
  if (!warehouse_id) throw AppError::bad_request("Mỗi dòng hàng phải chọn kho");
  return *warehouse_id;
}

std::string unaccent_contains_any(std::string_view param_ref, std::initializer_list<std::string_view> columns) {
  const std::string pattern = " ILIKE unaccent('%' || " + std::string(param_ref) + " || '%')";
  std::string out = " AND (";
  bool first = true;
  for (auto column : columns) {
    if (!first) out += " OR ";
    first = false;
    out += "unaccent(" + std::string(column) + ")" + pattern;
  }
  return out + ")";
}

PageWindow page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> limit,
                       std::int64_t default_limit, std::int64_t max_limit) {
  PageWindow w;
  w.page = page && *page >= 2 ? *page : 1;
  w.limit = limit ? std::clamp<std::int64_t>(*limit, 0, max_limit) : default_limit;
  if (__builtin_mul_overflow(w.page - 1, w.limit, &w.offset)) w.offset = INT64_MAX;
  return w;
}

}  // namespace korvani
