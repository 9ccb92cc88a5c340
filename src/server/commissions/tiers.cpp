/*
 * Picks the commission percentage for a revenue and a date, and words validity dates for messages.
 * kpi_tier_pct reads one employee's tiers and leaves the choice to pick_tier_pct, which needs no
 * database; load_tier_book groups the whole table into lists of the same form.
 */
#include "server/commissions/tiers.h"

#include "server/db/pool.h"
#include "server/time.h"

namespace korvani::commissions {
namespace {

// Expects valid_from, valid_to, revenue_from and pct in adjacent columns from `first` on.
Tier tier_of(const db::Row& row, int first) {
  return Tier{row.i64(first), row.opt_i64(first + 1), row.f64(first + 2), row.f64(first + 3)};
}

}  // namespace

std::string format_date_dmy(std::int64_t unix_seconds) {
  auto date = business_date(unix_seconds);
  if (!date) return std::to_string(unix_seconds);
  return format_day_month_year(*date);
}

std::string period_end_text(const std::optional<std::int64_t>& valid_to) {
  return valid_to ? format_date_dmy(*valid_to) : std::string("không thời hạn");
}

std::optional<double> pick_tier_pct(const std::vector<Tier>& tiers, double revenue, std::int64_t date,
                                    double fallback) {
  bool any_valid = false;
  const Tier* best = nullptr;
  for (const auto& t : tiers) {
    if (t.valid_from > date || (t.valid_to && *t.valid_to < date)) continue;
    any_valid = true;
    // With thresholds 100 (5%) and 200 (8%), revenue 150 gives 5 and 200 gives 8. Of equal
    // thresholds the first in the list stays.
    if (t.revenue_from <= revenue && (!best || t.revenue_from > best->revenue_from)) best = &t;
  }
  // Only a date without valid tiers uses the fallback; revenue 50 in the example above gives none.
  if (!any_valid) return fallback > 0 ? std::optional<double>(fallback) : std::nullopt;
  if (!best) return std::nullopt;
  return best->pct;
}

std::optional<double> kpi_tier_pct(db::Executor& db, std::string_view employee_id, double revenue,
                                   std::int64_t date, double fallback) {
  std::vector<Tier> tiers;
  for (auto row : db.run("SELECT valid_from, valid_to, revenue_from, pct FROM kpi_tiers WHERE employee_id = $1 "
                         "AND valid_from <= $2 AND (valid_to IS NULL OR valid_to >= $2)",
                         {employee_id, date}))
    tiers.push_back(tier_of(row, 0));
  return pick_tier_pct(tiers, revenue, date, fallback);
}

TierBook load_tier_book(db::Executor& db) {
  TierBook book;
  for (auto row : db.run("SELECT employee_id, valid_from, valid_to, revenue_from, pct FROM kpi_tiers"))
    book[row.str(0)].push_back(tier_of(row, 1));
  return book;
}

}  // namespace korvani::commissions
