// SQL builders shared by every sales and profit figure, so that a return booked in the period
// of its own date (`ky_tra`) and the cost of a sold line are counted the same way everywhere.
// Each gives SQL text over the range placeholders it is handed; none runs a statement, and no
// request value is ever placed in the text.
#pragma once

#include <string>
#include <string_view>

namespace korvani::reports {

// The conversion factor of a sale line aliased `item` to its product's base unit: the first
// declared unit of that name, else 1.
std::string line_unit_factor_sql(std::string_view item);

// The cost of a sold line aliased `item`: cost per base unit × quantity × factor.
std::string sold_line_cost_sql(std::string_view item);

// The `ky_tra` returns' cuts of the order aliased `order`, a correlated sub-select (0 when none).
std::string order_ky_tra_cut_sql(std::string_view order);

struct SalesScope {
  std::string from = "$1";  // inclusive range placeholders
  std::string to = "$2";
  // An extra condition on the order aliased so (an own-sales or per-employee test); empty for all.
  std::string order_condition;
};

// The parts of net revenue: the revenue of the orders of the range (already net of every
// return's cut), the cuts of those orders' `ky_tra` returns, and the returns booked in the
// range by their own date. The last counts `ky_tra` cuts; with `with_orderless` it also counts
// returns without an order, a return without a stored cut by its total (the profit statement).
std::string order_revenue_sql(const SalesScope& scope);
std::string ky_tra_cuts_of_orders_sql(const SalesScope& scope);
std::string own_period_returns_sql(const SalesScope& scope, bool with_orderless = false);

// Net revenue of the range: the revenue of its orders, plus the cuts of those orders' `ky_tra`
// returns, minus the cuts of the `ky_tra` returns dated in it. One parenthesised expression of
// correlated sub-selects, never a multiplying join.
std::string net_revenue_sql(const SalesScope& scope);

// The cost of the lines of the orders of the range.
std::string sold_cost_sql(const SalesScope& scope);

// The stock value of returned goods booked against the range: returns not `ky_tra` count in
// their order's period, `ky_tra` returns in their own. With `with_orderless`, returns without an
// order count in their own period too (only meaningful without an order condition).
std::string returned_cost_sql(const SalesScope& scope, bool with_orderless = false);
// The condition behind it, over a return aliased sr and its order aliased so (left-joined).
std::string return_in_range_sql(const SalesScope& scope, bool with_orderless = false);

}  // namespace korvani::reports
