// Small checks that many handlers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvani {

namespace db {
class Tx;
}

// Locks the row for the rest of the transaction, so two edits of one document run one after
// the other. `table` is always a constant of the caller, never request text.
// NotFound "{label} không còn (có thể vừa bị người khác xoá) — tải lại danh sách." when gone.
void lock_row_for_update(db::Tx& tx, std::string_view table, std::string_view id, std::string_view label);

// The page of a paged list: page 1 unless 2 or more is asked; `limit` 20 unless given, at most
// `max_limit`, a negative one read as 0 (an empty page with the true total); a page far past
// the end saturates its offset and reads nothing.
struct ListPage {
  std::int64_t page = 1, limit = 20, offset = 0;
};
ListPage list_page(std::optional<std::int64_t> page, std::optional<std::int64_t> limit, std::int64_t max_limit = 100);

// A line's warehouse, or BadRequest "Mỗi dòng hàng phải chọn kho".
std::string require_line_warehouse(const std::optional<std::string>& warehouse_id);

}  // namespace korvani
