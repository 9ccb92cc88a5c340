#include "server/db/return_units.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "server/db/pool.h"
#include "server/logging.h"
#include "server/text.h"

namespace korvani::db {

namespace {

struct Kind {
  std::string_view items, link, price, ref_type;
};
constexpr Kind kReturnKinds[] = {
    {"sale_return_items", "sale_return_id", "unit_price", "sale_return"},
    {"purchase_return_items", "purchase_return_id", "cost_price", "purchase_return"},
};

bool close_to(double a, double b) { return std::fabs(a - b) <= std::max(std::fabs(b), 1.0) * 1e-6; }

struct Candidate {
  std::string name;
  double factor = 1;
};

struct Line {
  std::string id;
  double quantity = 0;
  std::string lot;
  std::optional<std::string> unit;
  double price = 0;
};

void settle_pair(Executor& ex, const Kind& kind, const std::string& return_id, const std::string& product_id) {
  std::vector<Candidate> candidates;
  auto product = ex.run("SELECT unit FROM products WHERE id = $1", {product_id});
  if (!product.empty())
    if (auto unit = product[0].opt_str(0); unit && !trimmed(*unit).empty()) candidates.push_back({*unit, 1.0});
  for (auto row : ex.run("SELECT unit_name, conversion_factor FROM product_units WHERE product_id = $1 AND "
                         "conversion_factor > 0 ORDER BY unit_name",
                         {product_id})) {
    auto name = row.str(0);
    if (std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.name == name; }))
      candidates.push_back({name, row.f64(1)});
  }
  if (candidates.empty()) return;
  std::vector<Line> lines;
  for (auto row : ex.run("SELECT id, quantity, COALESCE(TRIM(lot_serial), ''), NULLIF(TRIM(unit), ''), " +
                             std::string(kind.price) + "::float8 FROM " + std::string(kind.items) + " WHERE " +
                             std::string(kind.link) + " = $1 AND product_id = $2 ORDER BY id",
                         {return_id, product_id}))
    lines.push_back({row.str(0), row.f64(1), row.str(2), row.opt_str(3), row.opt_f64(4).value_or(0)});
  std::multimap<std::string, double> movements;
  for (auto row : ex.run("SELECT COALESCE(TRIM(lot_serial), ''), quantity FROM inventory_movements WHERE ref_type = "
                         "$1 AND ref_id = $2 AND product_id = $3",
                         {kind.ref_type, return_id, product_id}))
    movements.emplace(row.str(0), row.f64(1));
  std::set<std::string> lots;
  for (const auto& line : lines)
    if (!line.unit) lots.insert(line.lot);
  std::vector<double> factors;
  for (const auto& c : candidates) factors.push_back(c.factor);

  for (const auto& lot : lots) {
    std::vector<double> known, moved;
    std::vector<BlankLine> blank;
    std::vector<const Line*> blank_lines;
    bool unknown_unit = false;
    for (const auto& line : lines) {
      if (line.lot != lot) continue;
      if (!line.unit) {
        blank.push_back({line.quantity, line.price});
        blank_lines.push_back(&line);
        continue;
      }
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&](const Candidate& c) { return c.name == *line.unit; });
      if (it == candidates.end()) {
        unknown_unit = true;
        break;
      }
      known.push_back(it->factor * line.quantity);
    }
    if (unknown_unit) continue;
    auto range = movements.equal_range(lot);
    for (auto it = range.first; it != range.second; ++it) moved.push_back(it->second);
    bool over_budget = false;
    auto answer = settle_unit_group(factors, known, blank, moved, &over_budget);
    if (over_budget)
      log::warn(log::kDb, "Backfill đơn vị dòng phiếu trả: bỏ qua nhóm lô '" + lot + "' của phiếu " + return_id +
                              " (quá nhiều cách gán đơn vị)");
    if (!answer) continue;
    for (std::size_t i = 0; i < blank_lines.size(); ++i)
      ex.run("UPDATE " + std::string(kind.items) + " SET unit = $2 WHERE id = $1 AND NULLIF(TRIM(unit), '') IS NULL",
             {blank_lines[i]->id, candidates[(*answer)[i]].name});
  }
}

}  // namespace

std::optional<std::vector<std::size_t>> settle_unit_group(std::span<const double> factors,
                                                          std::span<const double> known_base,
                                                          std::span<const BlankLine> blank,
                                                          std::span<const double> movements, bool* over_budget) {
  if (over_budget) *over_budget = false;
  const std::size_t u = blank.size(), n = factors.size();
  if (u < 1 || u > 6 || movements.empty() || n == 0) return std::nullopt;
  std::uint64_t count = 1;
  for (std::size_t i = 0; i < u; ++i) {
    if (count > kUnitSearchBudget / n + 1) {
      count = kUnitSearchBudget + 1;
      break;
    }
    count *= n;
  }
  if (count > kUnitSearchBudget) {
    if (over_budget) *over_budget = true;
    return std::nullopt;
  }
  double target = 0;
  for (double m : movements) target += m;
  for (double k : known_base) target -= k;
  const double tolerance = std::max(std::fabs(target), 1.0) * 1e-6;
  const bool match_each = movements.size() == known_base.size() + u;
  std::vector<double> sorted_moves(movements.begin(), movements.end());
  std::sort(sorted_moves.begin(), sorted_moves.end());

  using Triple = std::tuple<double, double, std::size_t>;
  std::optional<std::vector<std::size_t>> first;
  std::vector<Triple> first_shape;
  std::vector<std::size_t> digits(u);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t rest = k;
    double sum = 0;
    for (std::size_t i = 0; i < u; ++i) {
      digits[i] = static_cast<std::size_t>(rest % n);
      rest /= n;
      sum += factors[digits[i]] * blank[i].quantity;
    }
    if (!(std::fabs(sum - target) <= tolerance)) continue;
    if (match_each) {
      std::vector<double> bases(known_base.begin(), known_base.end());
      for (std::size_t i = 0; i < u; ++i) bases.push_back(factors[digits[i]] * blank[i].quantity);
      std::sort(bases.begin(), bases.end());
      bool same = true;
      for (std::size_t j = 0; j < bases.size() && same; ++j) same = close_to(bases[j], sorted_moves[j]);
      if (!same) continue;
    }
    std::vector<Triple> shape;
    for (std::size_t i = 0; i < u; ++i) shape.emplace_back(blank[i].quantity, blank[i].price, digits[i]);
    std::sort(shape.begin(), shape.end());
    if (!first) {
      first = digits;
      first_shape = std::move(shape);
    } else if (shape != first_shape) {
      return std::nullopt;  // two different answers: ambiguous
    }
  }
  return first;
}

void backfill_return_line_units(Executor& ex) {
  for (const auto& kind : kReturnKinds) {
    auto pairs = ex.run("SELECT DISTINCT " + std::string(kind.link) + ", product_id FROM " + std::string(kind.items) +
                        " WHERE NULLIF(TRIM(unit), '') IS NULL");
    for (auto row : pairs) settle_pair(ex, kind, row.str(0), row.str(1));
  }
}

}  // namespace korvani::db
