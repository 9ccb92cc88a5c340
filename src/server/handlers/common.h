// Small checks that many handlers share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani {

namespace db {
class Tx;
}
namespace http {
struct FormPart;
struct Request;
}  // namespace http

// Locks the row for the rest of the transaction, so two edits of one document run one after
// the other. `table` is always a constant of the caller, never request text.
// NotFound "{label} không còn (có thể vừa bị người khác xoá) — tải lại danh sách." when gone.
void lock_row_for_update(db::Tx& tx, std::string_view table, std::string_view id, std::string_view label);

// The window of a paged list: page 1 unless 2 or more; the limit as given up to `max_limit`,
// `default_limit` when absent, a negative one read as 0 (an empty page with the true total);
// the offset saturates, so a huge page is an empty page.
struct PageWindow {
  std::int64_t page = 1;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
};
PageWindow page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> limit,
                       std::int64_t default_limit, std::int64_t max_limit);

// " AND (unaccent(c1) ILIKE unaccent('%' || $n || '%') OR …)": the bound text `param_ref` is
// found in any of the columns (SQL expressions of the caller), whatever its case and accents.
std::string unaccent_contains_any(std::string_view param_ref, std::initializer_list<std::string_view> columns);

// The warehouse a document with lines stores: the default is the requested warehouse trimmed,
// else the fallback trimmed (blank is none); each line's own warehouse (trimmed, blank is none)
// or else the default is collected in line order. All equal: that one; they differ: the
// requested one when among them, else the first; nothing collected: the default.
std::optional<std::string> resolve_header_warehouse(const std::optional<std::string>& requested,
                                                    const std::vector<std::optional<std::string>>& line_warehouses,
                                                    const std::optional<std::string>& fallback);

// A line's warehouse, or BadRequest "Mỗi dòng hàng phải chọn kho".
std::string require_line_warehouse(const std::optional<std::string>& warehouse_id);

// The code of a new master record: the one the caller typed (trimmed) when codes are entered by
// hand and it is not blank, else none (the system numbers the record).
std::optional<std::string> typed_code(bool manual, const std::optional<std::string>& code);

// The first part named "file" of an upload form. BadRequest "Dữ liệu tải lên không hợp lệ: …"
// when the form cannot be read up to that part, "Không đọc được tệp tải lên: …" when the body
// limit was reached inside it, "Thiếu trường 'file'" when the form has none. A body refused
// unread (its announced length past the limit) counts as a failed read of the file when
// `unread_fails_the_file`, else of the form.
const http::FormPart& upload_file_part(const http::Request& req, bool unread_fails_the_file = false);

}  // namespace korvani
