#include "server/handlers/voucher_lists.h"

#include "server/text.h"

namespace korvani::handlers {
namespace {

std::string_view alias(cash::VoucherKind kind) { return kind == cash::VoucherKind::receipt ? "r" : "p"; }

}  // namespace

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
  auto next = [&](db::Param p) {
    out.params.push_back(std::move(p));
    return "$" + std::to_string(out.params.size());
  };
  if (f.account_id) out.sql += " AND " + a + ".account_id = " + next(*f.account_id);
  if (f.type) out.sql += " AND " + a + "." + std::string(names.type_column) + " = " + next(*f.type);
  if (f.entity_id) out.sql += " AND " + a + ".entity_id = " + next(*f.entity_id);
  if (f.expense_code_id) {
    auto n = next(*f.expense_code_id);
    out.sql += " AND (" + a + ".expense_code_id = " + n + " OR EXISTS (SELECT 1 FROM " + std::string(names.lines) +
               " lf WHERE lf.voucher_id = " + a + ".id AND lf.expense_code_id = " + n + "))";
  }
  if (f.from_date) out.sql += " AND " + a + "." + std::string(names.date_column) + " >= " + next(*f.from_date);
  if (f.to_date) out.sql += " AND " + a + "." + std::string(names.date_column) + " <= " + next(*f.to_date);
  if (f.search) {
    auto t = trimmed(*f.search);
    if (!t.empty()) {
      const std::string pattern = " ILIKE unaccent('%' || " + next(t) + " || '%')";
      out.sql += " AND (unaccent(" + a + "." + std::string(names.number_column) + ")" + pattern +
                 " OR unaccent(COALESCE(c.name, s.name, ''))" + pattern + " OR unaccent(COALESCE(" + a +
                 ".description, ''))" + pattern + ")";
    }
  }
  return out;
}

}  // namespace korvani::handlers
