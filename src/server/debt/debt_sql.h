// The SQL of a party's debt. Debts are never stored: every list, check and report computes
// them from the opening balance and the documents, through these builders, so that all of
// them agree. The builders only make text; callers bind the placeholders they name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvani::debt {

struct DateBound {
  enum class Kind { none, before, between };
  Kind kind = Kind::none;
  std::string from;  // before: the limit; between: the start
  std::string to;    // between: the end (inclusive)

  static DateBound none() { return {}; }
  static DateBound before(std::string x) { return {Kind::before, std::move(x), {}}; }
  static DateBound between(std::string from, std::string to) { return {Kind::between, std::move(from), std::move(to)}; }
};

std::string date_bound_sql(std::string_view column, const DateBound& bound);

// Sales, net receipts, nettings, deposits applied, returns — each a COALESCE'd scalar subquery.
struct CustomerTerms {
  std::string sales, net_receipts, nettings, deposits_applied, returns;
};
// Purchases, net payments, nettings, returns.
struct SupplierTerms {
  std::string purchases, net_payments, nettings, returns;
};

CustomerTerms customer_debt_terms(std::string_view party, const DateBound& bound);
SupplierTerms supplier_debt_terms(std::string_view party, const DateBound& bound);
// The debt as one expression over the outer alias c (customers) or s (suppliers).
std::string customer_debt_expr(const DateBound& bound = DateBound::none());
std::string supplier_debt_expr(const DateBound& bound = DateBound::none());
// One row, one double, with the party id as $1; no row for an unknown id.
std::string customer_current_debt_query();
std::string supplier_current_debt_query();

std::string voucher_has_debt_line_sql(std::string_view alias);
std::string voucher_debt_amount_sql(std::string_view alias);
std::string debt_voucher_filter_sql(std::string_view alias);
std::string customer_receipt_filter_sql();
std::string customer_payment_filter_sql();
std::string supplier_receipt_filter_sql();
std::string payment_is_expense_sql();
std::string receipt_is_other_income_sql();

// "#TANGNO" (increase) wins over "#GIAMNO" (decrease), in any letter case.
double debt_tag_sign(const std::optional<std::string>& description);
bool has_increase_tag(const std::optional<std::string>& description);

}  // namespace korvani::debt
