/*
 * Answers one paged, filtered read of the audit log for callers whose stored role is owner or
 * admin. The caller is authenticated and the query string parsed, then the role is checked before
 * any log row is read. The count and the page share one WHERE clause and one parameter list, so
 * the total describes the same selection as the rows. Two further queries, independent of the
 * filter, collect the entity types and users found in the log, and everything goes out in one JSON
 * object.
 */
#include "server/handlers/audit_logs.h"

#include "server/access/authenticate.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/json/records.h"
#include "server/text.h"

namespace korvani::handlers {
namespace {

using json::Value;

// A NULL parameter switches its own condition off, so one fixed statement serves every combination
// of filters. The casts give PostgreSQL a type even for a NULL. Both time bounds are inclusive.
// The numbers $1 to $6 must keep the order of the filter list in list_audit_logs.
constexpr std::string_view kFilter =
    " WHERE ($1::BIGINT IS NULL OR at >= $1::BIGINT) AND ($2::BIGINT IS NULL OR at <= $2::BIGINT)"
    " AND ($3::TEXT IS NULL OR user_id = $3::TEXT) AND ($4::TEXT IS NULL OR entity_type = $4::TEXT)"
    " AND ($5::TEXT IS NULL OR action = $5::TEXT)"
    " AND ($6::TEXT IS NULL OR summary ILIKE $6::TEXT OR COALESCE(doc_no, '') ILIKE $6::TEXT"
    " OR COALESCE(username, '') ILIKE $6::TEXT OR COALESCE(full_name, '') ILIKE $6::TEXT OR path ILIKE $6::TEXT)";

// The rows are read by position, 0 for id to 13 for status, so a change of order here must be
// repeated in the loop that builds the JSON.
constexpr std::string_view kAuditColumns =
    "id, at, user_id, username, full_name, action, method, path, entity_type, entity_id, doc_no, summary, ip, status";

// A blank filter counts as absent: it becomes NULL and matches everything instead of matching only
// empty values.
std::optional<std::string> filter_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The search text matched literally: its wildcards and the escape character are escaped.
std::optional<std::string> literal_pattern(const std::optional<std::string>& search) {
  // The search 50%_a becomes %50\%\_a%, which finds that exact text anywhere in a column.
  // Backslash is the default escape character of ILIKE, so it has to be escaped as well.
  auto t = filter_text(search);
  if (!t) return std::nullopt;
  std::string out = "%";
  for (char c : *t) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Value text_or_null(const db::Row& row, int col) {
  auto v = row.opt_str(col);
  return v ? Value(*v) : Value(nullptr);
}

http::Response list_audit_logs(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto query = json::read_query<api::AuditLogQuery>(req);
  // The role comes from the database, not from the token, so a changed role counts at once. An
  // account that no longer exists gives an empty role and is refused.
  auto role = app.pool->query("SELECT role FROM local_users WHERE id = $1", {caller.sub});
  auto role_key = role.empty() ? std::string() : role[0].str(0);
  if (role_key != "owner" && role_key != "admin") throw AppError::forbidden("Chỉ chủ / admin được xem nhật ký thao tác");

  // A missing page or one below 1 reads as page 1. The limit is 50 when absent and otherwise held
  // to 1 to 200, so 0 becomes 1 and 500 becomes 200.
  const std::int64_t page = query.page && *query.page >= 1 ? *query.page : 1;
  const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 200) : 50;
  // Paging saturates: a page far past the end is simply empty.
  std::int64_t offset = 0;
  // Neither factor can be negative here, so an overflow is always upward and the largest offset is
  // the right substitute. Page 3 with limit 50 skips 100 rows.
  if (__builtin_mul_overflow(page - 1, limit, &offset)) offset = INT64_MAX;

  db::Params filter = {query.from, query.to, filter_text(query.user_id), filter_text(query.entity_type),
                       filter_text(query.action), literal_pattern(query.search)};
  auto total = app.pool->query("SELECT COUNT(*) FROM audit_logs" + std::string(kFilter), filter)[0].i64(0);
  // The six filter values stay in front, and the limit and offset follow as $7 and $8.
  auto page_params = filter;
  page_params.emplace_back(limit);
  page_params.emplace_back(offset);
  // Entries can share one timestamp; the id as second sort key gives them a fixed order, so that a
  // row does not repeat or vanish between pages.
  auto rows = app.pool->query("SELECT " + std::string(kAuditColumns) + " FROM audit_logs" + std::string(kFilter) +
                                  " ORDER BY at DESC, id DESC LIMIT $7 OFFSET $8",
                              page_params);
  Value data = Value::array();
  for (auto row : rows) {
    data.push_back(Value::object({{"id", row.str(0)},
                                  {"at", row.i64(1)},
                                  {"user_id", text_or_null(row, 2)},
                                  {"username", text_or_null(row, 3)},
                                  {"full_name", text_or_null(row, 4)},
                                  {"action", row.str(5)},
                                  {"method", row.str(6)},
                                  {"path", row.str(7)},
                                  {"entity_type", text_or_null(row, 8)},
                                  {"entity_id", text_or_null(row, 9)},
                                  {"doc_no", text_or_null(row, 10)},
                                  {"summary", text_or_null(row, 11)},
                                  {"ip", text_or_null(row, 12)},
                                  {"status", row.opt_i64(13) ? Value(*row.opt_i64(13)) : Value(nullptr)}}));
  }
  Value types = Value::array();
  for (auto row : app.pool->query("SELECT DISTINCT entity_type FROM audit_logs WHERE entity_type IS NOT NULL ORDER BY 1"))
    types.push_back(row.str(0));
  Value users = Value::array();
  // DISTINCT ON keeps the first row of each user_id, and the descending time makes that the
  // newest, so a renamed user appears once under the latest logged name.
  for (auto row : app.pool->query("SELECT DISTINCT ON (user_id) user_id, username, full_name FROM audit_logs "
                                  "WHERE user_id IS NOT NULL ORDER BY user_id, at DESC")) {
    users.push_back(Value::object({{"id", row.str(0)}, {"username", text_or_null(row, 1)}, {"full_name", text_or_null(row, 2)}}));
  }
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)},
                                                               {"total", total},
                                                               {"page", page},
                                                               {"limit", limit},
                                                               {"entity_types", std::move(types)},
                                                               {"users", std::move(users)}})));
}

}  // namespace

std::vector<Route> audit_log_routes() { return {{"GET", "/api/audit-logs", list_audit_logs}}; }

}  // namespace korvani::handlers
