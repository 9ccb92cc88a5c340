/*
 * Serves customers and suppliers: lists, details, tax code lookups, creation, edits and deletion.
 * Creates and edits work in one transaction, read the record back through the same SELECT as the
 * detail request, and commit only then. Records are read by column name, so the two SELECT
 * builders and the two row readers near the end must agree on their aliases. The customer and
 * supplier sides run in parallel and share the paging, the filters, the choice of code, the
 * merging of dates and one delete routine, which removes an unused partner and deactivates a used
 * one.
 */
#include "server/handlers/partners.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "server/access/authenticate.h"
#include "server/access/checks.h"
#include "server/app_state.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/debt_sql.h"
#include "server/debt/opening_balance.h"
#include "server/debt/overdue.h"
#include "server/debt/partners.h"
#include "server/error.h"
#include "server/handlers/common.h"
#include "server/ids.h"
#include "server/json/json.h"
#include "server/json/master_records.h"
#include "server/json/partner_records.h"
#include "server/master/codes.h"
#include "server/master/sql_state.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::handlers {
namespace {

using json::Value;
namespace partner_rec = api::partners;

http::Response partner_ok(std::string body) { return http::Response::json(200, std::move(body)); }

// ---- reading rows ----

std::optional<int> column_of(const db::Row& row, std::string_view name) {
  // A lookup that throws becomes an empty result, which strict_column turns into an error and
  // tolerant into its fallback.
  try {
    return row.column(name);
  } catch (...) {
    return std::nullopt;
  }
}

// For columns the SELECT has to provide. A miss means that query and reader disagree, so it raises
// a plain Error naming the column, not one of the AppError refusals a request can earn.
int strict_column(const db::Row& row, std::string_view name) {
  auto col = column_of(row, name);
  if (!col) throw Error("partner row: no column " + std::string(name));
  return *col;
}

// NULL is refused with the column's name, so a gap in a required text shows up at once and not as
// an empty field.
std::string text_of(const db::Row& row, std::string_view name) {
  const int col = strict_column(row, name);
  if (row.is_null(col)) throw Error("partner row: NULL in " + std::string(name));
  return row.str(col);
}
// The column must be in the SELECT, but its value may be NULL.
std::optional<std::string> opt_text_of(const db::Row& row, std::string_view name) {
  return row.opt_str(strict_column(row, name));
}
double number_of(const db::Row& row, std::string_view name) { return row.f64(strict_column(row, name)); }
std::int64_t integer_of(const db::Row& row, std::string_view name) { return row.i64(strict_column(row, name)); }
bool flag_of(const db::Row& row, std::string_view name) { return row.boolean(strict_column(row, name)); }
// The column is read as 64 bits and handed on as 32. A value such as 3000000000 is above
// 2147483647 and raises an error here instead of being cut down to a wrong number of days.
std::int32_t days_of(const db::Row& row, std::string_view name) {
  const auto v = integer_of(row, name);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw Error("partner row: " + std::string(name) + " out of range");
  return static_cast<std::int32_t>(v);
}

// Gives the fallback both when the query lacks the column and when its value is NULL. read is
// called only for a column that holds something, so it needs no NULL check of its own.
template <class T, class Read>
T tolerant(const db::Row& row, std::string_view name, T fallback, Read read) {
  auto col = column_of(row, name);
  if (!col || row.is_null(*col)) return fallback;
  return read(*col);
}
// Amounts read this way, such as current_debt, come out as 0 when the column is missing or NULL.
double tolerant_number(const db::Row& row, std::string_view name) {
  return tolerant<double>(row, name, 0, [&](int c) { return row.f64(c); });
}

// ---- shared list pieces ----

struct Paging {
  std::int64_t page = 1, limit = 20, offset = 0;
};

// Odd input is pulled into range rather than refused: page 0 or -3 becomes 1, limit 0 becomes 1
// and limit 9000 becomes 5000. Page 3 with limit 50 gives the offset (3 - 1) * 50 = 100. The list
// answers report these corrected values, not the ones sent.
Paging paging(std::optional<std::int64_t> page, std::optional<std::int64_t> limit) {
  Paging p;
  p.page = page && *page >= 2 ? *page : 1;
  p.limit = limit ? std::clamp<std::int64_t>(*limit, 1, 5000) : 20;
  // A page far past the end saturates and reads nothing.
  if (__builtin_mul_overflow(p.page - 1, p.limit, &p.offset)) p.offset = std::numeric_limits<std::int64_t>::max();
  return p;
}

// Equality filters whose columns are constants of this file; the values are bound from `first` on.
struct Filters {
  std::vector<std::pair<std::string_view, std::string>> items;
  // Placeholders count upward from first. With two filters, first = 2 gives $2 and $3, and first =
  // 4 gives $4 and $5. No filters give an empty string, so the result can be appended to a WHERE
  // clause without a test.
  std::string sql(int first) const {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
      out += " AND " + std::string(items[i].first) + " = $" + std::to_string(first + static_cast<int>(i));
    return out;
  }
  // Appends the values in the order sql() numbers them. The list must already hold exactly first -
  // 1 values, or a filter would be compared with a neighbour's value.
  void bind(db::Params& params) const {
    for (const auto& item : items) params.emplace_back(item.second);
  }
};

// Used for ids that refer to other tables, where a blank one would fail the foreign key; NULL says
// "none" instead. A value with content comes back as sent, untrimmed.
std::optional<std::string> blank_as_null(const std::optional<std::string>& v) {
  if (!v || trimmed(*v).empty()) return std::nullopt;
  return v;
}

// A blank code answers an empty list without a query, so partners without a tax code are not
// reported as duplicates of one another. table_sql must take the code as $1 and the id to leave
// out as $2, and select id, code and name in that order.
Value tax_check(const AppState& app, std::string_view table_sql, const partner_rec::TaxCheckQuery& q) {
  Value out = Value::array();
  const auto code = trimmed(q.tax_code);
  if (code.empty()) return out;
  for (auto row : app.pool->query(table_sql, {code, q.exclude_id.value_or("")}))
    out.push_back(Value::object({{"id", row.str(0)}, {"code", row.str(1)}, {"name", row.str(2)}}));
  return out;
}

// How a new partner gets its code: typed (when the setting allows, unique in any letter case)
// or the next generated one.
struct PartnerCodes {
  std::string_view duplicate_sql;  // a constant of this file, never request text
  std::string_view word;           // as the refusal names the partner
  std::string (*next)(db::Tx&);
};
const PartnerCodes kCustomerCodes{"SELECT COUNT(*) FROM customers WHERE LOWER(code) = LOWER($1)", "khách hàng",
                                  master::next_customer_code};
const PartnerCodes kSupplierCodes{"SELECT COUNT(*) FROM suppliers WHERE LOWER(code) = LOWER($1)", "nhà cung cấp",
                                  master::next_supplier_code};

// When typed_code yields nothing, the next code is generated inside the caller's transaction. The
// count cannot see a code that another transaction has yet to commit, so the creates also turn a
// unique violation on the insert into a conflict.
std::string new_partner_code(db::Tx& tx, const PartnerCodes& kind, const std::optional<std::string>& requested) {
  auto typed = typed_code(db::get_config_flag(tx, "allow_manual_master_codes", false), requested);
  if (!typed) return kind.next(tx);
  if (tx.exec(kind.duplicate_sql, {*typed})[0].i64(0) > 0)
    throw AppError::conflict("Mã " + std::string(kind.word) + " '" + *typed + "' đã tồn tại");
  return *typed;
}

// Three cases: a field left out keeps the stored date without checking it again, an explicit clear
// gives NULL, and a new value has to pass validation against now.
std::optional<std::int64_t> merged_date(const json::Patch<std::int64_t>& given, std::optional<std::int64_t> stored,
                                        std::int64_t now) {
  if (!given.sent()) return stored;
  if (given.cleared()) return std::nullopt;
  return debt::validate_opening_balance_date(given.value, now);
}

// ============================== customers ==============================

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kCustomerSorts = {{
    {"code", "c.code"},
    {"name", "c.name"},
    {"customer_group_name", "cg.name"},
    {"sales_employee_name", "u.full_name"},
    {"phone", "c.phone"},
    {"credit_limit", "c.credit_limit"},
    {"is_active", "c.is_active"},
}};

// All three branches use $1, so the pattern is bound once and must come first in the parameters.
// unaccent on both sides lets "nguyen" find "Nguyễn", and ILIKE ignores letter case. A NULL phone
// makes only its own branch NULL; the name or code can still match.
constexpr std::string_view kCustomerSearch =
    "(unaccent(c.name) ILIKE unaccent($1) OR unaccent(c.code) ILIKE unaccent($1) OR unaccent(c.phone) ILIKE "
    "unaccent($1))";

constexpr std::string_view kNoCustomer = "Không tìm thấy khách hàng";
constexpr std::string_view kCustomerFkRefusal = "Nhóm khách hàng hoặc nhân viên phụ trách không tồn tại";

// Takes an Executor so that the detail request can read from the pool, while create and update
// read inside their transaction, where their own uncommitted write is visible.
std::optional<partner_rec::CustomerRecord> find_customer(db::Executor& db, std::string_view id) {
  auto rows = db.run(customer_select_sql() + " WHERE c.id = $1", {id});
  if (rows.empty()) return std::nullopt;
  return read_customer_row(rows[0]);
}

http::Response list_customers(const http::Request& req, const AppState& app) {
  auto caller = access::authenticate_request(req, app);
  auto q = json::read_query<api::master::MasterListQuery>(req);
  const auto p = paging(q.page, q.limit);
  // Without a search this is "%%", which matches any name that is not NULL, so the search
  // condition can stay in the SQL at all times.
  const std::string pattern = "%" + q.search.value_or("") + "%";
  const std::string active = active_filter_sql(q.all.value_or(false), q.is_active, "c.is_active");
  Filters filters;
  // A caller limited to their own sales gets only the customers assigned to them. The filter goes
  // into both queries below, so the total does not count rows the caller cannot list.
  if (access::sees_own_sales_only(*app.pool, caller.sub)) filters.items.emplace_back("c.sales_employee_id", caller.sub);
  if (q.group_id && !trimmed(*q.group_id).empty()) filters.items.emplace_back("c.customer_group_id", *q.group_id);

  // Count layout: $1 is the pattern and the filters start at $2. This query joins nothing, so the
  // search, active and filter conditions may name only columns of c.
  db::Params count_params = {pattern};
  filters.bind(count_params);
  const auto total = app.pool
                         ->query("SELECT COUNT(*) FROM customers c WHERE " + std::string(kCustomerSearch) + active +
                                     filters.sql(2),
                                 count_params)[0]
                         .i64(0);

  // Page layout: $1 is the pattern, $2 the limit, $3 the offset, and the filters start at $4. A
  // parameter added here changes the number passed to filters.sql below.
  db::Params page_params = {pattern, p.limit, p.offset};
  filters.bind(page_params);
  // Sorting by cg.name or u.full_name works because customer_select_sql joins both tables.
  const std::string sql = customer_select_sql() + " WHERE " + std::string(kCustomerSearch) + active + filters.sql(4) +
                          " " + order_by_sql(q.sort_by, q.sort_dir, kCustomerSorts, "ORDER BY c.code") +
                          " LIMIT $2 OFFSET $3";
  std::vector<partner_rec::CustomerRecord> rows;
  for (auto row : app.pool->query(sql, page_params)) rows.push_back(read_customer_row(row));
  return partner_ok(json::write_list_envelope(rows, total, p.page, p.limit));
}

http::Response get_customer(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  auto customer = find_customer(*app.pool, id);
  if (!customer) throw AppError::not_found(std::string(kNoCustomer));
  // The overdue figures are worked out for this one customer and set on top of the record; the
  // list does not carry them.
  const auto overdue = debt::customer_overdue_summary(*app.pool, id, unix_now());
  Value data = json::to_value(*customer);
  // JSON has no NaN or infinity, so such an amount goes out as null.
  data.set("overdue_amount", std::isfinite(overdue.amount) ? Value(overdue.amount) : Value());
  data.set("overdue_orders", overdue.orders);
  data.set("overdue_days", overdue.days);
  return partner_ok(json::write(Value::object({{"data", std::move(data)}})));
}

http::Response customer_tax_check(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<partner_rec::TaxCheckQuery>(req);
  // At most 10 matches come back, oldest first. The stored tax code must equal the trimmed one
  // exactly.
  return partner_ok(json::write(Value::object(
      {{"data", tax_check(app,
                          "SELECT id, code, name FROM customers WHERE tax_code = $1 AND id <> $2 ORDER BY created_at "
                          "LIMIT 10",
                          q)}})));
}

http::Response create_customer(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<partner_rec::CreateCustomerRequest>(req);
  const std::string name = trimmed(body.name);
  // Refused before the transaction opens, so a request without a name never draws a generated
  // code.
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  const std::string id = new_ulid();
  const auto now = unix_now();

  auto tx = app.pool->begin();
  const std::string code = new_partner_code(tx, kCustomerCodes, body.code);
  const double opening = body.opening_balance.value_or(0);
  const auto opening_date = debt::validate_opening_balance_date(body.opening_balance_date, now);
  try {
    // $12 fills both opening_balance and opening_remaining, so an opening of 500000 starts with
    // 500000 remaining; $15 fills both created_at and updated_at. The parameter list is therefore
    // shorter than the column list, and a new column has to keep the numbering in step.
    tx.exec("INSERT INTO customers (id, code, name, address, phone, email, tax_code, customer_group_id, "
            "sales_employee_id, credit_limit, credit_days, opening_balance, opening_remaining, no_credit, note, "
            "is_active, created_at, updated_at, opening_balance_date) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $12, $13, $14, TRUE, $15, $15, $16)",
            {id, code, name, body.address, body.phone, body.email, body.tax_code, blank_as_null(body.customer_group_id),
             blank_as_null(body.sales_employee_id), body.credit_limit.value_or(0), body.credit_days.value_or(0),
             opening, body.no_credit.value_or(false), body.note, now, opening_date});
  } catch (...) {
    // The database error is still in flight here, and the helpers tell the cases apart: a taken
    // code is a conflict, an unknown group or employee a bad request. Anything else goes on
    // unchanged.
    if (master::unique_violation_in_flight()) throw AppError::conflict("Mã khách hàng đã tồn tại");
    if (master::foreign_key_violation_in_flight()) throw AppError::bad_request(std::string(kCustomerFkRefusal));
    throw;
  }
  // The answer needs the joined names and the computed debt, which the insert does not return, so
  // the row is read back before the commit.
  auto customer = find_customer(tx, id);
  if (!customer) throw Error("customer vanished after insert");
  tx.commit();
  return partner_ok(json::write_data(*customer));
}

http::Response update_customer(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<partner_rec::UpdateCustomerRequest>(req);
  const auto id = req.param("id");
  const auto now = unix_now();

  auto tx = app.pool->begin();
  // Locked so that the document count and the write below see the same customer.
  auto rows = tx.exec(
      "SELECT name, address, phone, email, tax_code, customer_group_id, sales_employee_id, credit_limit, "
      "credit_days, opening_balance, opening_remaining, opening_balance_date, no_credit, note, is_active "
      "FROM customers WHERE id = $1 FOR NO KEY UPDATE",
      {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoCustomer));
  // Columns are read by their place in the SELECT above, so the two must change together. NULL
  // numbers start as 0 and a NULL no_credit as false, and the UPDATE below then stores those
  // values.
  const auto r = rows[0];
  std::string name = r.str(0);
  auto address = r.opt_str(1), phone = r.opt_str(2), email = r.opt_str(3), tax_code = r.opt_str(4);
  auto group = r.opt_str(5), employee = r.opt_str(6);
  double credit_limit = r.opt_f64(7).value_or(0);
  std::int64_t credit_days = r.opt_i64(8).value_or(0);
  const double stored_opening = r.opt_f64(9).value_or(0);
  double opening = stored_opening, remaining = r.opt_f64(10).value_or(0);
  const auto stored_date = r.opt_i64(11);
  bool no_credit = r.opt_bool(12).value_or(false);
  auto note = r.opt_str(13);
  const bool was_active = r.boolean(14);
  bool active = was_active;

  // The UPDATE writes all of these columns, so a field the body leaves out has to carry its stored
  // value through.
  if (body.name) name = *body.name;
  if (body.address) address = body.address;
  if (body.phone) phone = body.phone;
  if (body.email) email = body.email;
  if (body.tax_code) tax_code = body.tax_code;
  if (body.customer_group_id) group = body.customer_group_id;
  if (body.sales_employee_id) employee = body.sales_employee_id;
  // Runs after the merge: an absent group keeps the stored one, while a blank one sent by the
  // client becomes NULL and so takes the customer out of its group. The employee works the same
  // way.
  group = blank_as_null(group);
  employee = blank_as_null(employee);
  if (body.credit_limit) credit_limit = *body.credit_limit;
  if (body.credit_days) credit_days = *body.credit_days;
  if (body.no_credit) no_credit = *body.no_credit;
  if (body.note) note = body.note;
  if (body.is_active) active = *body.is_active;

  // With 1000000 stored, a body that sends 1000000.0005 is within 0.001 and counts as unchanged:
  // the remaining amount stays as it is, documents or not. A body that sends 1200000 is a real
  // change, allowed only while the customer has no documents, and sets both the opening and the
  // remaining amount to 1200000.
  if (body.opening_balance) {
    if (std::fabs(*body.opening_balance - stored_opening) <= 0.001) {
      opening = *body.opening_balance;
    } else {
      if (debt::customer_document_count(tx, id) > 0)
        throw AppError::conflict("Không thể đổi công nợ đầu kỳ: khách hàng đã phát sinh giao dịch (đơn/phiếu)");
      opening = remaining = *body.opening_balance;
    }
  }
  // The date is not tied to the document count above; a new one only has to pass its own
  // validation.
  const auto opening_date = merged_date(body.opening_balance_date, stored_date, now);
  // Checked only on the step from active to inactive. Saving a customer that is already inactive,
  // or making one active again, skips it.
  if (was_active && !active) debt::check_customer_deactivation(tx, id);
  auto new_code = typed_code(db::get_config_flag(tx, "allow_manual_master_codes", false), body.code);
  // The customer's own row is left out, so sending back its present code, or changing only the
  // letter case, is no clash.
  if (new_code &&
      tx.exec("SELECT COUNT(*) FROM customers WHERE LOWER(code) = LOWER($1) AND id <> $2", {*new_code, id})[0].i64(0) >
          0)
    throw AppError::conflict("Mã khách hàng '" + *new_code + "' đã tồn tại");
  try {
    // Without a typed code $15 is NULL, and COALESCE keeps the stored one.
    tx.exec("UPDATE customers SET name=$1, address=$2, phone=$3, email=$4, tax_code=$5, customer_group_id=$6, "
            "sales_employee_id=$7, credit_limit=$8, credit_days=$9, opening_balance=$10, opening_remaining=$11, "
            "no_credit=$12, note=$13, is_active=$14, code=COALESCE($15, code), updated_at=$16, "
            "opening_balance_date=$17 WHERE id=$18",
            {name, address, phone, email, tax_code, group, employee, credit_limit, credit_days, opening, remaining,
             no_credit, note, active, new_code, now, opening_date, id});
  } catch (...) {
    if (master::foreign_key_violation_in_flight()) throw AppError::bad_request(std::string(kCustomerFkRefusal));
    throw;
  }
  auto customer = find_customer(tx, id);
  if (!customer) throw Error("customer vanished during update");
  tx.commit();
  return partner_ok(json::write_data(*customer));
}

// Each count takes the same $1, and the delete only asks whether the sum is above 0. A table not
// listed here stops the delete only if it has a foreign key to customers; one without must be
// added to the sum.
constexpr std::string_view kCustomerReferences =
    "SELECT (SELECT COUNT(*) FROM sale_orders WHERE customer_id = $1)"
    " + (SELECT COUNT(*) FROM receipts WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM deposits WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM debt_nettings WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM sale_returns WHERE customer_id = $1)"
    " + (SELECT COUNT(*) FROM price_history WHERE customer_id = $1)"
    " + (SELECT COUNT(*) FROM quotations WHERE customer_id = $1)";

// What the customer and supplier deletes differ in.
struct DeleteKind {
  // deactivate returns the finished JSON answer, which is sent as it stands. It runs in the
  // transaction of the delete, and delete_partner commits after it.
  std::string_view references_sql, delete_sql, deleted_message, not_found;
  std::string (*deactivate)(db::Tx&, std::string_view);
};

// There are two ways out. Without references the row is deleted for good; with them, or when a
// foreign key refuses the delete, the partner is deactivated so that its documents still have a
// partner to point to.
http::Response delete_partner(const http::Request& req, const AppState& app, const DeleteKind& kind) {
  access::authenticate_request(req, app);
  const auto id = req.param("id");
  auto tx = app.pool->begin();
  bool referenced = tx.exec(kind.references_sql, {id})[0].i64(0) > 0;
  std::uint64_t deleted = 0;
  if (!referenced) {
    try {
      // After a failed statement PostgreSQL refuses further ones in the same transaction. The
      // savepoint confines a failed delete, so that deactivate can still run in this one.
      deleted = tx.savepoint([&] { return tx.exec(kind.delete_sql, {id}).affected_rows(); });
    } catch (...) {
      if (!master::foreign_key_violation_in_flight()) throw;
      referenced = true;  // some row the count does not cover still names the partner
    }
  }
  if (referenced) {
    auto answer = kind.deactivate(tx, id);
    tx.commit();
    return partner_ok(std::move(answer));
  }
  // Reached only when no reference was found and the delete ran, so zero rows means there was no
  // such partner.
  if (deleted == 0) throw AppError::not_found(std::string(kind.not_found));
  tx.commit();
  return partner_ok(json::write(Value::object({{"deleted", true}, {"message", std::string(kind.deleted_message)}})));
}

http::Response delete_customer(const http::Request& req, const AppState& app) {
  // Built once, on the first call, and shared by later requests; it holds nothing that depends on
  // a request.
  static const DeleteKind kind{kCustomerReferences, "DELETE FROM customers WHERE id = $1", "Đã xoá hẳn khách hàng",
                               kNoCustomer, debt::deactivate_customer_with_refs};
  return delete_partner(req, app, kind);
}

// ============================== suppliers ==============================

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSupplierSorts = {{
    {"code", "s.code"},
    {"name", "s.name"},
    {"phone", "s.phone"},
    {"credit_limit", "s.credit_limit"},
    {"is_active", "s.is_active"},
}};

// Same shape as the customer search: the pattern is $1 and has to stay first in both parameter
// lists.
constexpr std::string_view kSupplierSearch =
    "(unaccent(s.name) ILIKE unaccent($1) OR unaccent(s.code) ILIKE unaccent($1) OR unaccent(s.phone) ILIKE "
    "unaccent($1))";

constexpr std::string_view kNoSupplier = "Không tìm thấy nhà cung cấp";
constexpr std::string_view kSupplierFkRefusal = "Nhóm nhà cung cấp không tồn tại";

std::optional<partner_rec::SupplierRecord> find_supplier(db::Executor& db, std::string_view id) {
  auto rows = db.run(supplier_select_sql() + " WHERE s.id = $1", {id});
  if (rows.empty()) return std::nullopt;
  return read_supplier_row(rows[0]);
}

// Works like the customer list, without the limit to a caller's own records: the group is the only
// equality filter here.
http::Response list_suppliers(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<api::master::MasterListQuery>(req);
  const auto p = paging(q.page, q.limit);
  const std::string pattern = "%" + q.search.value_or("") + "%";
  const std::string active = active_filter_sql(q.all.value_or(false), q.is_active, "s.is_active");
  Filters filters;
  if (q.group_id && !trimmed(*q.group_id).empty()) filters.items.emplace_back("s.supplier_group_id", *q.group_id);

  // The pattern is $1 and the filters start at $2. The table stands alone in the count, so
  // conditions may name only columns of s.
  db::Params count_params = {pattern};
  filters.bind(count_params);
  const auto total = app.pool
                         ->query("SELECT COUNT(*) FROM suppliers s WHERE " + std::string(kSupplierSearch) + active +
                                     filters.sql(2),
                                 count_params)[0]
                         .i64(0);

  // The limit and offset take $2 and $3, which moves the filters to $4.
  db::Params page_params = {pattern, p.limit, p.offset};
  filters.bind(page_params);
  const std::string sql = supplier_select_sql() + " WHERE " + std::string(kSupplierSearch) + active + filters.sql(4) +
                          " " + order_by_sql(q.sort_by, q.sort_dir, kSupplierSorts, "ORDER BY s.code") +
                          " LIMIT $2 OFFSET $3";
  std::vector<partner_rec::SupplierRecord> rows;
  for (auto row : app.pool->query(sql, page_params)) rows.push_back(read_supplier_row(row));
  return partner_ok(json::write_list_envelope(rows, total, p.page, p.limit));
}

http::Response get_supplier(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto supplier = find_supplier(*app.pool, req.param("id"));
  if (!supplier) throw AppError::not_found(std::string(kNoSupplier));
  return partner_ok(json::write_data(*supplier));
}

http::Response supplier_tax_check(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto q = json::read_query<partner_rec::TaxCheckQuery>(req);
  return partner_ok(json::write(Value::object(
      {{"data", tax_check(app,
                          "SELECT id, code, name FROM suppliers WHERE tax_code = $1 AND id <> $2 ORDER BY created_at "
                          "LIMIT 10",
                          q)}})));
}

// The same order as for customers: the name before the transaction, then the code, the date check,
// the insert, the read-back and the commit. A failure on the way leaves before the commit.
http::Response create_supplier(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<partner_rec::CreateSupplierRequest>(req);
  const std::string name = trimmed(body.name);
  if (name.empty()) throw AppError::bad_request("Vui lòng nhập tên");
  const std::string id = new_ulid();
  const auto now = unix_now();

  auto tx = app.pool->begin();
  const std::string code = new_partner_code(tx, kSupplierCodes, body.code);
  const double opening = body.opening_balance.value_or(0);
  const auto opening_date = debt::validate_opening_balance_date(body.opening_balance_date, now);
  try {
    // Here $11 fills both opening columns and $13 both timestamps.
    tx.exec("INSERT INTO suppliers (id, code, name, address, phone, email, tax_code, supplier_group_id, "
            "credit_limit, credit_days, opening_balance, opening_remaining, note, is_active, created_at, updated_at, "
            "opening_balance_date) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $11, $12, TRUE, $13, $13, $14)",
            {id, code, name, body.address, body.phone, body.email, body.tax_code, blank_as_null(body.supplier_group_id),
             body.credit_limit.value_or(0), body.credit_days.value_or(0), opening, body.note, now, opening_date});
  } catch (...) {
    if (master::unique_violation_in_flight()) throw AppError::conflict("Mã nhà cung cấp đã tồn tại");
    if (master::foreign_key_violation_in_flight()) throw AppError::bad_request(std::string(kSupplierFkRefusal));
    throw;
  }
  auto supplier = find_supplier(tx, id);
  if (!supplier) throw Error("supplier vanished after insert");
  tx.commit();
  return partner_ok(json::write_data(*supplier));
}

http::Response update_supplier(const http::Request& req, const AppState& app) {
  access::authenticate_request(req, app);
  auto body = json::read_body<partner_rec::UpdateSupplierRequest>(req);
  const auto id = req.param("id");
  const auto now = unix_now();

  auto tx = app.pool->begin();
  // FOR NO KEY UPDATE makes another edit of this supplier wait until this one ends, without
  // blocking the foreign key checks of rows that refer to it.
  auto rows = tx.exec(
      "SELECT name, address, phone, email, tax_code, supplier_group_id, credit_limit, credit_days, opening_balance, "
      "opening_remaining, opening_balance_date, note, is_active FROM suppliers WHERE id = $1 FOR NO KEY UPDATE",
      {id});
  if (rows.empty()) throw AppError::not_found(std::string(kNoSupplier));
  // The positions differ from the customer's: with no sales employee and no no_credit column,
  // credit_limit is at 6 and is_active at 12.
  const auto r = rows[0];
  std::string name = r.str(0);
  auto address = r.opt_str(1), phone = r.opt_str(2), email = r.opt_str(3), tax_code = r.opt_str(4);
  auto group = r.opt_str(5);
  double credit_limit = r.opt_f64(6).value_or(0);
  std::int64_t credit_days = r.opt_i64(7).value_or(0);
  const double stored_opening = r.opt_f64(8).value_or(0);
  double opening = stored_opening, remaining = r.opt_f64(9).value_or(0);
  const auto stored_date = r.opt_i64(10);
  auto note = r.opt_str(11);
  const bool was_active = r.boolean(12);
  bool active = was_active;

  if (body.name) name = *body.name;
  if (body.address) address = body.address;
  if (body.phone) phone = body.phone;
  if (body.email) email = body.email;
  if (body.tax_code) tax_code = body.tax_code;
  if (body.supplier_group_id) group = body.supplier_group_id;
  // A blank group sent by the client ends as NULL and takes the supplier out of its group; leaving
  // the field out keeps the group.
  group = blank_as_null(group);
  if (body.credit_limit) credit_limit = *body.credit_limit;
  if (body.credit_days) credit_days = *body.credit_days;
  if (body.note) note = body.note;
  if (body.is_active) active = *body.is_active;

  // Same rule as for customers. With an opening of 500 and 200 remaining, sending 500 again keeps
  // the 200; sending 600 needs a supplier without documents and makes both amounts 600.
  if (body.opening_balance) {
    if (std::fabs(*body.opening_balance - stored_opening) <= 0.001) {
      opening = *body.opening_balance;
    } else {
      if (debt::supplier_document_count(tx, id) > 0)
        throw AppError::conflict("Không thể đổi công nợ đầu kỳ: nhà cung cấp đã phát sinh giao dịch (đơn/phiếu)");
      opening = remaining = *body.opening_balance;
    }
  }
  const auto opening_date = merged_date(body.opening_balance_date, stored_date, now);
  if (was_active && !active) debt::check_supplier_deactivation(tx, id);
  // When this gives no code, the UPDATE passes NULL in $13 and the stored code stays.
  auto new_code = typed_code(db::get_config_flag(tx, "allow_manual_master_codes", false), body.code);
  if (new_code &&
      tx.exec("SELECT COUNT(*) FROM suppliers WHERE LOWER(code) = LOWER($1) AND id <> $2", {*new_code, id})[0].i64(0) >
          0)
    throw AppError::conflict("Mã nhà cung cấp '" + *new_code + "' đã tồn tại");
  try {
    tx.exec("UPDATE suppliers SET name=$1, address=$2, phone=$3, email=$4, tax_code=$5, supplier_group_id=$6, "
            "credit_limit=$7, credit_days=$8, opening_balance=$9, opening_remaining=$10, note=$11, is_active=$12, "
            "code=COALESCE($13, code), updated_at=$14, opening_balance_date=$15 WHERE id=$16",
            {name, address, phone, email, tax_code, group, credit_limit, credit_days, opening, remaining, note, active,
             new_code, now, opening_date, id});
  } catch (...) {
    // An unknown group is refused in the words of the create, as on the customer side.
    if (master::foreign_key_violation_in_flight()) throw AppError::bad_request(std::string(kSupplierFkRefusal));
    throw;
  }
  // Read after the UPDATE and before the commit, so a changed group already shows its new name in
  // the answer.
  auto supplier = find_supplier(tx, id);
  if (!supplier) throw Error("supplier vanished during update");
  tx.commit();
  return partner_ok(json::write_data(*supplier));
}

// Debt nettings are counted here as well as for customers, through the same entity_id column. As
// there, only a sum above 0 matters.
constexpr std::string_view kSupplierReferences =
    "SELECT (SELECT COUNT(*) FROM purchase_orders WHERE supplier_id = $1)"
    " + (SELECT COUNT(*) FROM payments WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM purchase_returns WHERE supplier_id = $1)"
    " + (SELECT COUNT(*) FROM debt_nettings WHERE entity_id = $1)"
    " + (SELECT COUNT(*) FROM price_history WHERE supplier_id = $1)";

http::Response delete_supplier(const http::Request& req, const AppState& app) {
  static const DeleteKind kind{kSupplierReferences, "DELETE FROM suppliers WHERE id = $1", "Đã xoá hẳn nhà cung cấp",
                               kNoSupplier, debt::deactivate_supplier_with_refs};
  return delete_partner(req, app, kind);
}

}  // namespace

// Ends after the joins, so that callers can append their own WHERE, ORDER BY and LIMIT. The LEFT
// JOINs keep customers that have no group or employee. The text is put together once, on first
// use, and returned by reference.
const std::string& customer_select_sql() {
  static const std::string sql =
      "SELECT c.id, c.code, c.name, c.address, c.phone, c.email, c.tax_code, c.customer_group_id, "
      "c.sales_employee_id, c.credit_limit, c.credit_days, c.opening_balance, c.opening_remaining, "
      "c.opening_balance_date, c.no_credit, c.note, c.created_at, c.is_active, c.updated_at, "
      "cg.name as customer_group_name, u.full_name as sales_employee_name, u.code as sales_employee_code, " +
      debt::customer_debt_expr() +
      " as current_debt FROM customers c LEFT JOIN customer_groups cg ON c.customer_group_id = cg.id "
      "LEFT JOIN local_users u ON c.sales_employee_id = u.id";
  return sql;
}

// The aliases here are what read_supplier_row looks up. Renaming supplier_group_name makes the
// reader throw; renaming current_debt makes it show a debt of 0 without any error.
const std::string& supplier_select_sql() {
  static const std::string sql =
      "SELECT s.id, s.code, s.name, s.address, s.phone, s.email, s.tax_code, s.supplier_group_id, s.credit_limit, "
      "s.credit_days, s.opening_balance, s.opening_remaining, s.opening_balance_date, s.note, s.created_at, "
      "s.is_active, s.updated_at, sg.name as supplier_group_name, " +
      debt::supplier_debt_expr() +
      " as current_debt FROM suppliers s LEFT JOIN supplier_groups sg ON s.supplier_group_id = sg.id";
  return sql;
}

// Columns read through the strict helpers must be in the SELECT. The tolerant ones may be absent
// or NULL, so a query that leaves out the debt or the opening figures can still use this reader
// and gets 0, false or no value for them.
partner_rec::CustomerRecord read_customer_row(const db::Row& row) {
  partner_rec::CustomerRecord c;
  c.id = text_of(row, "id");
  c.code = text_of(row, "code");
  c.name = text_of(row, "name");
  c.address = opt_text_of(row, "address");
  c.phone = opt_text_of(row, "phone");
  c.email = opt_text_of(row, "email");
  c.tax_code = opt_text_of(row, "tax_code");
  c.customer_group_id = opt_text_of(row, "customer_group_id");
  c.customer_group_name = opt_text_of(row, "customer_group_name");
  c.sales_employee_id = opt_text_of(row, "sales_employee_id");
  c.sales_employee_name = opt_text_of(row, "sales_employee_name");
  // The column itself may be absent here, unlike sales_employee_name above, whose column has to be
  // present even when its value is NULL.
  c.sales_employee_code = tolerant<std::optional<std::string>>(row, "sales_employee_code", std::nullopt,
                                                               [&](int col) { return row.opt_str(col); });
  c.current_debt = tolerant_number(row, "current_debt");
  c.credit_limit = number_of(row, "credit_limit");
  c.credit_days = days_of(row, "credit_days");
  c.opening_balance = tolerant_number(row, "opening_balance");
  c.opening_remaining = tolerant_number(row, "opening_remaining");
  c.opening_balance_date = tolerant<std::optional<std::int64_t>>(row, "opening_balance_date", std::nullopt,
                                                                 [&](int col) { return row.opt_i64(col); });
  c.no_credit = tolerant<bool>(row, "no_credit", false, [&](int col) { return row.boolean(col); });
  c.note = opt_text_of(row, "note");
  c.is_active = flag_of(row, "is_active");
  c.created_at = integer_of(row, "created_at");
  c.updated_at = integer_of(row, "updated_at");
  return c;
}

// The same split between strict and tolerant columns as for customers: a missing updated_at raises
// an error, a missing opening_balance reads as 0.
partner_rec::SupplierRecord read_supplier_row(const db::Row& row) {
  partner_rec::SupplierRecord s;
  s.id = text_of(row, "id");
  s.code = text_of(row, "code");
  s.name = text_of(row, "name");
  s.address = opt_text_of(row, "address");
  s.phone = opt_text_of(row, "phone");
  s.email = opt_text_of(row, "email");
  s.tax_code = opt_text_of(row, "tax_code");
  s.supplier_group_id = opt_text_of(row, "supplier_group_id");
  s.supplier_group_name = opt_text_of(row, "supplier_group_name");
  s.credit_limit = number_of(row, "credit_limit");
  s.credit_days = days_of(row, "credit_days");
  s.opening_balance = tolerant_number(row, "opening_balance");
  s.opening_remaining = tolerant_number(row, "opening_remaining");
  s.opening_balance_date = tolerant<std::optional<std::int64_t>>(row, "opening_balance_date", std::nullopt,
                                                                 [&](int col) { return row.opt_i64(col); });
  s.current_debt = tolerant_number(row, "current_debt");
  s.note = opt_text_of(row, "note");
  s.is_active = flag_of(row, "is_active");
  s.created_at = integer_of(row, "created_at");
  s.updated_at = integer_of(row, "updated_at");
  return s;
}

// The tax check has a path beside /api/customers, not under it, so it cannot be taken for the :id
// of a customer.
std::vector<Route> customer_routes() {
  return {
      {"GET", "/api/customers", list_customers},
      {"POST", "/api/customers", create_customer},
      {"GET", "/api/customers/:id", get_customer},
      {"PUT", "/api/customers/:id", update_customer},
      {"DELETE", "/api/customers/:id", delete_customer},
      {"GET", "/api/customer-tax-check", customer_tax_check},
  };
}

// Mirrors customer_routes method for method, with the tax check again on a path of its own.
std::vector<Route> supplier_routes() {
  return {
      {"GET", "/api/suppliers", list_suppliers},
      {"POST", "/api/suppliers", create_supplier},
      {"GET", "/api/suppliers/:id", get_supplier},
      {"PUT", "/api/suppliers/:id", update_supplier},
      {"DELETE", "/api/suppliers/:id", delete_supplier},
      {"GET", "/api/supplier-tax-check", supplier_tax_check},
  };
}

}  // namespace korvani::handlers
