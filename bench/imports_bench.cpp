// A product import of 10,000 rows with two conversion units each, sent over HTTP to the real
// program, against the same INSERT statements (product, two product units) run straight on the
// pool as one plain transaction. The import should stay within twice the plain run's time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "server/db/pool.h"
#include "server/ids.h"
#include "live_bench.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

// Times loading the same 10,000 products in two ways: as one JSON request to the server's import
// endpoint, and as single INSERT statements in one transaction on the pool. Each iteration of
// either begins with empty product tables, cleared off the clock. The request body and the token
// are built once in main, before the benchmarks run.
std::unique_ptr<test::LiveServer> server;
std::string token;
std::string body;
constexpr int kRows = 10000;

void empty_tables(benchmark::State& state) {
  // CASCADE also empties tables that reference these two. The TRUNCATE must run before the plain
  // loop opens its transaction, since it needs an exclusive lock on the tables.
  state.PauseTiming();
  server->pool()->query("TRUNCATE products, product_units CASCADE");
  state.ResumeTiming();
}

void BM_ImportProducts(benchmark::State& state) {
  for (auto _ : state) {
    empty_tables(state);
    auto r = server->process().call(
        {"POST", "/api/products/import", body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}});
    if (r.status != 200) state.SkipWithError(("import answered " + std::to_string(r.status)).c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PlainInserts(benchmark::State& state) {
  for (auto _ : state) {
    empty_tables(state);
    auto tx = server->pool()->begin();
    const std::int64_t now = 1893456000;
    for (int i = 0; i < kRows; ++i) {
      const std::string id = new_ulid();
      tx.exec("INSERT INTO products (id, code, name, unit, default_price, color, product_group_id, cost_method, "
              "track_lot_serial, has_expiry, min_stock, note, is_active, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, 'average', $8, $9, $10, $11, TRUE, $12, $12)",
              {id, "HH" + std::to_string(100000 + i), "Hàng " + std::to_string(i), "Cái", 5000.0, nullptr, nullptr,
               false, false, 0.0, nullptr, now});
      // Two unit rows per product bring one iteration to 30,000 INSERT statements.
      for (auto [name, factor] : {std::pair{"Thùng", 24.0}, std::pair{"Lốc", 6.0}})
        tx.exec("INSERT INTO product_units (id, product_id, unit_name, conversion_factor, unit_price, is_base) "
                "VALUES ($1, $2, $3, $4, $5, FALSE)",
                {new_ulid(), id, name, factor, 0.0});
    }
    tx.commit();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Three fixed iterations keep the run short, and wall time is used because much of the work
// happens in other processes.
BENCHMARK(BM_ImportProducts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    token = bench::owner_access_token(*server);
    body = "{\"rows\":[";
    // The names differ by row number, and the two units match those the plain loop inserts, 24 and
    // 6.
    for (int i = 0; i < kRows; ++i)
      body += std::string(i ? "," : "") + R"({"name":"Hàng )" + std::to_string(i) +
              R"(","unit":"Cái","default_price":"5.000","units":"Thùng=24; Lốc=6"})";
    body += "]}";
  });
}
