// Deleting an employee: the account goes only when no row names it; otherwise it is switched
// off and the answer says where it is used. The referencing tables come from the database
// catalogue (foreign keys to the users) and from text columns that carry a user id by name,
// so a table added later is covered without code changes.
#include <algorithm>
#include <cstdint>

#include "server/access/authenticate.h"
#include "server/access/sessions.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/handlers/employees.h"
#include "server/json/json.h"
#include "server/master/sql_state.h"
#include "server/stock/blockers.h"
#include "server/text.h"

namespace korvani::handlers {
namespace {

using json::Value;

// One table that names the user: the columns that do so and the number of rows found. label stays
// empty until the count proves to be above zero.
struct EmployeeLink {
  std::string table;
  std::vector<std::string> columns;
  std::string label;
  std::int64_t count = 0;
};

// business marks the tables that summarize_links prefers; rows of the others are mentioned only
// when no business table names the user.
struct TableLabel {
  std::string_view table, label;
  bool business;
};

// Only wording and the business flag depend on this list. A table absent from it is still scanned
// and still prevents deletion; it merely gets the general label of table_label.
constexpr TableLabel kLabels[] = {
    {"sale_orders", "đơn bán", true},
    {"purchase_orders", "đơn mua", true},
    {"receipts", "phiếu thu", true},
    {"payments", "phiếu chi", true},
    {"quotations", "báo giá", true},
    {"sale_returns", "phiếu trả hàng bán", true},
    {"purchase_returns", "phiếu trả hàng mua", true},
    {"stock_transfers", "phiếu điều chuyển kho", true},
    {"stock_disposals", "phiếu xuất huỷ", true},
    {"stock_adjustments", "phiếu kiểm kê", true},
    {"internal_transfers", "phiếu chuyển tiền nội bộ", true},
    {"deposits", "phiếu đặt cọc", true},
    {"debt_nettings", "phiếu đối trừ công nợ", true},
    {"customers", "khách hàng", true},
    {"suppliers", "nhà cung cấp", true},
    {"warehouses", "kho", true},
    {"products", "hàng hoá", true},
    {"opening_stocks", "dòng tồn đầu kỳ", true},
    {"daily_unlock_requests", "yêu cầu mở khoá sổ", true},
    {"period_locks", "lần khoá kỳ", true},
    {"attachments", "tệp đính kèm", false},
    {"sale_commissions", "dòng hoa hồng", false},
    {"inventory_movements", "bút toán kho", false},
    {"price_history", "dòng lịch sử giá", false},
};

// Columns matched by name, for text columns that hold a user id without a foreign key. It is a
// vector because it is bound as one array parameter to ANY($1).
const std::vector<std::string> kUserIdColumns = {
    "created_by",  "updated_by",   "employee_id",  "user_id",
    "sales_employee_id", "manager_id", "locked_by", "requested_by",
    "approved_by", "warehouse_confirmed_by", "confirmed_by", "deleted_by", "actor_id"};

// Sessions are ended by the handler itself; audit rows keep the id as plain history.
constexpr std::string_view kNeverScanned[] = {"local_users", "local_sessions", "audit_logs"};

constexpr std::string_view kDeleteNoEmployee = "Không tìm thấy nhân viên";

// The returned view points at string literals, so it outlives the call. Unknown tables count as
// non-business.
std::pair<std::string_view, bool> table_label(std::string_view table) {
  for (const auto& l : kLabels)
    if (l.table == table) return {l.label, l.business};
  return {"bản ghi khác", false};
}

// Collects (table, column) pairs from two sources, groups them by table, then counts the rows per
// table. An empty result means that no scanned table names the user, and delete_employee takes it
// as leave to delete.
std::vector<EmployeeLink> find_user_links(db::Executor& db, const std::string& user_id) {
  using Pair = std::pair<std::string, std::string>;
  // Foreign keys declared ON DELETE CASCADE (confdeltype 'c') are set aside: their rows go with
  // the user and so do not stand in the way of a delete.
  std::vector<Pair> candidates, cascades;
  // conkey holds the columns of the constraint, so a key over several columns yields one row for
  // each of them.
  for (auto row : db.run("SELECT cl.relname::text, a.attname::text, c.confdeltype::text FROM pg_constraint c "
                         "JOIN pg_class cl ON cl.oid = c.conrelid "
                         "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = ANY(c.conkey) "
                         "WHERE c.contype = 'f' AND c.confrelid = 'local_users'::regclass ORDER BY cl.relname, a.attnum")) {
    Pair p{row.str(0), row.str(1)};
    (row.str(2) == "c" ? cascades : candidates).push_back(std::move(p));
  }
  for (auto row : db.run("SELECT c.table_name::text, c.column_name::text FROM information_schema.columns c "
                         "JOIN information_schema.tables t ON t.table_schema = c.table_schema "
                         "AND t.table_name = c.table_name AND t.table_type = 'BASE TABLE' "
                         "WHERE c.table_schema = current_schema() AND c.data_type = 'text' "
                         "AND c.column_name = ANY($1) ORDER BY c.table_name, c.ordinal_position",
                         {db::Param(kUserIdColumns)})) {
    Pair p{row.str(0), row.str(1)};
    // The check against cascades matters as much as the one against candidates: a cascading
    // user_id column also matches by name, and would otherwise come back as a link that prevents
    // deletion.
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end() &&
        std::find(cascades.begin(), cascades.end(), p) == cascades.end())
      candidates.push_back(std::move(p));
  }
  std::vector<EmployeeLink> grouped;
  for (auto& [table, column] : candidates) {
    if (std::find(std::begin(kNeverScanned), std::end(kNeverScanned), table) != std::end(kNeverScanned)) continue;
    auto it = std::find_if(grouped.begin(), grouped.end(), [&](const EmployeeLink& l) { return l.table == table; });
    // insert may move the vector's storage, so the iterator it returns replaces the old one before
    // the next line uses it.
    if (it == grouped.end()) it = grouped.insert(grouped.end(), EmployeeLink{table, {}, {}, 0});
    // A column that takes part in two foreign keys arrives twice but is listed once.
    if (std::find(it->columns.begin(), it->columns.end(), column) == it->columns.end()) it->columns.push_back(column);
  }
  std::vector<EmployeeLink> links;
  for (auto& link : grouped) {
    std::string cond;
    // Identifiers cannot be bound as parameters, hence the quoting; the id itself stays $1.
    // Columns created_by and employee_id give "created_by = $1 OR employee_id = $1", each name
    // quoted, so a row that names the user in both is counted once.
    for (const auto& c : link.columns) cond += (cond.empty() ? "" : " OR ") + quoted_identifier(c) + " = $1";
    link.count = db.run("SELECT COUNT(*) FROM " + quoted_identifier(link.table) + " WHERE " + cond, {user_id})[0].i64(0);
    if (link.count < 1) continue;
    link.label = std::string(table_label(link.table).first);
    links.push_back(std::move(link));
  }
  // The catalogue answers in no fixed order; the most-used table leads, so the summary and the
  // listed documents start where the account matters most.
  std::stable_sort(links.begin(), links.end(), [](const EmployeeLink& a, const EmployeeLink& b) {
    // Equal counts fall back to the table name, which keeps the order the same from call to call.
    return a.count != b.count ? a.count > b.count : a.table < b.table;
  });
  return links;
}

// Builds the short text for the message. With 12 sale_orders, 3 attachments and 2 payments it
// gives "12 đơn bán, 2 phiếu chi"; with the attachments alone it gives "3 tệp đính kèm".
std::string summarize_links(const std::vector<EmployeeLink>& links) {
  const bool any_business =
      std::any_of(links.begin(), links.end(), [](const EmployeeLink& l) { return table_label(l.table).second; });
  std::vector<std::pair<std::string, std::int64_t>> merged;
  for (const auto& l : links) {
    if (any_business && !table_label(l.table).second) continue;
    // Tables that share a label are added up: two unlisted tables with 4 and 1 rows read "5 bản
    // ghi khác". First appearance sets the position, so the order of links carries over.
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == l.label; });
    if (it == merged.end())
      merged.emplace_back(l.label, l.count);
    else
      it->second += l.count;
  }
  std::string out;
  for (const auto& [label, count] : merged) out += (out.empty() ? "" : ", ") + std::to_string(count) + " " + label;
  return out;
}

// An empty summary drops the parentheses; that happens when the delete itself ran into a reference
// and there are no scanned links to report.
std::string deactivation_message(const std::string& summary) {
  const std::string tail = " nên chỉ ngừng hoạt động (ẩn), không xoá hẳn được. Có thể bật lại ở bộ lọc \"Ngừng hoạt động\".";
  return summary.empty() ? "Nhân viên đã có chứng từ" + tail : "Nhân viên đã có chứng từ (" + summary + ")" + tail;
}

Value doc_refs_value(const std::vector<DocRef>& refs) {
  Value out = Value::array();
  for (const auto& r : refs) out.push_back(Value::object({{"doc_type", r.doc_type}, {"id", r.id}, {"no", r.no}}));
  return out;
}

// Switches the account off, ends its sessions and lists the documents that name it, all in the
// caller's transaction, so a failure leaves the account as it was.
http::Response deactivate(db::Tx& tx, const std::string& id, const std::vector<EmployeeLink>& links) {
  // No row updated means the account vanished after the handler read it; the throw leaves the
  // transaction uncommitted.
  if (tx.exec("UPDATE local_users SET is_active = FALSE WHERE id = $1", {id}).affected_rows() == 0)
    throw AppError::not_found(std::string(kDeleteNoEmployee));
  access::end_sessions(tx, id);
  std::vector<stock::ReferencingTable> tables;
  for (const auto& l : links) tables.push_back({l.table, l.columns});
  // Runs before the commit, so an error while collecting also undoes the switch-off and the ended
  // sessions.
  auto refs = stock::collect_referencing_docs(tx, tables, id);
  tx.commit();

  const auto message = deactivation_message(summarize_links(links));
  // How many documents exist beyond those listed: a total of 37 with 20 listed gives 17. The size
  // is cast to signed first, so the difference can fall below zero and be raised to 0 instead of
  // wrapping.
  const auto more = std::max<std::int64_t>(0, refs.total - static_cast<std::int64_t>(refs.refs.size()));
  Value details = Value::array(), names = Value::array();
  for (const auto& l : links) {
    Value columns = Value::array();
    for (const auto& c : l.columns) {
      columns.push_back(Value(c));
      // links is the flat form, such as "sale_orders.created_by"; link_details carries the same
      // columns grouped by table, with count and label.
      names.push_back(Value(l.table + "." + c));
    }
    details.push_back(
        Value::object({{"columns", std::move(columns)}, {"count", l.count}, {"label", l.label}, {"table", l.table}}));
  }
  Value data = Value::object({{"deactivated", true},
                              {"deleted", false},
                              {"id", id},
                              {"link_details", std::move(details)},
                              {"links", std::move(names)},
                              {"links_summary", summarize_links(links)},
                              {"message", message},
                              {"refs", doc_refs_value(refs.refs)},
                              {"refs_more", more}});
  // message, refs and refs_more stand both inside data and beside it; a change to one place has to
  // be made in the other.
  return http::Response::json(200, json::write(Value::object({{"data", std::move(data)},
                                                              {"message", message},
                                                              {"refs", doc_refs_value(refs.refs)},
                                                              {"refs_more", more}})));
}

}  // namespace

// Checks the target, scans for links, then either deactivates or deletes. Both outcomes answer
// 200; deleted and deactivated in data tell them apart.
http::Response delete_employee(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  const auto id = std::string(req.param("id"));
  auto& pool = *app.pool;
  auto target = pool.query("SELECT role FROM local_users WHERE id = $1", {id});
  if (target.empty()) throw AppError::not_found(std::string(kDeleteNoEmployee));
  // Runs before the scan, so a refused caller learns nothing about where the account is used.
  check_target_account(caller.sub, employee_role(pool, caller.sub), id, target[0].str(0), "xoá");
  // The scan runs on the pool, before the transaction begins, so its result can be out of date by
  // the time of the delete; the foreign key handling below covers that gap.
  const auto links = find_user_links(pool, id);

  auto tx = pool.begin();
  if (!links.empty()) return deactivate(tx, id, links);
  access::end_sessions(tx, id);
  std::uint64_t removed = 0;
  try {
    // PostgreSQL refuses further statements in a transaction after an error. The savepoint
    // confines a failed DELETE, so the same tx can still carry out deactivate.
    removed = tx.savepoint([&] { return tx.exec("DELETE FROM local_users WHERE id = $1", {id}).affected_rows(); });
  } catch (...) {
    // A row that names the account appeared after the scan.
    if (!master::foreign_key_violation_in_flight()) throw;
    // The scan found nothing, so no links are passed: the message has no summary and link_details
    // is empty.
    return deactivate(tx, id, {});
  }
  // Another request deleted the account first; the answer is the same as for an unknown id.
  if (removed == 0) throw AppError::not_found(std::string(kDeleteNoEmployee));
  tx.commit();
  const std::string message = "Đã xoá hẳn nhân viên (chưa phát sinh chứng từ nào).";
  return http::Response::json(
      200, json::write(Value::object(
               {{"data", Value::object({{"deactivated", false}, {"deleted", true}, {"id", id}, {"message", message}})},
                {"message", message}})));
}

}  // namespace korvani::handlers
