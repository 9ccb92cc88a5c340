// The stock summary and value reports over 10,000 positions and 1,000,000 movements, sent over
// HTTP to the real program, and the closing of a month of that ledger under the moving and the
// monthly method, against the plain ordered SELECT of every movement run by psql: a report reads
// the ledger once and replays it in memory, so it should stay within about twice that read, and
// a closing (which reads it for the snapshot and, monthly, for the openings) within three times.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
constexpr int kProducts = 1000, kWarehouses = 10, kOrdersPerProduct = 50;  // 100 movements per position
constexpr std::int64_t kYearStart = 1704042000;                            // 2024-01-01 00:00 at UTC+07:00
constexpr std::int64_t kDay = 86400;

// Each product has 50 purchase orders and 50 sale orders dated across 2024, against their
// creation order; every order has one line in each of the ten warehouses.
void seed(db::Pool& pool) {
  pool.query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ('bc', 'bc', 'c', 0, 0)");
  pool.query("INSERT INTO suppliers (id, code, name, created_at, updated_at) VALUES ('bs', 'bs', 's', 0, 0)");
  pool.query("INSERT INTO warehouses (id, code, name, created_at, updated_at) SELECT 'w' || g, 'w' || g, 'Kho ' || g, "
             "0, 0 FROM generate_series(0, $1 - 1) g",
             {kWarehouses});
  pool.query("INSERT INTO products (id, code, name, unit, created_at, updated_at) SELECT 'p' || g, 'SP' || g, 'Hàng ' "
             "|| g, 'cái', 0, 0 FROM generate_series(0, $1 - 1) g",
             {kProducts});
  const std::string orders = "SELECT p, k, $1::BIGINT + ((p * 31 + k * 7919) % 360) * $2::BIGINT AS d FROM "
                             "generate_series(0, $3 - 1) p, generate_series(0, $4 - 1) k";
  const db::Params params = {kYearStart, kDay, kProducts, kOrdersPerProduct};
  pool.query("INSERT INTO purchase_orders (id, order_no, order_date, supplier_id, warehouse_id, created_at, updated_at) "
             "SELECT 'po' || p || '_' || k, 'MH' || p || '_' || k, d, 'bs', 'w0', 0, 0 FROM (" + orders + ") o",
             params);
  pool.query("INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, created_at, updated_at) "
             "SELECT 'so' || p || '_' || k, 'BH' || p || '_' || k, d + 3600, 'bc', 'w0', 0, 0 FROM (" + orders + ") o",
             params);
  pool.query("INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
             "cost_price, warehouse_id, sort_order) SELECT 'si' || p || '_' || k || '_' || w, 'so' || p || '_' || k, "
             "'p' || p, 'cái', 8, 300, 2400, 100, 'w' || w, w FROM (" + orders +
                 ") o, generate_series(0, $5 - 1) w",
             {kYearStart, kDay, kProducts, kOrdersPerProduct, kWarehouses});
  pool.query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
             "unit_cost, ref_type, ref_id, created_at) SELECT 'mi' || p || '_' || k || '_' || w, 'p' || p, 'w' || w, "
             "NULL, 'in', 10, 100 + (p + k) % 50, 'purchase', 'po' || p || '_' || k, 1800000000 - k FROM (" + orders +
                 ") o, generate_series(0, $5 - 1) w UNION ALL SELECT 'mo' || p || '_' || k || '_' || w, 'p' || p, "
                 "'w' || w, NULL, 'out', 8, 100, 'sale', 'so' || p || '_' || k, 1800000000 - k FROM (" + orders +
                 ") o, generate_series(0, $5 - 1) w",
             {kYearStart, kDay, kProducts, kOrdersPerProduct, kWarehouses});
  pool.query("ANALYZE");
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The limit a report is measured against: every movement in the reports' order, read whole by psql.
void PsqlOrderedSelect(benchmark::State& state) {
  const auto dir = server->data_dir();
  const std::string command =
      "PGPASSWORD='" + read_text(dir / "pg_password") + "' PGHOST=127.0.0.1 PGPORT=" + read_text(dir / "pg_port") +
      " PGUSER=postgres PGDATABASE=korvani psql -X -q -A -t -o /dev/null -c \"SELECT product_id, warehouse_id, "
      "COALESCE(lot_serial, ''), movement_type, quantity, unit_cost, ref_type, ref_id, created_at, id FROM "
      "inventory_movements ORDER BY product_id, warehouse_id, COALESCE(lot_serial, ''), created_at, id\"";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
}

void call_ok(benchmark::State& state, const test::HttpCall& call) {
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) {
      state.SkipWithError(r.body.substr(0, 200).c_str());
      break;
    }
  }
}

test::HttpCall request(const char* method, const std::string& path, const std::string& body = "") {
  return {method, path, body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}}};
}

void InventorySummaryReport(benchmark::State& state) {
  call_ok(state, request("GET", "/api/reports/inventory?from_date=" + std::to_string(kYearStart + 180 * kDay)));
}

void InventoryValueReport(benchmark::State& state) {
  call_ok(state, request("GET", "/api/reports/inventory-value?from_date=" + std::to_string(kYearStart + 180 * kDay)));
}

void set_cost_method(const char* method) {
  server->pool()->query("INSERT INTO app_config (key, value, updated_at) VALUES ('cost_method', $1, 0) ON CONFLICT "
                        "(key) DO UPDATE SET value = $1",
                        {method});
}

// Closing June again and again: each closing rebuilds its snapshot (and, monthly, its costs).
void CloseMonthMoving(benchmark::State& state) {
  set_cost_method("moving");
  call_ok(state, request("POST", "/api/period-locks/lock", R"({"year":2024,"month":6})"));
}

void CloseMonthMonthly(benchmark::State& state) {
  set_cost_method("monthly");
  call_ok(state, request("POST", "/api/period-locks/lock", R"({"year":2024,"month":6})"));
  set_cost_method("moving");
}

BENCHMARK(PsqlOrderedSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(InventorySummaryReport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(InventoryValueReport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(CloseMonthMoving)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(CloseMonthMonthly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    seed(*server->pool());
    token = bench::owner_access_token(*server);
  });
}
