// The unit search of older return lines: one lot group at the full budget of assignments (the
// worst a start can meet per group), beside a plain loop over as many candidate sums.
#include <benchmark/benchmark.h>

#include <vector>

#include "server/db/return_units.h"

namespace {

// Ten units and six blank lines: 10^6 assignments, the budget, none of which fits.
void BM_UnitSearchAtBudget(benchmark::State& state) {
  std::vector<double> factors;
  for (int i = 1; i <= 10; ++i) factors.push_back(i * 1.5);
  const std::vector<korvani::db::BlankLine> blank(6, {1, 1000});
  const std::vector<double> movements{0.5};
  for (auto _ : state)
    benchmark::DoNotOptimize(korvani::db::settle_unit_group(factors, {}, blank, movements));
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_UnitSearchAtBudget)->Unit(benchmark::kMillisecond);

// The floor: the same sums without the search's bookkeeping.
void BM_PlainSumsAtBudget(benchmark::State& state) {
  std::vector<double> factors;
  for (int i = 1; i <= 10; ++i) factors.push_back(i * 1.5);
  for (auto _ : state) {
    int hits = 0;
    for (std::uint64_t k = 0; k < 1'000'000; ++k) {
      std::uint64_t rest = k;
      double sum = 0;
      for (int i = 0; i < 6; ++i) {
        sum += factors[rest % 10];
        rest /= 10;
      }
      hits += sum == 0.5;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_PlainSumsAtBudget)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
