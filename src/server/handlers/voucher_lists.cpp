/*
 * Builds the SQL and JSON that the voucher kinds share, taking table and column names from
 * voucher_names and binding request values as parameters. A filter is built once and then serves
 * both the total and the page, so the count matches the rows. Row queries passed in must use the
 * alias chosen here and include the party joins, because the search condition refers to c and s.
 */
#include "server/handlers/voucher_lists.h"

#include "server/db/bind.h"
#include "server/error.h"
#include "server/text.h"

namespace korvani::handlers {
namespace {

// Must agree with the alias in the caller's row query, as in "FROM receipts r".
std::string_view alias(cash::VoucherKind kind) { return kind == cash::VoucherKind::receipt ? "r" : "p"; }

}  // namespace

// The type decides which table entity_id points into, so each join tests it as well as the id. For
// a receipt of type "customer" the supplier columns stay null, and for a type that is neither,
// both do.
std::string voucher_party_joins(cash::VoucherKind kind) {
  const std::string a(alias(kind));
  const std::string type = a + "." + std::string(cash::voucher_names(kind).type_column);
  return " LEFT JOIN customers c ON " + type + " = 'customer' AND c.id = " + a + ".entity_id LEFT JOIN suppliers s ON " +
         type + " = 'supplier' AND s.id = " + a + ".entity_id";
}

BoundFilter voucher_list_filter(cash::VoucherKind kind, const VoucherListFilter& f) {
  const auto& names = cash::voucher_names(kind);
  const std::string a(alias(kind));
  BoundFilter out;
  // Binds a value and returns its placeholder, so numbering follows the order of the calls. An
  // account and a type give conditions on $1 and $2, each starting with AND, which is why the
  // queries open with WHERE 1=1.
  auto next = [&](db::Param p) { return db::bind_param(out.params, std::move(p)); };
  if (f.account_id) out.sql += " AND " + a + ".account_id = " + next(*f.account_id);
  if (f.type) out.sql += " AND " + a + "." + std::string(names.type_column) + " = " + next(*f.type);
  if (f.entity_id) out.sql += " AND " + a + ".entity_id = " + next(*f.entity_id);
  if (f.expense_code_id) {
    // One placeholder is used twice: a voucher matches by its own code or by that of at least one
    // line.
    auto n = next(*f.expense_code_id);
    out.sql += " AND (" + a + ".expense_code_id = " + n + " OR EXISTS (SELECT 1 FROM " + std::string(names.lines) +
               " lf WHERE lf.voucher_id = " + a + ".id AND lf.expense_code_id = " + n + "))";
  }
  if (f.from_date) out.sql += " AND " + a + "." + std::string(names.date_column) + " >= " + next(*f.from_date);
  if (f.to_date) out.sql += " AND " + a + "." + std::string(names.date_column) + " <= " + next(*f.to_date);
  if (f.search) {
    auto t = trimmed(*f.search);
    // A search of blanks alone adds no condition and binds nothing. Otherwise one bound text is
    // compared with the number, the party's name and the description, and a match in one of them
    // is enough.
    if (!t.empty()) {
      const std::string pattern = " ILIKE unaccent('%' || " + next(t) + " || '%')";
      out.sql += " AND (unaccent(" + a + "." + std::string(names.number_column) + ")" + pattern +
                 " OR unaccent(COALESCE(c.name, s.name, ''))" + pattern + " OR unaccent(COALESCE(" + a +
                 ".description, ''))" + pattern + ")";
    }
  }
  return out;
}

std::int64_t voucher_list_total(db::Pool& pool, cash::VoucherKind kind, const BoundFilter& filter) {
  // The party joins are needed even for counting, since a search condition names their columns.
  // COUNT(*) returns a row even when nothing matches, so index 0 exists.
  return pool
      .query("SELECT COUNT(*) FROM " + std::string(cash::voucher_names(kind).vouchers) + " " + std::string(alias(kind)) +
                 voucher_party_joins(kind) + " WHERE 1=1" + filter.sql,
             filter.params)[0]
      .i64(0);
}

db::Result voucher_page_rows(db::Pool& pool, const std::string& row_query, const BoundFilter& filter,
                             const std::string& order, const PageWindow& page) {
  // Works on a copy, leaving the filter as it was. Limit and offset take the last two numbers:
  // after two filter values n is 4, giving LIMIT $3 OFFSET $4.
  auto params = filter.params;
  params.emplace_back(page.limit);
  params.emplace_back(page.offset);
  const auto n = params.size();
  return pool.query(row_query + " WHERE 1=1" + filter.sql + " " + order + " LIMIT $" + std::to_string(n - 1) +
                        " OFFSET $" + std::to_string(n),
                    params);
}

std::string voucher_created_answer(cash::VoucherKind kind, const std::string& id, const std::string& number) {
  return json::write(json::Value::object(
      {{"data", json::Value::object({{"id", id}, {std::string(cash::voucher_names(kind).number_column), number}})}}));
}

// Throws when the id is unknown, so a caller may read the first row without testing for it.
db::Result voucher_row(db::Pool& pool, cash::VoucherKind kind, const std::string& row_query, const std::string& id) {
  auto rows = pool.query(row_query + " WHERE " + std::string(alias(kind)) + ".id = $1", {id});
  if (rows.empty())
    throw AppError::not_found(kind == cash::VoucherKind::receipt ? "Không tìm thấy phiếu thu" : "Không tìm thấy phiếu chi");
  return rows;
}

std::string voucher_detail_answer(db::Pool& pool, cash::VoucherKind kind, const std::string& id, json::Value record) {
  const auto& names = cash::voucher_names(kind);
  // Starts as an array, so a voucher without allocations answers with [] and not with null.
  json::Value orders = json::Value::array();
  // One entry per allocation row, as stored: an order paid from two lines is listed twice.
  for (auto row : pool.query("SELECT " + std::string(names.order_column) + " FROM " + std::string(names.allocations) +
                                 " WHERE " + std::string(names.allocation_voucher) + " = $1",
                             {id}))
    orders.push_back(row.str(0));
  record.set("allocate_to_orders", std::move(orders));
  record.set("lines", cash::load_voucher_lines_detail(pool, kind, id));
  return json::write(json::Value::object({{"data", std::move(record)}}));
}

}  // namespace korvani::handlers
