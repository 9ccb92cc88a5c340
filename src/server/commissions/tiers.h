// KPI tiers: the dated revenue thresholds of one employee and the percentage each gives, the
// choice of the tier that applies, and the business-day text of a validity date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvani::db {
class Executor;
}

namespace korvani::commissions {

// Validity periods are inclusive at both ends; an open end compares as the largest instant.
inline constexpr std::int64_t kOpenEnd = 9223372036854775807;

// The calendar day of the instant at UTC+07:00 as "dd/mm/yyyy", or its plain number when the
// day lies outside the calendar.
std::string format_date_dmy(std::int64_t unix_seconds);
// The end of a period as the overlap refusals name it.
std::string period_end_text(const std::optional<std::int64_t>& valid_to);

struct Tier {
  std::int64_t valid_from = 0;
  std::optional<std::int64_t> valid_to;
  double revenue_from = 0;
  double pct = 0;
};

// Among the tiers valid at `date`: the percentage of the highest threshold that `revenue`
// reaches, none when it reaches no threshold. With no tier valid at `date` at all, the
// fallback when it is above 0, else none.
std::optional<double> pick_tier_pct(const std::vector<Tier>& tiers, double revenue, std::int64_t date,
                                    double fallback);

// The tier lookup of one employee on the database. A failed read is thrown: no payout may rest
// on a read that failed as though no tier applied.
std::optional<double> kpi_tier_pct(db::Executor& db, std::string_view employee_id, double revenue,
                                   std::int64_t date, double fallback);

// Every tier, by employee, read once for a whole computation.
using TierBook = std::unordered_map<std::string, std::vector<Tier>>;
TierBook load_tier_book(db::Executor& db);

}  // namespace korvani::commissions
