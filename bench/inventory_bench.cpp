// A five-line write-off over positions of 100,000 movements each, sent over HTTP to the real
// program, against the plain ordered reads of those five positions: the save rebuilds each
// touched position once, so it should stay within about twice the reads.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/db/pool.h"
#include "server/json/json.h"
#include "live_bench.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Builds five stock positions of 100,000 movements each, then times one five-line disposal request
// against reading the same positions in order through the pool. The seed ties every movement to a
// purchase or sale order whose date is unrelated to the order in which the movements were created.
// Both benchmarks report 500,000 movements per iteration, so their item rates can be compared
// directly. The seed runs once, and nothing resets the stock between iterations.
std::unique_ptr<test::LiveServer> server;
std::string token;
const std::string kWarehouse = "bench_w";
constexpr int kProducts = 5, kMovements = 100000, kPerDocument = 25;

std::string product(int i) { return "bench_p" + std::to_string(i); }

// Movements of purchase and sale orders whose dates run against their creation order, so the
// business dates and the sort do real work.
void seed(db::Pool& pool) {
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) VALUES ($1, $1, 'bench', 0, 0)",
             {kWarehouse});
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bench_c', 'bench_c', 'c', 0, 0)");
  pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bench_s', 'bench_s', 's', 0, 0)");
  pool.query("INSERT INTO app_config (key, value, updated_at) VALUES ('allow_negative_stock', 'true', 0) ON CONFLICT "
             "(key) DO UPDATE SET value = 'true'");
  // 100,000 / 25 gives 4,000 documents per product, half purchases and half sales.
  const int documents = kMovements / kPerDocument;
  for (int i = 0; i < kProducts; ++i) {
    const auto p = product(i), tag = std::to_string(i);
    pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) VALUES ($1, $1, 'bench', 'cái', 0, "
               "0)",
               {p});
    // 7919 shares no factor with 2,000, so the product modulo 2,000 visits each hour slot exactly
    // once in scrambled order: g = 1 lands on slot 1919 and g = 2 on 1838.
    pool.query(
        "INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
        "SELECT 'bp' || $3 || '_' || g, 'MH-' || $3 || '-' || g, 1700000000 + (g * 7919 % $1) * 3600, 'bench_s', $2, "
        "0, 0 FROM generate_series(0, $1 - 1) g",
        {documents / 2, kWarehouse, tag});
    // Another multiplier scrambles the sales differently, and the extra 60 seconds keep a sale
    // from ever sharing a purchase's date.
    pool.query(
        "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) SELECT "
        "'bs' || $3 || '_' || g, 'BH-' || $3 || '-' || g, 1700000000 + (g * 7907 % $1) * 3600 + 60, 'bench_c', $2, 0, "
        "0 FROM generate_series(0, $1 - 1) g",
        {documents / 2, kWarehouse, tag});
    // Blocks of 25 movements alternate between purchase and sale: g 0 to 24 belong to purchase 0,
    // 25 to 49 to sale 0, 50 to 74 to purchase 1. The last, g = 99999, lands on sale 1999, the
    // last one seeded, so every reference has its document. The creation time falls as g rises,
    // while the zero-padded ids sort upwards.
    pool.query(
        "INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
        "unit_cost, ref_type, ref_id, created_at) SELECT 'm' || $5 || lpad(g::text, 7, '0'), $1, $2, NULL, CASE WHEN "
        "(g / $3) % 2 = 0 THEN 'in' ELSE 'out' END, 1 + g % 7, 100 + g % 13, CASE WHEN (g / $3) % 2 = 0 THEN "
        "'purchase' ELSE 'sale' END, CASE WHEN (g / $3) % 2 = 0 THEN 'bp' ELSE 'bs' END || $5 || '_' || (g / $3 / 2), "
        "1800000000 - g FROM generate_series(0, $4 - 1) g",
        {p, kWarehouse, kPerDocument, kMovements, tag});
  }
  pool.query("ANALYZE inventory_movements");
}

void PlainOrderedReads(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < kProducts; ++i) {
      auto r = pool.query(
          "SELECT created_at, movement_type, quantity, unit_cost FROM inventory_movements WHERE product_id = $1 AND "
          "warehouse_id = $2 AND COALESCE(lot_serial, '') = '' ORDER BY created_at, id",
          {product(i), kWarehouse});
      // Each column is read and added up so that decoding the rows is part of the measured work;
      // the sum itself means nothing.
      for (auto row : r) sum += row.i64(0) + (row.view(1) == "in") + row.f64(2) + row.f64(3);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kProducts * kMovements);
}

void FiveLineWriteOff(benchmark::State& state) {
  std::string items;
  for (int i = 0; i < kProducts; ++i)
    items += std::string(i ? "," : "") + R"({"product_id":")" + product(i) + R"(","quantity":1})";
  // The call is built once outside the loop, so the timing holds only sending it and waiting for
  // the answer.
  const test::HttpCall call{"POST", "/api/stock-disposals",
                            R"({"warehouse_id":")" + kWarehouse + R"(","items":[)" + items + "]}",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}};
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) {
      // The server's own answer becomes the error text, which shows why a save was refused.
      state.SkipWithError(r.body.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kProducts * kMovements);
}

BENCHMARK(PlainOrderedReads)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(FiveLineWriteOff)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    seed(*server->pool());
    token = bench::owner_access_token(*server);
  });
}
