/*
 * Adds up sales, returns and recorded commissions into one account per employee, then turns each
 * account into a JSON row. Settings come first because they choose the order filter, the scan
 * range and the queries that run. Revenue goes both to the account's totals and to its local
 * months, and returns are taken off before the tier step reads those months. A month's whole
 * revenue selects the percentage, while only the part inside the range earns it. The mode settings
 * decide which commissions enter the payout.
 */
#include "server/commissions/compute.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "server/commissions/tiers.h"
#include "server/db/pool.h"
#include "server/db/settings.h"
#include "server/json/value.h"
#include "server/text.h"
#include "server/time.h"

namespace korvani::commissions {
namespace {

using json::Value;

// Sums nearer to zero than this count as zero, since adding and subtracting doubles can leave a
// residue. It also guards the division behind the average tier percentage.
constexpr double kZeroEps = 0.005;

// For a range of 10 to 20 March with monthly tiers, `whole` covers all of March and `in_range`
// only those eleven days.
struct MonthFigures {
  double whole = 0;     // everything of the month inside the scan range
  double in_range = 0;  // only what lies inside [from, to]
};

struct Account {
  std::string name;
  std::int64_t orders = 0;
  double revenue = 0;
  double product_commission = 0;
  double group_commission = 0;
  std::map<std::pair<int, unsigned>, MonthFigures> months;
};

// Keyed by the order's employee; orders without one share the empty key.
using Accounts = std::map<std::optional<std::string>, Account>;

// The first row met for an employee sets the name; later rows only add sums. The fallback name
// serves both orders without an employee and ids without a user name.
Account& account_of(Accounts& accounts, const db::Row& row, int id_col, int name_col) {
  auto key = row.opt_str(id_col);
  auto [it, fresh] = accounts.try_emplace(key);
  if (fresh) it->second.name = row.opt_str(name_col).value_or("Không gán");
  return it->second;
}

// An instant without a local year and month falls into January 1970 instead of failing the report.
std::pair<int, unsigned> month_key(std::int64_t instant) {
  auto ym = local_year_month(instant);
  return ym ? std::pair{ym->year, ym->month} : std::pair{1970, 1u};
}

struct Settings {
  std::string mode;
  bool paid_only = true;
  bool deduct_returns = true;
  bool tier_monthly = true;
  bool single_mode = true;
  double revenue_pct = 0;
};

Settings read_settings(db::Pool& pool) {
  Settings s;
  s.mode = db::commission_mode(pool);
  s.paid_only = db::get_config_flag(pool, "commission_paid_only", true);
  s.deduct_returns = db::get_config_flag(pool, "commission_deduct_returns", true);
  s.tier_monthly = db::get_config_flag(pool, "commission_tier_monthly", true);
  s.single_mode = db::get_config_flag(pool, "commission_single_mode", true);
  s.revenue_pct = parse_revenue_pct(db::get_config_text(pool, "commission_revenue_pct", "0"));
  return s;
}

// The middle of [a, b] without overflow.
std::int64_t middle(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(a + (static_cast<__int128>(b) - a) / 2);
}

// A line or return quantity in the product's base unit, as the sale save converts it.
std::string base_quantity(std::string_view alias) {
  // Two boxes at a factor of 12 give 24. A unit not listed for the product, or with a factor not
  // above 0, counts as 1.
  const std::string a(alias);
  return a + ".quantity * COALESCE((SELECT CASE WHEN pu.conversion_factor > 0 THEN pu.conversion_factor END "
             "FROM product_units pu WHERE pu.product_id = " + a + ".product_id AND pu.unit_name = " + a +
         ".unit LIMIT 1), 1)";
}

// The rate of the line product's group valid at the order date, latest start first.
std::string group_rate_join(std::string_view product_col) {
  // The outer query must name the order `so` and leave `p` and `rate` free. Both joins are LEFT,
  // so a line without a valid rate stays in the sum with a NULL percentage, which callers read as
  // 0.
  return " LEFT JOIN products p ON p.id = " + std::string(product_col) +
         " LEFT JOIN LATERAL (SELECT g.pct FROM group_commission_rates g WHERE g.product_group_id = "
         "p.product_group_id AND g.valid_from <= so.order_date AND (g.valid_to IS NULL OR g.valid_to >= "
         "so.order_date) ORDER BY g.valid_from DESC LIMIT 1) rate ON TRUE";
}

Value finite_or_null(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

}  // namespace

double parse_revenue_pct(std::string_view text) {
  std::string t = trimmed(text);
  for (auto& c : t)
    if (c == ',') c = '.';
  if (t.empty()) return 0;
  // Only a plain decimal: strtod alone would also take hex, "inf" and "nan".
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // "1.000,5" has become "1.000.5" by now; strtod stops at the second point, so the text is not
  // consumed in full and gives 0. "1e400" overflows to infinity and gives 0 too.
  if (end != t.c_str() + t.size() || !std::isfinite(v) || !(v > 0)) return 0;
  return v;
}

std::vector<Value> compute_commissions(db::Pool& pool, std::int64_t from, std::int64_t to) {
  const Settings s = read_settings(pool);
  // Pasted into the queries below, which must therefore name the order `so`. The second condition
  // keeps out orders that owe nothing but were never paid.
  const std::string filter = s.paid_only ? "so.remaining <= 0.01 AND so.paid > 0.01" : "TRUE";
  std::int64_t scan_from = from, scan_to = to;
  // Choosing a tier needs full months, so 10 to 20 March reads all of March. The commission
  // queries further down keep to [from, to].
  if (s.tier_monthly) {
    if (auto ym = local_year_month(from)) scan_from = std::min(from, month_bounds(ym->year, ym->month).start);
    if (auto ym = local_year_month(to)) scan_to = std::max(to, month_bounds(ym->year, ym->month).end);
  }
  // A return of the period: by its order's date, or by its own date when booked in its own period.
  const std::string period_return =
      "((NOT sr.ky_tra AND so.order_date BETWEEN $1 AND $2) OR (sr.ky_tra AND sr.return_date BETWEEN $1 AND $2))";
  Accounts accounts;

  // Revenue, per employee and local day; the day's month carries it into the tier months.
  {
    // Cuts of returns flagged ky_tra are added back because the next block takes them off at their
    // own date: a stored revenue of 800 with such a cut of 200 counts 1000 on the order date and
    // -200 on the return date. Without return deduction, line totals less VAT count, or the stored
    // revenue when there are no lines.
    const std::string revenue =
        s.deduct_returns
            ? "so.revenue + COALESCE((SELECT SUM(COALESCE(sr.revenue_cut, 0)) FROM sale_returns sr "
              "WHERE sr.sale_order_id = so.id AND sr.ky_tra), 0)"
            : "COALESCE((SELECT SUM(i.line_total - i.vat_amount) FROM sale_order_items i "
              "WHERE i.sale_order_id = so.id), so.revenue)";
    // 25200 seconds shift the instant to UTC+07:00. The doubled modulo rounds down for negative
    // values too, where % keeps the sign: local second -1 has remainder 86399 and falls on day -1.
    const std::string local = "(so.order_date + 25200)";
    const std::string day = "((" + local + " - (((" + local + ") % 86400) + 86400) % 86400) / 86400)";
    // Grouping also by the in-range test splits a day cut by `from` or `to` into two rows, so the
    // part outside the range reaches the month but not the totals.
    auto rows = pool.query("SELECT so.employee_id, u.full_name, " + day +
                               ", so.order_date BETWEEN $3 AND $4, SUM(" + revenue +
                               ")::float8, COUNT(*) FROM sale_orders so LEFT JOIN local_users u ON u.id = "
                               "so.employee_id WHERE " + filter +
                               " AND so.order_date BETWEEN $1 AND $2 GROUP BY 1, 2, 3, 4",
                           {scan_from, scan_to, from, to});
    for (auto row : rows) {
      auto& acc = account_of(accounts, row, 0, 1);
      const double r = row.opt_f64(4).value_or(0);
      auto& month = acc.months[month_key(row.i64(2) * kSecondsPerDay - kBusinessOffsetSeconds)];
      month.whole += r;
      if (row.boolean(3)) {
        month.in_range += r;
        acc.revenue += r;
        acc.orders += row.i64(5);
      }
    }
  }

  // Returns booked in their own period come off the month of their own date.
  if (s.deduct_returns) {
    // Only the return's date is tested against the range, so a return of an older sale can open an
    // account with negative revenue.
    auto rows = pool.query("SELECT so.employee_id, u.full_name, sr.return_date, COALESCE(sr.revenue_cut, 0) "
                           "FROM sale_returns sr JOIN sale_orders so ON so.id = sr.sale_order_id LEFT JOIN "
                           "local_users u ON u.id = so.employee_id WHERE sr.ky_tra AND " + filter +
                               " AND sr.return_date BETWEEN $1 AND $2",
                           {scan_from, scan_to});
    for (auto row : rows) {
      auto& acc = account_of(accounts, row, 0, 1);
      const auto date = row.i64(2);
      const double cut = row.f64(3);
      auto& month = acc.months[month_key(date)];
      month.whole -= cut;
      if (date >= from && date <= to) {
        month.in_range -= cut;
        acc.revenue -= cut;
      }
    }
  }

  // The commission rows recorded by the sale save.
  for (auto row : pool.query("SELECT so.employee_id, u.full_name, SUM(sc.amount)::float8 FROM sale_commissions sc "
                             "JOIN sale_orders so ON so.id = sc.sale_order_id LEFT JOIN local_users u ON u.id = "
                             "so.employee_id WHERE " + filter +
                                 " AND so.order_date BETWEEN $1 AND $2 GROUP BY 1, 2",
                             {from, to}))
    account_of(accounts, row, 0, 1).product_commission += row.opt_f64(2).value_or(0);

  // The returned share of each commission row, quantities compared in base units on both sides.
  if (s.deduct_returns) {
    // The share is returned over sold quantity per order and product: 6 pieces back from 2 boxes
    // of 12 make 6/24, so a commission of 100 loses 25. LEAST caps the share at 1 and ignores NULL
    // in PostgreSQL, so a sold quantity of zero gives up the whole commission.
    auto rows = pool.query(
        "WITH ret AS (SELECT sr.sale_order_id, sri.product_id, SUM(" + base_quantity("sri") +
            ") AS rq FROM sale_returns sr JOIN sale_return_items sri ON sri.sale_return_id = sr.id JOIN "
            "sale_orders so ON so.id = sr.sale_order_id WHERE " + filter + " AND " + period_return +
            " GROUP BY 1, 2), sold AS (SELECT i.sale_order_id, i.product_id, SUM(" + base_quantity("i") +
            ") AS sq FROM sale_order_items i WHERE i.sale_order_id IN (SELECT sale_order_id FROM ret) GROUP BY 1, 2) "
            "SELECT so.employee_id, SUM(sc.amount * LEAST(1.0, ret.rq / NULLIF(sold.sq, 0)))::float8 "
            "FROM sale_commissions sc JOIN ret ON ret.sale_order_id = sc.sale_order_id AND ret.product_id = "
            "sc.product_id JOIN sale_orders so ON so.id = sc.sale_order_id LEFT JOIN sold ON sold.sale_order_id = "
            "sc.sale_order_id AND sold.product_id = sc.product_id WHERE ret.rq > 0 GROUP BY 1",
        {from, to});
    for (auto row : rows) {
      auto it = accounts.find(row.opt_str(0));
      if (it == accounts.end()) continue;
      auto& pc = it->second.product_commission;
      // The employee's sum stops at 0: with 50 earned in the range and 80 to take off, the result
      // is 0, not -30.
      pc = std::max(0.0, pc - row.opt_f64(1).value_or(0));
    }
  }

  if (s.mode == "group_pct") {
    for (auto row : pool.query("SELECT so.employee_id, u.full_name, SUM((i.line_total - i.vat_amount) * "
                               "COALESCE(rate.pct, 0) / 100)::float8 FROM sale_order_items i JOIN sale_orders so "
                               "ON so.id = i.sale_order_id" + group_rate_join("i.product_id") +
                                   " LEFT JOIN local_users u ON u.id = so.employee_id WHERE " + filter +
                                   " AND so.order_date BETWEEN $1 AND $2 GROUP BY 1, 2",
                               {from, to}))
      account_of(accounts, row, 0, 1).group_commission += row.opt_f64(2).value_or(0);

    if (s.deduct_returns) {
      const std::string rv =
          "sri.quantity * sri.unit_price * (1 - COALESCE((SELECT MAX(d.discount_pct) FROM sale_order_items d "
          "WHERE d.sale_order_id = so.id AND d.product_id = sri.product_id), 0) / 100.0)";
      // sr.id in the grouping keeps two returns with equal cuts apart, and -1 marks a return
      // without a recorded cut.
      auto rows = pool.query("SELECT so.employee_id, u.full_name, COALESCE(sr.revenue_cut, -1), SUM(" + rv +
                                 ")::float8, SUM(" + rv + " * COALESCE(rate.pct, 0) / 100)::float8 FROM sale_returns "
                                 "sr JOIN sale_orders so ON so.id = sr.sale_order_id JOIN sale_return_items sri ON "
                                 "sri.sale_return_id = sr.id" + group_rate_join("sri.product_id") +
                                 " LEFT JOIN local_users u ON u.id = so.employee_id WHERE " + filter + " AND " +
                                 period_return + " GROUP BY sr.id, 1, 2, 3",
                             {from, to});
      for (auto row : rows) {
        const double cut = row.f64(2);
        const double value = row.opt_f64(3).value_or(0);
        const double commission = row.opt_f64(4).value_or(0);
        // Scales the commission to the revenue recorded as cut: goods valued at 1100 with 55
        // commission and a cut of 1000 give 50. Without a recorded cut, or with a value near zero,
        // the commission comes off unscaled. The cap at 1 keeps a larger cut from taking more than
        // that commission.
        const double deduction =
            (cut >= 0 && std::fabs(value) > 1e-9) ? commission * std::min(cut / value, 1.0) : commission;
        account_of(accounts, row, 0, 1).group_commission -= deduction;
      }
    }
  }

  const TierBook tiers = load_tier_book(pool);
  static const std::vector<Tier> kNoTiers;
  // std::clamp below is undefined when its bounds are reversed, so the range is put in order
  // first.
  const std::int64_t lo = std::min(from, to), hi = std::max(from, to);
  std::vector<Value> result;
  for (const auto& [employee, acc] : accounts) {
    if (std::fabs(acc.revenue) < kZeroEps && std::fabs(acc.product_commission) < kZeroEps &&
        std::fabs(acc.group_commission) < kZeroEps)
      continue;
    double tier_commission = 0, tier_pct = 0;
    Value months = Value::array();
    if (employee) {
      auto found = tiers.find(*employee);
      const auto& own = found == tiers.end() ? kNoTiers : found->second;
      if (s.tier_monthly) {
        for (const auto& [key, figures] : acc.months) {
          if (std::fabs(figures.in_range) < kZeroEps) continue;
          const auto bounds = month_bounds(key.first, key.second);
          // The month's middle dates the tier lookup, moved into the range when it lies outside:
          // for 1 to 10 March the lookup uses 10 March.
          const auto reference = std::clamp(middle(bounds.start, bounds.end), lo, hi);
          // With 300 sold in the month, 100 of it in the range, and 2 percent chosen for the 300,
          // the commission is 2, not 6.
          const double p = pick_tier_pct(own, figures.whole, reference, s.revenue_pct).value_or(0);
          const double commission = figures.in_range * p / 100;
          tier_commission += commission;
          char label[16];
          std::snprintf(label, sizeof label, "%04d-%02u", key.first, key.second);
          months.push_back(Value::object({{"commission", finite_or_null(commission)},
                                          {"month", std::string(label)},
                                          {"month_revenue", finite_or_null(figures.whole)},
                                          {"pct", finite_or_null(p)},
                                          {"revenue", finite_or_null(figures.in_range)}}));
        }
        // An average weighted by revenue: 100 at 2 percent and 300 at 4 percent earn 14 on 400,
        // shown as 3.5.
        tier_pct = std::fabs(acc.revenue) > kZeroEps ? tier_commission / acc.revenue * 100 : 0;
      } else if (auto p = pick_tier_pct(own, acc.revenue, middle(from, to), s.revenue_pct)) {
        tier_pct = *p;
        tier_commission = acc.revenue * *p / 100;
      }
    }
    // In revenue_tier mode with single_mode on, neither branch applies and the base stays 0, so
    // the payout is the tier commission alone. With single_mode off, every mode but group_pct
    // takes the recorded product commission.
    double base = 0;
    if (s.mode == "group_pct")
      base = acc.group_commission;
    else if (s.mode == "product" || !s.single_mode)
      base = acc.product_commission;
    if (s.single_mode && s.mode != "revenue_tier") tier_pct = tier_commission = 0;
    // total_commission is the base without the tier part; payout is the sum of the two.
    result.push_back(Value::object({{"commission_mode", s.mode},
                                    {"employee_id", employee ? Value(*employee) : Value(nullptr)},
                                    {"employee_name", acc.name},
                                    {"paid_invoices", acc.orders},
                                    {"paid_only", s.paid_only},
                                    {"payout", finite_or_null(base + tier_commission)},
                                    {"tier_commission", finite_or_null(tier_commission)},
                                    {"tier_months", std::move(months)},
                                    {"tier_pct", finite_or_null(tier_pct)},
                                    {"total_commission", finite_or_null(base)},
                                    {"total_revenue", finite_or_null(acc.revenue)}}));
  }
  return result;
}

}  // namespace korvani::commissions
