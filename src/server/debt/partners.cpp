/*
 * Reads what a customer or supplier owes and makes a partner inactive once that balance is close
 * enough to zero. The customer and supplier functions are thin pairs that differ in query, wording
 * and document tables, while the shared steps sit in the unnamed namespace. A deactivation runs
 * the balance check, then the UPDATE, then the search for documents to show, all on the caller's
 * transaction. Nothing is committed here, so the caller must commit for the change to last.
 */
#include "server/debt/partners.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/debt/debt_sql.h"
#include "server/error.h"
#include "server/json/json.h"
#include "server/stock/blockers.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::debt {
namespace {

// No row and a NULL balance both give 0, so an unknown id passes for a partner who owes nothing.
// The deactivation finds out by its UPDATE whether the partner exists.
double current_debt(db::Executor& db, const std::string& query, std::string_view id) {
  auto r = db.run(query, {id});
  if (r.empty()) return 0;
  return r[0].opt_f64(0).value_or(0);
}

// The limit is strict: 0.6 or -0.6 passes as rounding, while 1 or -1 throws. The sign picks the
// wording and the amount is shown unsigned, so -50000 is reported as 50000 paid in advance.
void check_deactivation(double balance, std::string_view partner_words) {
  if (std::fabs(balance) < 1) return;
  throw AppError::conflict("Không thể chuyển sang Ngừng giao dịch: " + std::string(partner_words) + " " +
                           (balance > 0 ? "còn nợ" : "còn số dư trả trước") + " " + format_money(std::fabs(balance)) +
                           " ₫. Thu/chi hoặc điều chỉnh công nợ về 0 trước khi ngừng giao dịch.");
}

// What differs between the two kinds in deactivate_with_refs. deactivate_sql must take the id as
// $1 and the time as $2, since both kinds are run with the same parameters. The views refer to
// string literals, which outlive them.
struct PartnerKind {
  std::string_view refused_prefix;  // the check's refusal follows it
  std::string_view deactivate_sql;
  std::string_view message;
  std::vector<stock::ReferencingTable> references;
};

const PartnerKind& customer_kind() {
  static const PartnerKind kind{
      "Khách hàng đã phát sinh giao dịch nên không xoá hẳn được. ",
      "UPDATE customers SET is_active = FALSE, updated_at = $2 WHERE id = $1",
      "Khách hàng đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng giao dịch (lịch sử chứng từ "
      "được giữ nguyên).",
      {{"sale_orders", {"customer_id"}},
       {"receipts", {"entity_id"}},
       {"sale_returns", {"customer_id"}},
       {"quotations", {"customer_id"}},
       {"debt_nettings", {"entity_id"}}}};
  return kind;
}

const PartnerKind& supplier_kind() {
  static const PartnerKind kind{
      "Nhà cung cấp đã phát sinh giao dịch nên không xoá hẳn được. ",
      "UPDATE suppliers SET is_active = FALSE, updated_at = $2 WHERE id = $1",
      "Nhà cung cấp đã phát sinh giao dịch nên không xoá hẳn được — đã chuyển sang Ngừng giao dịch (lịch sử chứng "
      "từ được giữ nguyên).",
      {{"purchase_orders", {"supplier_id"}},
       {"payments", {"entity_id"}},
       {"purchase_returns", {"supplier_id"}},
       {"debt_nettings", {"entity_id"}}}};
  return kind;
}

// The check comes as a callable so that one body serves both kinds. It must run before the UPDATE,
// because its refusal has to leave the partner active.
template <class Check>
std::string deactivate_with_refs(db::Tx& tx, std::string_view id, const PartnerKind& kind, Check check) {
  try {
    check();
  } catch (const AppError& e) {
    // Other errors pass through unchanged; the prefix fits a refusal over debt but not, say, a
    // failed query.
    if (e.kind() != AppError::Kind::Conflict) throw;
    throw AppError::conflict(std::string(kind.refused_prefix) + e.message());
  }
  // No affected row means no such partner, a case the check above lets through with a balance of
  // 0.
  if (tx.exec(kind.deactivate_sql, {id, unix_now()}).affected_rows() == 0)
    throw AppError::not_found("Không tìm thấy bản ghi");
  stock::RefList refs;
  try {
    // In PostgreSQL a failed statement aborts the whole transaction. The savepoint confines the
    // failure to the listing, so the UPDATE above can still be committed.
    refs = tx.savepoint([&] { return stock::collect_referencing_docs(tx, kind.references, id); });
  } catch (...) {
    refs = {};  // the partner stays inactive; the answer just names no documents
  }
  json::Value list = json::Value::array();
  for (const auto& r : refs.refs)
    list.push_back(json::Value::object({{"doc_type", r.doc_type}, {"id", r.id}, {"no", r.no}}));
  // How many documents exist beyond those listed: a total of 25 with 10 listed gives 15. The size
  // is cast to a signed type so that a difference below zero is clamped instead of wrapping.
  const std::int64_t more = std::max<std::int64_t>(0, refs.total - static_cast<std::int64_t>(refs.refs.size()));
  return json::write(json::Value::object({{"deactivated", true},
                                          {"message", std::string(kind.message)},
                                          {"refs", std::move(list)},
                                          {"refs_more", more}}));
}

}  // namespace

double customer_current_debt(db::Executor& db, std::string_view customer_id) {
  static const std::string query = customer_current_debt_query();
  return current_debt(db, query, customer_id);
}

double supplier_current_debt(db::Executor& db, std::string_view supplier_id) {
  static const std::string query = supplier_current_debt_query();
  return current_debt(db, query, supplier_id);
}

void check_customer_deactivation(db::Pool& db, std::string_view customer_id) {
  // The setting is read first, so no debt query runs when it is off.
  if (!db::get_config_flag(db, "block_deactivate_with_debt", true)) return;
  check_deactivation(customer_current_debt(db, customer_id), "khách hàng");
}

void check_supplier_deactivation(db::Pool& db, std::string_view supplier_id) {
  if (!db::get_config_flag(db, "block_deactivate_with_debt", true)) return;
  check_deactivation(supplier_current_debt(db, supplier_id), "nhà cung cấp");
}

// Reads through the transaction, so the balance includes changes made earlier in it and not yet
// committed.
void check_customer_deactivation(db::Tx& tx, std::string_view customer_id) {
  if (!db::get_config_flag(tx, "block_deactivate_with_debt", true)) return;
  check_deactivation(customer_current_debt(tx, customer_id), "khách hàng");
}

void check_supplier_deactivation(db::Tx& tx, std::string_view supplier_id) {
  if (!db::get_config_flag(tx, "block_deactivate_with_debt", true)) return;
  check_deactivation(supplier_current_debt(tx, supplier_id), "nhà cung cấp");
}

std::string deactivate_customer_with_refs(db::Tx& tx, std::string_view customer_id) {
  return deactivate_with_refs(tx, customer_id, customer_kind(), [&] { check_customer_deactivation(tx, customer_id); });
}

std::string deactivate_supplier_with_refs(db::Tx& tx, std::string_view supplier_id) {
  return deactivate_with_refs(tx, supplier_id, supplier_kind(), [&] { check_supplier_deactivation(tx, supplier_id); });
}

}  // namespace korvani::debt
