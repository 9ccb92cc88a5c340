// Small checks that many handlers share.
#pragma once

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

// A line's warehouse, or BadRequest "Mỗi dòng hàng phải chọn kho".
std::string require_line_warehouse(const std::optional<std::string>& warehouse_id);

}  // namespace korvani
