// The whole-ledger cost tools over 1,000,000 movements in 10,000 stock positions (5,000 products
// in two warehouses, 50 purchases and 50 sales each) against one ordered read of the same
// movements, the floor of any pass over the ledger. Every run is rolled back.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "server/handlers/admin_tools/cost_tools.h"
#include "server/json/json.h"
#include "server/stock/inventory_rebuild.h"
#include "server/stock/ledger.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
// Step k of a position refers to document k, purchase or sale, so kDocuments must not be less than
// kMovesPerPosition.
constexpr int kProducts = 5000, kWarehouses = 2, kMovesPerPosition = 100, kDocuments = 100;
constexpr int kMovements = kProducts * kWarehouses * kMovesPerPosition;

// A position buys 10 and then sells 5, so its stock runs 10, 5, 15, 10 and so on up to 250 after
// step 100, and does not go below zero. Purchase costs lie between 100 and 149: for product 1,
// warehouse 1, step 1 the cost is 100 + (7 + 13 + 1) % 50 = 121. created_at is k itself, so a
// position's time order is its step order.
void seed(db::Pool& pool) {
  pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bs', 'bs', 'bench', 0, 0)");
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'bc', 'bench', 0, 0)");
  pool.query("INSERT INTO products (id, code, name, created_at, updated_at) SELECT 'bp' || g, 'bp' || g, 'bench', 0, 0 "
             "FROM generate_series(1, $1) g",
             {kProducts});
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) SELECT 'bw' || g, 'bw' || g, 'bench', "
             "0, 0 FROM generate_series(1, $1) g",
             {kWarehouses});
  pool.query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, "
             "updated_at) SELECT 'bpo' || g, 'bpo' || g, 1700000000 + g * 86400, 'bs', 'bw1', 0, 0 FROM "
             "generate_series(1, $1) g",
             {kDocuments});
  // Document dates rise with the steps as well: purchase 1 is followed by sale 2 a day and an hour
  // later, then by purchase 3.
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
             "SELECT 'bso' || g, 'bso' || g, 1700000000 + g * 86400 + 3600, 'bc', 'bw1', 0, 0 FROM "
             "generate_series(1, $1) g",
             {kDocuments});
  // Position (p, w), step k: odd steps buy 10 under purchase k, even steps sell 5 under sale k
  // (left at cost 0 until the settling run below).
  pool.query(
      "INSERT INTO inventory_movements (id, product_id, warehouse_id, movement_type, quantity, unit_cost, ref_type, "
      "ref_id, created_at) SELECT 'bm' || p || '_' || w || '_' || k, 'bp' || p, 'bw' || w, CASE WHEN k % 2 = 1 THEN "
      "'in' ELSE 'out' END, CASE WHEN k % 2 = 1 THEN 10 ELSE 5 END, CASE WHEN k % 2 = 1 THEN 100 + (p * 7 + w * 13 + "
      "k) % 50 ELSE 0 END, CASE WHEN k % 2 = 1 THEN 'purchase' ELSE 'sale' END, CASE WHEN k % 2 = 1 THEN 'bpo' ELSE "
      "'bso' END || k, k FROM generate_series(1, $1) p, generate_series(1, $2) w, generate_series(1, $3) k",
      {kProducts, kWarehouses, kMovesPerPosition});
  pool.query("ANALYZE");
  // The settled ledger: outflows costed as the replay costs them, balances rebuilt.
  auto tx = pool.begin();
  // This run is committed, unlike those of the benchmarks, so they start from costed outflows and
  // settled balances.
  handlers::run_cost_replay(tx, true);
  tx.commit();
}

// Sorting by product, warehouse and time puts the movements of a position together in step order;
// id would settle the order if two of them shared a time.
void OrderedLedgerRead(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto r = pool.query(
        "SELECT id, product_id, warehouse_id, COALESCE(lot_serial, ''), movement_type, quantity, unit_cost, "
        "COALESCE(ref_type, ''), COALESCE(ref_id, ''), created_at FROM inventory_movements ORDER BY product_id, "
        "warehouse_id, created_at, id");
    benchmark::DoNotOptimize(r.size());
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

// Calls the tool in this process, so no HTTP is in the figure. The flag is the one difference
// between the two registered variants; beginning and rolling back the transaction are timed in
// both.
void CostReplay(benchmark::State& state, bool apply) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto tx = pool.begin();
    auto result = handlers::run_cost_replay(tx, apply);
    benchmark::DoNotOptimize(result.size());
    // Undoes what the run wrote, so the next iteration finds the ledger and balances as the setup
    // left them.
    tx.rollback();
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

void InventoryRebuild(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    auto tx = pool.begin();
    // Comes before the rebuild reads the movements, and its cost is part of the figure.
    stock::lock_whole_ledger(tx);
    auto report = stock::recompute_inventory_from_movements(tx);
    benchmark::DoNotOptimize(report.keys_scanned);
    tx.rollback();
  }
  state.SetItemsProcessed(state.iterations() * kMovements);
}

BENCHMARK(OrderedLedgerRead)->Unit(benchmark::kMillisecond)->MinTime(3.0);
// The captured names tell the variants apart in the output, as CostReplay/apply and
// CostReplay/preview.
BENCHMARK_CAPTURE(CostReplay, apply, true)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(CostReplay, preview, false)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(InventoryRebuild)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] { seed(*server->pool()); });
}
