// The data backfills of a start on a large database with nothing left to fill (1,000,000 sale
// lines, 100,000 vouchers, 20,000 return lines, 10,000 purchase orders, every value in place):
// what each step costs a start once its work is done, beside the floor of one count of the sale
// lines, and the whole migration run for scale.
#include <benchmark/benchmark.h>

#include <memory>

#include "live_bench.h"
#include "server/db/deposit_data.h"
#include "server/db/migrations.h"
#include "server/db/pool.h"
#include "server/db/return_units.h"
#include "server/db/voucher_lines.h"

namespace {

using namespace korvani;

// Shared by the setup callback and the benchmarks, which reach the database through its pool
// rather than over HTTP.
std::unique_ptr<test::LiveServer> server;

constexpr const char* kLargeDatabase = R"SQL(
INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'BC', 'Khách', 1, 1);
INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bs', 'BS', 'NCC', 1, 1);
INSERT INTO products (id, code, name, unit, created_at, updated_at)
SELECT 'bp' || n, 'BP' || n, 'Hàng ' || n, 'cai', 1, 1 FROM generate_series(1, 1000) AS n;
INSERT INTO product_units (id, product_id, unit_name, conversion_factor) SELECT 'bu' || n, 'bp' || n, 'thung', 24 FROM generate_series(1, 1000) AS n;
INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at)
SELECT 'bso' || n, 'BSO' || n, n, 'bc', 'seed_wh_main', n, n FROM generate_series(1, 100000) AS n;
INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total)
SELECT 'bsi' || n, 'bso' || (n % 100000 + 1), 'bp' || (n % 1000 + 1), 'cai', 1, 1000, 1000 FROM generate_series(1, 1000000) AS n;
INSERT INTO deposits (id, deposit_no, deposit_date, direction, entity_id, paid_amount, remaining, status, created_at, price_hold_until)
SELECT 'bd' || n, 'BD' || n, n, 'received', 'bc', 1, 1, 'active', n, n + 86400 FROM generate_series(1, 1000) AS n;
INSERT INTO receipts (id, receipt_no, receipt_date, entity_id, account_id, amount, sale_order_id, created_at)
SELECT 'brc' || n, 'BRC' || n, n, 'bc', 'seed_acc_tm', 1000, 'bso' || n, n FROM generate_series(1, 50000) AS n;
INSERT INTO receipt_allocations (id, receipt_id, sale_order_id, amount) SELECT 'bra' || n, 'brc' || n, 'bso' || n, 1000 FROM generate_series(1, 50000) AS n;
INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, fee_in_cost, created_at, updated_at)
SELECT 'bpo' || n, 'BPO' || n, n, 'bs', 'seed_wh_main', TRUE, n, n FROM generate_series(1, 10000) AS n;
INSERT INTO payments (id, payment_no, payment_date, entity_id, account_id, amount, created_at)
SELECT 'bpc' || n, 'BPC' || n, n, 'bs', 'seed_acc_tm', 1000, n FROM generate_series(1, 50000) AS n;
INSERT INTO payment_allocations (id, payment_id, purchase_order_id, amount) SELECT 'bpa' || n, 'bpc' || n, 'bpo' || (n % 10000 + 1), 1000 FROM generate_series(1, 50000) AS n;
INSERT INTO sale_returns (id, return_no, return_date, customer_id, warehouse_id, created_at, updated_at)
SELECT 'bsr' || n, 'BSR' || n, n, 'bc', 'seed_wh_main', n, n FROM generate_series(1, 10000) AS n;
INSERT INTO sale_return_items (id, sale_return_id, product_id, quantity, unit_price, line_total, unit)
SELECT 'bri' || n, 'bsr' || (n % 10000 + 1), 'bp' || (n % 1000 + 1), 1, 1000, 1000, 'cai' FROM generate_series(1, 20000) AS n;
ANALYZE;
)SQL";

// DoNotOptimize keeps the compiler from dropping the result, which nothing else reads.
void BM_CountSaleLines(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) benchmark::DoNotOptimize(pool.query("SELECT COUNT(*) FROM sale_order_items")[0].i64(0));
}
BENCHMARK(BM_CountSaleLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two steps timed as one figure, in the order BM_AllDataBackfills runs them. The setup has already
// filled the rows, so an iteration needs no reset: it finds the database as the one before it did.
void BM_PriceHoldAndDepositAllocation(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) {
    db::fill_deposit_price_hold(pool);
    db::allocate_legacy_deposit_quantities(pool);
  }
}
BENCHMARK(BM_PriceHoldAndDepositAllocation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 100,000 vouchers are 50,000 receipts and 50,000 payments, each with one allocation for its
// whole amount of 1,000; a purchase order takes five of the payments.
void BM_VoucherLines(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) db::backfill_voucher_lines(pool);
}
BENCHMARK(BM_VoucherLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReturnLineUnits(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) db::backfill_return_line_units(pool);
}
BENCHMARK(BM_ReturnLineUnits)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 10,000 purchase orders are loaded with fee_in_cost already TRUE. The second argument is
// passed empty, here and in BM_AllDataBackfills, so the two figures stay comparable.
void BM_FeeInCost(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) db::backfill_fee_in_cost(pool, {});
}
BENCHMARK(BM_FeeInCost)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every data backfill of a start together, the figure that must stay under one second.
void BM_AllDataBackfills(benchmark::State& state) {
  // Repeats the calls of the step benchmarks above, so its figure can be set against their sum; a
  // backfill added to one place belongs in both.
  auto& pool = *server->pool();
  for (auto _ : state) {
    db::fill_deposit_price_hold(pool);
    db::allocate_legacy_deposit_quantities(pool);
    db::backfill_voucher_lines(pool);
    db::backfill_return_line_units(pool);
    db::backfill_fee_in_cost(pool, {});
  }
}
BENCHMARK(BM_AllDataBackfills)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole run, schema scripts with their code and time fills included.
void BM_WholeMigrationRun(benchmark::State& state) {
  auto& pool = *server->pool();
  for (auto _ : state) db::run_migrations(pool);
}
// Three fixed iterations instead of the library's own search for a count, which bounds how often
// the whole run is repeated.
BENCHMARK(BM_WholeMigrationRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    auto& pool = *server->pool();
    // The script inserts into existing tables, so the schema must already be in place here. The
    // rows go in before run_migrations because that run is what completes them.
    pool.execute_script(kLargeDatabase);
    db::run_migrations(pool);  // fills what the rows above lack, so the measured runs find nothing
  });
}
