/*
 * Shared helpers for handlers: a row lock, the choice of a document's warehouse, a search
 * condition, paging arithmetic and the picking of an uploaded file. They keep no state, and most
 * turn missing or blank input into a default or into no value. Where a request cannot go on, they
 * throw an AppError whose text is meant for the user.
 */
#include "server/handlers/common.h"

#include <algorithm>

#include "server/db/pool.h"
#include "server/error.h"
#include "server/http.h"
#include "server/text.h"

namespace korvani {

void lock_row_for_update(db::Tx& tx, std::string_view table, std::string_view id, std::string_view label) {
  // A table name cannot be a bound parameter, so it is joined into the statement; the id is bound.
  // If another transaction holds the row, this waits for it, and a row deleted meanwhile comes
  // back as no row.
  auto found = tx.exec("SELECT id FROM " + std::string(table) + " WHERE id = $1 FOR UPDATE", {id});
  if (found.empty())
    throw AppError::not_found(std::string(label) + " không còn (có thể vừa bị người khác xoá) — tải lại danh sách.");
}

namespace {
std::optional<std::string> trimmed_text_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}
}  // namespace

// With "B" requested and lines A, blank, A, the collected list is A, B, A, and the answer is B.
// With no request, fallback C and lines A, blank, the list is A, C, and the answer is A.
std::optional<std::string> resolve_header_warehouse(const std::optional<std::string>& requested,
                                                    const std::vector<std::optional<std::string>>& line_warehouses,
                                                    const std::optional<std::string>& fallback) {
  const auto asked = trimmed_text_or_none(requested);
  const auto preset = asked ? asked : trimmed_text_or_none(fallback);
  std::vector<std::string> named;
  for (const auto& line : line_warehouses) {
    if (auto own = trimmed_text_or_none(line)) named.push_back(*own);
    else if (preset) named.push_back(*preset);
  }
  if (named.empty()) return preset;
  if (std::all_of(named.begin(), named.end(), [&](const std::string& w) { return w == named.front(); }))
    return named.front();
  // This tests asked, not preset: a fallback fills blank lines but gets no preference when the
  // lines differ.
  if (asked && std::find(named.begin(), named.end(), *asked) != named.end()) return asked;
  return named.front();
}

std::string require_line_warehouse(const std::optional<std::string>& warehouse_id) {
  if (!warehouse_id) throw AppError::bad_request("Mỗi dòng hàng phải chọn kho");
  return *warehouse_id;
}

// For "$3" and the columns name and code this gives two ILIKE tests joined by OR in one pair of
// brackets, which keeps the OR from reaching into the conditions before it. At least one column is
// needed, since " AND ()" is not valid SQL.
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
  // Page 3 with limit 50 gives offset 100. Neither factor is negative as long as default_limit is
  // not, so an overflow can only mean too large.
  if (__builtin_mul_overflow(w.page - 1, w.limit, &w.offset)) w.offset = INT64_MAX;
  return w;
}

const http::FormPart& upload_file_part(const http::Request& req, bool unread_fails_the_file) {
  if (req.body_error) throw AppError::bad_request("Dữ liệu tải lên không hợp lệ: " + *req.body_error);
  const http::FormPart* file = nullptr;
  int file_index = -1;
  for (std::size_t i = 0; i < req.parts.size(); ++i) {
    if (req.parts[i].name == "file") {
      file = &req.parts[i];
      file_index = static_cast<int>(i);
      break;
    }
  }
  // Judged before the missing-file check, because a form cut short may simply not have reached its
  // file.
  if (req.body_over_limit) {
    // Running out inside the file itself is a failed read of the file; anywhere else the form
    // as a whole could not be read.
    const bool unread = req.parts.empty() && req.over_limit_part < 0;
    if ((file_index >= 0 && req.over_limit_part == file_index) || (unread && unread_fails_the_file))
      throw AppError::bad_request("Không đọc được tệp tải lên: length limit exceeded");
    throw AppError::bad_request("Dữ liệu tải lên không hợp lệ: length limit exceeded");
  }
  if (!file) throw AppError::bad_request("Thiếu trường 'file'");
  return *file;
}

std::optional<std::string> typed_code(bool manual, const std::optional<std::string>& code) {
  if (!manual || !code) return std::nullopt;
  auto t = trimmed(*code);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace korvani
