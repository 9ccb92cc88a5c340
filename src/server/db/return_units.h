// Units of return lines saved before the lines carried one, worked out from the stock ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvani::db {

class Executor;

// Every (return, product) with blank-unit lines: for each lot group, the one assignment of the
// product's units to the blank lines that the recorded base quantities allow is written; a group
// with no answer, several different ones, or more than the search budget stays blank.
// Database failures are thrown; the migration logs and passes over them.
void backfill_return_line_units(Executor& ex);

// Tried assignments per lot group before the group is skipped.
inline constexpr std::uint64_t kUnitSearchBudget = 1'000'000;

// The search of one lot group, without the database. `factors` are the candidates' factors in
// candidate order; `known_base` the base quantities of the lines with a unit; `blank` the
// (quantity, price) of the blank lines in line order. Gives the candidate number of each blank
// line, or nothing when there is no single answer (up to swaps of equal lines) or the search
// would pass the budget.
struct BlankLine {
  double quantity = 0;
  double price = 0;
};
std::optional<std::vector<std::size_t>> settle_unit_group(std::span<const double> factors,
                                                          std::span<const double> known_base,
                                                          std::span<const BlankLine> blank,
                                                          std::span<const double> movements, bool* over_budget = nullptr);

}  // namespace korvani::db
