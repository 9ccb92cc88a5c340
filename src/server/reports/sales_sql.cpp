/*
 * Builds the SQL text for net revenue, sold cost and returned cost from small pieces: two private
 * helpers write the date range and the extra order condition, and the public builders splice them
 * into scalar sub-selects. The pieces meet through fixed aliases, so for an order, sr for a
 * return, i for a sold line and im for a stock movement, and a scope's condition has to use so.
 * Sums are wrapped in COALESCE, so a range without rows gives 0 and the arithmetic built on it
 * never turns NULL.
 */
#include "server/reports/sales_sql.h"

#include "server/stock/ledger.h"

namespace korvani::reports {
namespace {

std::string in_range(std::string_view column, const SalesScope& s) {
  return std::string(column) + " >= " + s.from + " AND " + std::string(column) + " <= " + s.to;
}

std::string with_condition(const SalesScope& s) {
  // The condition is appended bare after AND, so one that contains OR must bring its own
  // parentheses.
  return s.order_condition.empty() ? std::string() : " AND " + s.order_condition;
}

}  // namespace

std::string line_unit_factor_sql(std::string_view item) {
  const std::string i(item);
  // LIMIT 1 keeps the scalar sub-select from failing on a unit name declared twice.
  return "COALESCE((SELECT pu.conversion_factor FROM product_units pu WHERE pu.product_id = " + i +
         ".product_id AND pu.unit_name = " + i + ".unit LIMIT 1), 1)";
}

std::string sold_line_cost_sql(std::string_view item) {
  const std::string i(item);
  // A cost stored beyond the ledger's bounds (before them, a cost could be NaN) counts as 0, as
  // the cost replay counts it.
  const std::string cost = "(CASE WHEN " + stock::within_bound_sql(i + ".cost_price", stock::kLedgerMaxUnitCost) +
                           " THEN " + i + ".cost_price ELSE 0 END)";
  // With a cost of 5 per base unit, 2 boxes of factor 12 cost 5 * 2 * 12 = 120.
  return "(" + cost + " * " + i + ".quantity * " + line_unit_factor_sql(item) + ")";
}

std::string order_ky_tra_cut_sql(std::string_view order) {
  return "COALESCE((SELECT SUM(COALESCE(kc.revenue_cut, 0)) FROM sale_returns kc WHERE kc.sale_order_id = " +
         std::string(order) + ".id AND kc.ky_tra), 0)";
}

std::string order_revenue_sql(const SalesScope& s) {
  return "COALESCE((SELECT SUM(so.revenue) FROM sale_orders so WHERE " + in_range("so.order_date", s) +
         with_condition(s) + "), 0)";
}

std::string ky_tra_cuts_of_orders_sql(const SalesScope& s) {
  return "COALESCE((SELECT SUM(COALESCE(sr.revenue_cut, 0)) FROM sale_returns sr JOIN sale_orders so ON so.id = "
         "sr.sale_order_id WHERE sr.ky_tra AND " +
         in_range("so.order_date", s) + with_condition(s) + "), 0)";
}

std::string own_period_returns_sql(const SalesScope& s, bool with_orderless) {
  // The LEFT JOIN keeps returns without an order; an order condition drops them again, because
  // their so columns are NULL.
  if (with_orderless)
    return "COALESCE((SELECT SUM(COALESCE(sr.revenue_cut, sr.total)) FROM sale_returns sr LEFT JOIN sale_orders so "
           "ON so.id = sr.sale_order_id WHERE (sr.sale_order_id IS NULL OR sr.ky_tra) AND " +
           in_range("sr.return_date", s) + with_condition(s) + "), 0)";
  return "COALESCE((SELECT SUM(COALESCE(sr.revenue_cut, 0)) FROM sale_returns sr JOIN sale_orders so ON so.id = "
         "sr.sale_order_id WHERE sr.ky_tra AND " +
         in_range("sr.return_date", s) + with_condition(s) + "), 0)";
}

std::string net_revenue_sql(const SalesScope& s) {
  // An order of 100 with a `ky_tra` cut of 30 is stored as 70. Its own period shows 70 + 30 = 100
  // and the return's period shows -30; when both fall in one range the result is 70.
  return "(" + order_revenue_sql(s) + " + " + ky_tra_cuts_of_orders_sql(s) + " - " + own_period_returns_sql(s, false) +
         ")";
}

std::string sold_cost_sql(const SalesScope& s) {
  return "COALESCE((SELECT SUM(" + sold_line_cost_sql("i") +
         ") FROM sale_order_items i JOIN sale_orders so ON so.id = i.sale_order_id WHERE " +
         in_range("so.order_date", s) + with_condition(s) + "), 0)";
}

std::string return_in_range_sql(const SalesScope& s, bool with_orderless) {
  const std::string own_period = with_orderless ? "(sr.sale_order_id IS NULL OR sr.ky_tra)" : "sr.ky_tra";
  // The outer parentheses matter: callers append further AND terms, which would otherwise bind to
  // the second branch alone.
  return "((NOT sr.ky_tra AND so.id IS NOT NULL AND " + in_range("so.order_date", s) + ") OR (" + own_period +
         " AND " + in_range("sr.return_date", s) + "))";
}

std::string returned_cost_sql(const SalesScope& s, bool with_orderless) {
  const std::string value_im = stock::movement_value_sql("im");
  return "COALESCE((SELECT SUM(" + value_im + ") FROM inventory_movements im JOIN sale_returns sr ON "
         "sr.id = im.ref_id LEFT JOIN sale_orders so ON so.id = sr.sale_order_id WHERE im.ref_type = 'sale_return' "
         "AND " +
         return_in_range_sql(s, with_orderless) + with_condition(s) + "), 0)";
}

}  // namespace korvani::reports
