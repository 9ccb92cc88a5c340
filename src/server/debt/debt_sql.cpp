#include "server/debt/debt_sql.h"

#include <algorithm>
#include <cctype>

namespace korvani::debt {
namespace {

std::string coalesced(const std::string& select) { return "COALESCE((" + select + "), 0)"; }

std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string lines_table(std::string_view alias) { return alias.substr(0, 1) == "r" ? "receipt_lines" : "payment_lines"; }

std::string customer_order_sales(const std::string& p, const DateBound& bound) {
  return coalesced("SELECT SUM(so.total) FROM sale_orders so WHERE so.customer_id = " + p +
                   date_bound_sql("so.order_date", bound));
}

// Returns booked in their own period count twice: back on the order's sales, by the order's
// date, and as returns, by their own date.
enum class KeptSide { sales, returns };

// Returns booked in their own period, by the order's customer.
std::string customer_kept_returns(const std::string& p, KeptSide side, const DateBound& bound) {
  const bool sales = side == KeptSide::sales;
  const std::string order = sales ? "so3" : "so4";
  return coalesced("SELECT SUM(sret.total) FROM sale_returns sret JOIN sale_orders " + order + " ON " + order +
                   ".id = sret.sale_order_id WHERE " + order + ".customer_id = " + p + " AND sret.ky_tra" +
                   date_bound_sql(sales ? order + ".order_date" : "sret.return_date", bound));
}

// Returns without an order count for their own customer; a return of an order counts for the
// order's (the foreign key keeps the order), through the kept returns. Apart, each sum finds
// its rows through an index instead of reading every return once per customer.
std::string customer_unlinked_returns(const std::string& p, const DateBound& bound) {
  return coalesced("SELECT SUM(sret.total) FROM sale_returns sret WHERE sret.sale_order_id IS NULL AND "
                   "sret.customer_id = " +
                   p + date_bound_sql("sret.return_date", bound));
}

std::string supplier_order_purchases(const std::string& p, const DateBound& bound) {
  return coalesced("SELECT SUM(po.total) FROM purchase_orders po WHERE po.supplier_id = " + p +
                   date_bound_sql("po.order_date", bound));
}

std::string supplier_kept_returns(const std::string& p, KeptSide side, const DateBound& bound) {
  const bool purchases = side == KeptSide::sales;
  const std::string order = purchases ? "po3" : "po4";
  return coalesced("SELECT SUM(pret.total) FROM purchase_returns pret JOIN purchase_orders " + order + " ON " + order +
                   ".id = pret.purchase_order_id WHERE " + order + ".supplier_id = " + p + " AND pret.ky_tra" +
                   date_bound_sql(purchases ? order + ".order_date" : "pret.return_date", bound));
}

std::string supplier_unlinked_returns(const std::string& p, const DateBound& bound) {
  return coalesced("SELECT SUM(pret.total) FROM purchase_returns pret WHERE pret.purchase_order_id IS NULL AND "
                   "pret.supplier_id = " +
                   p + date_bound_sql("pret.return_date", bound));
}

// The tests of the debt tags, over a voucher's description (no description: no tag). Each one
// implies the predicate of the partial indexes over the tagged receipts and payments
// ("description ILIKE '%#TANGNO%' OR description ILIKE '%#GIAMNO%'", see the migrations), so a
// party's tagged vouchers are found through those small indexes.
std::string increase_tag_sql(const std::string& alias) { return alias + ".description ILIKE '%#TANGNO%'"; }
std::string decrease_only_tag_sql(const std::string& alias) {
  return alias + ".description ILIKE '%#GIAMNO%' AND NOT (" + increase_tag_sql(alias) + ")";
}

struct VoucherSide {
  std::string_view table, alias, lines, lines_alias, type_column, date_column;
};
constexpr VoucherSide kReceipts{"receipts", "r", "receipt_lines", "rdl", "receipt_type", "receipt_date"};
constexpr VoucherSide kPayments{"payments", "p", "payment_lines", "pdl", "payment_type", "payment_date"};

// The debt lines of a party's vouchers of one type, those whose voucher passes `negative`
// counted against the party. Summed as all lines less twice the negative ones: the first sum
// reads the covering debt index of the vouchers alone (no description, so no visit of the
// voucher rows), the second only the few tagged vouchers.
std::string signed_debt_lines(const VoucherSide& v, const std::string& p, std::string_view type, bool skip_refunds,
                              const std::string& negative, const DateBound& bound) {
  const std::string a(v.alias), l(v.lines_alias);
  const std::string from = "FROM " + std::string(v.table) + " " + a + " JOIN " + std::string(v.lines) + " " + l +
                           " ON " + l + ".voucher_id = " + a + ".id AND " + l + ".affects_debt WHERE " + a +
                           ".entity_id = " + p + " AND " + a + "." + std::string(v.type_column) + " = '" +
                           std::string(type) + "'" +
                           (skip_refunds ? " AND " + a + ".refund_deposit_id IS NULL" : std::string()) +
                           date_bound_sql(a + "." + std::string(v.date_column), bound);
  return "(" + coalesced("SELECT SUM(" + l + ".amount) " + from) + " - 2 * " +
         coalesced("SELECT SUM(" + l + ".amount) " + from + " AND " + negative) + ")";
}

}  // namespace

std::string date_bound_sql(std::string_view column, const DateBound& bound) {
  switch (bound.kind) {
    case DateBound::Kind::none: return {};
    case DateBound::Kind::before:
      return " AND " + std::string(column) + " < " + bound.from;
    case DateBound::Kind::between:
      return " AND " + std::string(column) + " >= " + bound.from + " AND " + std::string(column) + " <= " + bound.to;
  }
  return {};
}

CustomerTerms customer_debt_terms(std::string_view party, const DateBound& bound) {
  const std::string p(party);
  CustomerTerms t;
  t.sales = "(" + customer_order_sales(p, bound) + " + " + customer_kept_returns(p, KeptSide::sales, bound) + ")";
  // Receipts lower the debt and "#TANGNO" turns one around; refunds paid back to the customer
  // raise it, "#GIAMNO" (without "#TANGNO") turns one around, and deposit refunds are no debt.
  t.net_receipts = "(" + signed_debt_lines(kReceipts, p, "customer", false, increase_tag_sql("r"), bound) + " - " +
                   signed_debt_lines(kPayments, p, "customer", true, decrease_only_tag_sql("p"), bound) + ")";
  t.nettings = coalesced("SELECT SUM(dn.netted_amount) FROM debt_nettings dn WHERE dn.customer_id = " + p +
                         date_bound_sql("dn.netting_date", bound));
  t.deposits_applied =
      coalesced("SELECT SUM(sda.amount) FROM sale_deposit_apps sda JOIN sale_orders so2 ON so2.id = sda.sale_order_id "
                "WHERE so2.customer_id = " +
                p + date_bound_sql("so2.order_date", bound));
  t.returns = "(" + customer_unlinked_returns(p, bound) + " + " + customer_kept_returns(p, KeptSide::returns, bound) +
              ")";
  return t;
}

SupplierTerms supplier_debt_terms(std::string_view party, const DateBound& bound) {
  const std::string p(party);
  SupplierTerms t;
  t.purchases =
      "(" + supplier_order_purchases(p, bound) + " + " + supplier_kept_returns(p, KeptSide::sales, bound) + ")";
  t.net_payments = "(" + signed_debt_lines(kPayments, p, "supplier", false, increase_tag_sql("p"), bound) + " - " +
                   signed_debt_lines(kReceipts, p, "supplier", true, decrease_only_tag_sql("r"), bound) + ")";
  t.nettings = coalesced("SELECT SUM(dn.netted_amount) FROM debt_nettings dn WHERE dn.supplier_id = " + p +
                         date_bound_sql("dn.netting_date", bound));
  t.returns = "(" + supplier_unlinked_returns(p, bound) + " + " +
              supplier_kept_returns(p, KeptSide::returns, bound) + ")";
  return t;
}

// Without a date bound, a return booked in its own period is counted once with the order's
// sales and once with the returns: the two cancel exactly, so the current debt leaves both out
// and spares two joins per party.
std::string customer_debt_expr(const DateBound& bound) {
  auto t = customer_debt_terms("c.id", bound);
  if (bound.kind == DateBound::Kind::none) {
    t.sales = customer_order_sales("c.id", bound);
    t.returns = customer_unlinked_returns("c.id", bound);
  }
  return "(COALESCE(c.opening_balance, 0) + (" + t.sales + " - " + t.net_receipts + " - " + t.nettings + " - " +
         t.deposits_applied + " - " + t.returns + "))";
}

std::string supplier_debt_expr(const DateBound& bound) {
  auto t = supplier_debt_terms("s.id", bound);
  if (bound.kind == DateBound::Kind::none) {
    t.purchases = supplier_order_purchases("s.id", bound);
    t.returns = supplier_unlinked_returns("s.id", bound);
  }
  return "(COALESCE(s.opening_balance, 0) + (" + t.purchases + " - " + t.net_payments + " - " + t.nettings + " - " +
         t.returns + "))";
}

std::string customer_current_debt_query() { return "SELECT " + customer_debt_expr() + " FROM customers c WHERE c.id = $1"; }
std::string supplier_current_debt_query() { return "SELECT " + supplier_debt_expr() + " FROM suppliers s WHERE s.id = $1"; }

std::string voucher_has_debt_line_sql(std::string_view alias) {
  return "EXISTS (SELECT 1 FROM " + lines_table(alias) + " dlf WHERE dlf.voucher_id = " + std::string(alias) +
         ".id AND dlf.affects_debt)";
}

std::string voucher_debt_amount_sql(std::string_view alias) {
  return "(SELECT COALESCE(SUM(dla.amount), 0) FROM " + lines_table(alias) +
         " dla WHERE dla.voucher_id = " + std::string(alias) + ".id AND dla.affects_debt)";
}

std::string debt_voucher_filter_sql(std::string_view alias) {
  return voucher_has_debt_line_sql(alias) + " AND " + std::string(alias) + ".refund_deposit_id IS NULL";
}

std::string customer_receipt_filter_sql() { return "r.receipt_type = 'customer' AND " + voucher_has_debt_line_sql("r"); }
std::string customer_payment_filter_sql() { return "p.payment_type = 'customer' AND " + debt_voucher_filter_sql("p"); }
std::string supplier_receipt_filter_sql() { return "r.receipt_type = 'supplier' AND " + debt_voucher_filter_sql("r"); }

std::string payment_is_expense_sql() {
  return "(p.payment_type = 'expense' OR (COALESCE(pl.expense_code_id, '') <> '' AND p.refund_deposit_id IS NULL AND "
         "(p.payment_type NOT IN ('supplier', 'customer') OR NOT pl.affects_debt)))";
}

std::string receipt_is_other_income_sql() {
  return "(COALESCE(rl.expense_code_id, '') <> '' AND r.refund_deposit_id IS NULL AND (r.receipt_type NOT IN "
         "('supplier', 'customer') OR NOT rl.affects_debt))";
}

double debt_tag_sign(const std::optional<std::string>& description) {
  if (!description) return 1;
  auto up = upper_ascii(*description);
  if (up.find("#TANGNO") != std::string::npos) return 1;
  if (up.find("#GIAMNO") != std::string::npos) return -1;
  return 1;
}

bool has_increase_tag(const std::optional<std::string>& description) {
  return description && upper_ascii(*description).find("#TANGNO") != std::string::npos;
}

}  // namespace korvani::debt
