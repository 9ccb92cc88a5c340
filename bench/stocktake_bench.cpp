// The stocktake on-hand view of a warehouse holding 1,000,000 movements, sent over HTTP to the
// real program, against the plain ordered SELECT of those movements: the view reads them once,
// dates them by their documents and replays them, so it should stay within about 1.5 times.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/db/pool.h"
#include "server/json/json.h"
#include "live_bench.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Loads one warehouse with purchases and sales, then times an in-process query against an
// authenticated HTTP request that covers the same movements. The query uses the server's pool
// directly, while the request goes through the server process with the token that main obtains
// after seeding. Both the server and the token must therefore be in place before the benchmarks
// run.
std::unique_ptr<test::LiveServer> server;
std::string token;
const std::string kWarehouse = "bench_w";
constexpr int kMovements = 1000000, kProducts = 200, kPerDocument = 25;

// Purchases and sales of 200 products over three lots each, whose business dates run against
// their creation order, so the dating and the ordering do real work.
void seed(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $1, 'bench', 0, 0)",
             {kWarehouse});
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bench_c', 'bench_c', 'c', 0, 0)");
  pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bench_s', 'bench_s', 's', 0, 0)");
  pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT 'bench_p' || g, 'SP' || "
             "lpad(g::text, 4, '0'), 'bench', 'cái', 0, 0 FROM generate_series(0, $1 - 1) g",
             {kProducts});
  // Half of the documents are purchases and half are sales: 1,000,000 / 25 / 2 gives 20,000 of
  // each. The movement insert relies on this count for its references, which run from 0 to 19,999.
  const int documents = kMovements / kPerDocument / 2;
  pool.query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
             "SELECT 'bp' || g, 'MH-' || g, 1700000000 + (g * 7919 % $1) * 3600, 'bench_s', $2, 0, 0 FROM "
             "generate_series(0, $1 - 1) g",
             {documents, kWarehouse});
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
             "SELECT 'bs' || g, 'BH-' || g, 1700000000 + (g * 7907 % $1) * 3600 + 60, 'bench_c', $2, 0, 0 FROM "
             "generate_series(0, $1 - 1) g",
             {documents, kWarehouse});
  // The row number alone decides every field. For g = 130, g / 25 is 5, which is odd: a sale of
  // one unit of bench_p130 from lot L1 at cost 100, under bs2. Rows with g divisible by 3 carry a
  // NULL lot, which the plain query turns into an empty string. The creation time falls as g
  // rises, so the highest id is the oldest row.
  pool.query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
             "unit_cost, ref_type, ref_id, created_at) SELECT 'm' || lpad(g::text, 8, '0'), 'bench_p' || (g % $1), $2, "
             "CASE WHEN g % 3 = 0 THEN NULL ELSE 'L' || (g % 3) END, CASE WHEN (g / $3) % 2 = 0 THEN 'in' ELSE 'out' "
             "END, CASE WHEN (g / $3) % 2 = 0 THEN 2 ELSE 1 END, 100 + g % 13, CASE WHEN (g / $3) % 2 = 0 THEN "
             "'purchase' ELSE 'sale' END, CASE WHEN (g / $3) % 2 = 0 THEN 'bp' ELSE 'bs' END || (g / $3 / 2), "
             "1800000000 - g FROM generate_series(0, $4 - 1) g",
             {kProducts, kWarehouse, kPerDocument, kMovements});
  // No table is named, so the planner gets fresh statistics for the orders as well as for the
  // movements.
  pool.query("ANALYZE");
}

void PlainOrderedSelect(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto r = pool.query("SELECT product_id, COALESCE(lot_serial, ''), movement_type, quantity, unit_cost FROM "
                        "inventory_movements WHERE warehouse_id = $1 ORDER BY created_at, id",
                        {kWarehouse});
    double sum = 0;
    for (auto row : r) {
      const auto f = row.views<5>();
      // Text columns add their length and numbers their parsed value, so each of the five fields
      // is used and the optimizer can't drop the loop.
      sum += f[0].size() + f[1].size() + (f[2] == "in") + db::as_f64(f[3]) + db::as_f64(f[4]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

void StocktakeOnHand(benchmark::State& state) {
  const test::HttpCall call{"GET", "/api/stock-adjustments?on_hand_warehouse_id=" + kWarehouse, "",
                            {{"Authorization", "Bearer " + token}}};
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) {
      // The response body becomes the error text, and the break is needed because SkipWithError
      // doesn't leave the loop by itself.
      state.SkipWithError(r.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.body.size());
  }
  // Counts the movements seeded, not the rows in the response, so that the rate is in the same
  // unit as the plain query's.
  state.SetItemsProcessed(state.iterations() * kMovements);
}

BENCHMARK(PlainOrderedSelect)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(StocktakeOnHand)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  server = std::make_unique<test::LiveServer>();
  seed(*server->pool());
  token = bench::owner_access_token(*server);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Destroys the server while main is still running, after the last benchmark has used it, instead
  // of leaving it to the destruction of globals at exit.
  server.reset();
  return 0;
}
