// A change of the costing scope over 2,000 stock positions (1,000 products in two warehouses)
// against one set-based pass of plain SQL over the same movements, the floor of any rebuild.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/db/pool.h"
#include "server/stock/scope_switch.h"
#include "live_bench.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Seeds a live server's database once, then times two ways of working out stock costs from the
// same 8,000 movements. Both benchmarks reach the database through the shared server pointer,
// which has to be filled before the seed callback in main dereferences it. Each iteration opens
// its own transaction and rolls it back, so the next one meets the seeded state again.
std::unique_ptr<test::LiveServer> server;
constexpr int kProducts = 1000, kWarehouses = 2, kMovesPerPosition = 4;
constexpr int kPositions = kProducts * kWarehouses;

void seed(db::Pool& pool) {
  pool.query("INSERT INTO products (id, code, name, created_at, updated_at) SELECT 'bp' || g, 'bp' || g, 'bench', 0, 0 "
             "FROM generate_series(1, $1) g",
             {kProducts});
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) SELECT 'bw' || g, 'bw' || g, 'bench', "
             "0, 0 FROM generate_series(1, $1) g",
             {kWarehouses});
  // Each position gets quantities 2, 3, 4 and 5, so the sum the plain pass divides by is 14 and
  // not zero. For p = 1 and w = 1 the unit costs are 121 to 124, which gives an average of 1720 /
  // 14, about 122.86.
  pool.query(
      "INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, "
      "created_at) SELECT 'bm' || p || '_' || w || '_' || k, 'bp' || p, 'bw' || w, 'in', 1 + k, 100 + (p * 7 + w * 13 "
      "+ k) % 50, 'opening', k FROM generate_series(1, $1) p, generate_series(1, $2) w, generate_series(1, $3) k",
      {kProducts, kWarehouses, kMovesPerPosition});
  pool.query("ANALYZE inventory_movements");
}

void PlainSetBasedPass(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto tx = pool.begin();
    auto r = tx.exec(
        "INSERT INTO inventory (id, product_id, warehouse_id, lot_serial, quantity, avg_cost) SELECT product_id || "
        "warehouse_id, product_id, warehouse_id, NULL, SUM(quantity), SUM(quantity * unit_cost) / SUM(quantity) FROM "
        "inventory_movements GROUP BY product_id, warehouse_id ON CONFLICT DO NOTHING");
    benchmark::DoNotOptimize(r.affected_rows());
    // Rows kept from one pass could make ON CONFLICT DO NOTHING skip the inserts of the next,
    // which would then time less work.
    tx.rollback();
  }
  state.SetItemsProcessed(state.iterations() * kPositions);
}

void ScopeSwitch(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto tx = pool.begin();
    benchmark::DoNotOptimize(stock::switch_cost_scope(tx, "company", 1));
    tx.rollback();
  }
  state.SetItemsProcessed(state.iterations() * kPositions);
}

BENCHMARK(PlainSetBasedPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ScopeSwitch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    seed(*server->pool());
  });
}
