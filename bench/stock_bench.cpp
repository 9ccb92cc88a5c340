// Replaying one stock position of 100,000 movements against a plain ordered read of its rows.
#include <benchmark/benchmark.h>

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "server/db/pool.h"
#include "server/ids.h"
#include "server/stock/ledger.h"
#include "live_bench.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Fills one position, a single product in a single warehouse without a lot, and times three ways
// through it: a plain query, the ledger read, and the full cost recomputation. All three take
// their connections from the pool of the shared server, which must be live before seed runs. They
// report the same item count per iteration, so their rates compare directly as movements per
// second.
std::unique_ptr<test::LiveServer> server;
const std::string kProduct = "bench_p", kWarehouse = "bench_w";
constexpr int kMovements = 100000, kPerDocument = 25;

// Movements of purchase and sale orders whose dates run against their creation order, so the
// effective dates and the sort do real work.
void seed(db::Pool& pool) {
  pool.query("INSERT INTO products (id, code, name, created_at, updated_at) VALUES ($1, $1, 'bench', 0, 0)", {kProduct});
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $1, 'bench', 0, 0)",
             {kWarehouse});
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bench_c', 'bench_c', 'c', 0, 0)");
  pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bench_s', 'bench_s', 's', 0, 0)");
  // 100,000 movements at 25 each make 4,000 documents, split into 2,000 purchases and 2,000 sales.
  const int documents = kMovements / kPerDocument;
  // 7919 shares no factor with 2,000, so the remainders visit each hour from 0 to 1,999 once, out
  // of order: g = 1 falls on hour 1919 and g = 2 on hour 1838. The sales below do the same with
  // 7907, and their extra 60 seconds keep a sale from sharing its time with a purchase.
  pool.query(
      "INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
      "SELECT 'bp' || g, 'MH-' || g, 1700000000 + (g * 7919 % $1) * 3600, 'bench_s', $2, 0, 0 FROM "
      "generate_series(0, $1 - 1) g",
      {documents / 2, kWarehouse});
  pool.query(
      "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
      "SELECT 'bs' || g, 'BH-' || g, 1700000000 + (g * 7907 % $1) * 3600 + 60, 'bench_c', $2, 0, 0 FROM "
      "generate_series(0, $1 - 1) g",
      {documents / 2, kWarehouse});
  // Blocks of 25 rows alternate between a purchase and a sale, so the document numbers must stay
  // in step with the orders above. For g = 60, g / 25 is 2, which is even: an 'in' row of bp1 with
  // quantity 5 and cost 108. The last row, g = 99,999, belongs to bs1999, the last sale order.
  pool.query(
      "INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, unit_cost, "
      "ref_type, ref_id, created_at) SELECT 'm' || lpad(g::text, 7, '0'), $1, $2, NULL, CASE WHEN (g / $3) % 2 = 0 "
      "THEN 'in' ELSE 'out' END, 1 + g % 7, 100 + g % 13, CASE WHEN (g / $3) % 2 = 0 THEN 'purchase' ELSE 'sale' END, "
      "CASE WHEN (g / $3) % 2 = 0 THEN 'bp' ELSE 'bs' END || (g / $3 / 2), 1800000000 - g FROM generate_series(0, $4 "
      "- 1) g",
      {kProduct, kWarehouse, kPerDocument, kMovements});
  pool.query("ANALYZE inventory_movements");
}

// The same rows in a plain order, with the same fields decoded.
void PlainOrderedRead(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto r = pool.query(
        "SELECT created_at, movement_type, quantity, unit_cost FROM inventory_movements WHERE product_id = $1 AND "
        "warehouse_id = $2 AND COALESCE(lot_serial, '') = '' ORDER BY created_at, id",
        {kProduct, kWarehouse});
    double sum = 0;
    // Every selected column goes into the sum, so the baseline pays for decoding the fields and
    // not just for fetching them.
    for (auto row : r) sum += row.i64(0) + (row.view(1) == "in") + row.f64(2) + row.f64(3);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

void LedgerRead(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) benchmark::DoNotOptimize(stock::ledger_rows(pool, kProduct, kWarehouse, std::nullopt));
  state.SetItemsProcessed(state.iterations() * kMovements);
}

void Recompute(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto tx = pool.begin();
    benchmark::DoNotOptimize(stock::recompute_stock_cost(tx, kProduct, kWarehouse, std::nullopt));
    // The rollback is part of the timed loop; it undoes what the recomputation wrote through tx,
    // so iterations don't build on each other.
    tx.rollback();
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

BENCHMARK(PlainOrderedRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(LedgerRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Recompute)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    seed(*server->pool());
  });
}
