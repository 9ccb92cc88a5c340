#include "server/handlers/common.h"

#include <algorithm>
#include <limits>

#include "server/db/pool.h"
#include "server/error.h"

namespace korvani {

void lock_row_for_update(db::Tx& tx, std::string_view table, std::string_view id, std::string_view label) {
  auto found = tx.exec("SELECT id FROM " + std::string(table) + " WHERE id = $1 FOR UPDATE", {id});
  if (found.empty())
    throw AppError::not_found(std::string(label) + " không còn (có thể vừa bị người khác xoá) — tải lại danh sách.");
}

ListPage list_page(std::optional<std::int64_t> page, std::optional<std::int64_t> limit, std::int64_t max_limit) {
  ListPage p;
  p.page = page && *page >= 2 ? *page : 1;
  p.limit = limit ? std::clamp<std::int64_t>(*limit, 0, max_limit) : 20;
  if (__builtin_mul_overflow(p.page - 1, p.limit, &p.offset)) p.offset = std::numeric_limits<std::int64_t>::max();
  return p;
}

std::string require_line_warehouse(const std::optional<std::string>& warehouse_id) {
  if (!warehouse_id) throw AppError::bad_request("Mỗi dòng hàng phải chọn kho");
  return *warehouse_id;
}

}  // namespace korvani
