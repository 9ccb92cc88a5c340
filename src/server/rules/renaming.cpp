/*
 * Changes the number of one stored document and keeps automatic numbering ahead of it. Role, kind,
 * new text and clashes with other documents are judged on the pool first, so these refusals open
 * no transaction. One transaction then reads the date again, checks the closed month, updates the
 * row and, for a number in the standard form, raises the counter that next_document_number draws
 * from. kKinds ties each document kind to its table, columns and prefix.
 */
#include "server/rules/renaming.h"

#include <array>

#include "server/access/catalogue.h"
#include "server/db/pool.h"
#include "server/error.h"
#include "server/rules/numbering.h"
#include "server/rules/period_lock.h"
#include "server/text.h"

namespace korvani::rules {
namespace {

// date_column supplies the date for the closed-month check, and prefix decides whether a new
// number has the standard form that moves a counter.
struct RenameKind {
  std::string_view doc_type, table, number_column, date_column, prefix;
};

// The only tables and columns that reach the renaming SQL.
constexpr std::array<RenameKind, 13> kKinds = {{
    {"sale", "sale_orders", "order_no", "order_date", "BH"},
    {"purchase", "purchase_orders", "order_no", "order_date", "MH"},
    {"receipt", "receipts", "receipt_no", "receipt_date", "PT"},
    {"payment", "payments", "payment_no", "payment_date", "PC"},
    {"deposit", "deposits", "deposit_no", "deposit_date", "COC"},
    {"transfer", "stock_transfers", "transfer_no", "transfer_date", "DC"},
    {"disposal", "stock_disposals", "disposal_no", "disposal_date", "XH"},
    {"quotation", "quotations", "quote_no", "quote_date", "BG"},
    {"adjustment", "stock_adjustments", "adjust_no", "adjust_date", "KK"},
    {"sale_return", "sale_returns", "return_no", "return_date", "TH"},
    {"purchase_return", "purchase_returns", "return_no", "return_date", "TP"},
    {"debt_netting", "debt_nettings", "netting_no", "netting_date", "DTR"},
    {"internal_transfer", "internal_transfers", "transfer_no", "transfer_date", "CKN"},
}};

const RenameKind* find_kind(std::string_view doc_type) {
  for (const auto& k : kKinds)
    if (k.doc_type == doc_type) return &k;
  return nullptr;
}

// The counter becomes the largest of its value, N and the highest all-digit third part of
// the scope; third parts too long for a BIGINT are passed over rather than failing the rename.
std::string raise_counter_sql(const RenameKind& k) {
  const std::string col(k.number_column);
  const std::string part = "ltrim(split_part(" + col + ", '-', 3), '0')";
  // With the counter at 12, a rename to BH-202503-0040 sets it to 40 and the next draw gives 41; a
  // rename to BH-202503-0005 leaves it at 12 or higher. GREATEST in the conflict branch keeps the
  // counter from ever going down.
  return "INSERT INTO doc_counters(scope, n)\n"
         "SELECT $1, GREATEST($2::BIGINT, COALESCE(MAX(CAST('0' || " + part + " AS BIGINT)), 0))\n"
         "FROM " + std::string(k.table) + "\n"
         "WHERE " + col + " LIKE $3 AND split_part(" + col + ", '-', 3) ~ '^[0-9]+$'\n"
         "  AND (length(" + part + ") < 19 OR (length(" + part + ") = 19 AND " + part +
         " COLLATE \"C\" < '9223372036854775807'))\n"
         "ON CONFLICT (scope) DO UPDATE SET n = GREATEST(doc_counters.n, EXCLUDED.n)";
}

// SQLSTATE 23505 is PostgreSQL's unique violation. The whole chain is searched, so the code is
// also found when the database error sits inside another one.
bool is_unique_violation(const std::exception_ptr& e) {
  for (const auto& link : error_chain(e))
    if (link.sqlstate == "23505") return true;
  return false;
}

std::string taken(std::string_view no) { return "Mã '" + std::string(no) + "' đã tồn tại"; }

constexpr std::string_view kNotFound = "Không tìm thấy phiếu cần đổi số";

}  // namespace

std::string rename_document_number(db::Pool& pool, std::string_view caller_id, std::string_view doc_type,
                                   const std::string& id, std::string_view new_no_sent) {
  // The role is read from the database at each call, and a caller without a row is refused like
  // one without the role.
  auto role = pool.query("SELECT role FROM local_users WHERE id = $1", {caller_id});
  if (role.empty() || !access::is_owner_or_admin(role[0].view(0)))
    throw AppError::forbidden("Chỉ admin/owner có quyền đổi số chứng từ");
  const RenameKind* kind = find_kind(doc_type);
  if (!kind) throw AppError::bad_request("Loại chứng từ không hợp lệ");
  const std::string new_no = trimmed(new_no_sent);
  if (new_no.empty()) throw AppError::bad_request("Số chứng từ mới không được để trống");
  // Trimming serves only this test; the queries below use the id as it was sent.
  if (trimmed(id).empty()) throw AppError::bad_request("Thiếu mã phiếu cần đổi");

  const std::string table(kind->table), number_column(kind->number_column);
  auto doc = pool.query("SELECT " + std::string(kind->date_column) + " FROM " + table + " WHERE id = $1", {id});
  if (doc.empty()) throw AppError::not_found(std::string(kNotFound));
  // Excluding the document's own id lets it be given the number it already has. Another
  // transaction can still take the number after this query, which is why the update below maps a
  // unique violation to the same Conflict.
  if (!pool.query("SELECT id FROM " + table + " WHERE " + number_column + " = $1 AND id <> $2", {new_no, id}).empty())
    throw AppError::conflict(taken(new_no));

  auto tx = pool.begin();
  // Judged again inside the transaction, where the month's lock holds off a closing.
  auto stored = tx.exec("SELECT " + std::string(kind->date_column) + " FROM " + table + " WHERE id = $1",
                        {id});
  if (stored.empty()) throw AppError::not_found(std::string(kNotFound));
  // The month judged is that of the document's stored date, not the month written in the new
  // number.
  check_period_lock(tx, stored[0].i64(0));
  std::uint64_t changed = 0;
  try {
    changed = tx.exec("UPDATE " + table + " SET " + number_column + " = $1 WHERE id = $2", {new_no, id})
                  .affected_rows();
  } catch (...) {
    if (is_unique_violation(std::current_exception())) throw AppError::conflict(taken(new_no));
    throw;
  }
  // The read above takes no row lock, so the document can be deleted before the update; zero
  // changed rows shows it.
  if (changed == 0) throw AppError::not_found(std::string(kNotFound));
  // A free-form number such as "A1" does not parse and leaves the counters alone. The raise shares
  // the transaction with the update, so both are kept or neither is.
  if (auto parsed = parse_doc_number(new_no, kind->prefix))
    tx.exec(raise_counter_sql(*kind), {parsed->scope, parsed->n, parsed->scope + "-%"});
  tx.commit();
  return new_no;
}

}  // namespace korvani::rules
