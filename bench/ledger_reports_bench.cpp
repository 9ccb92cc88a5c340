// The ledger detail and the negative-stock listing over 1,000,000 movements, sent over HTTP to
// the real program, against the same statements prepared and executed by psql: the handlers add
// only reading the rows and writing JSON, so each should stay within about 1.5 times psql.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "live_bench.h"
#include "server/db/pool.h"
#include "server/reports/stock_ledger_reports.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
constexpr int kProducts = 1000, kWarehouses = 10, kOrdersPerProduct = 50;  // 100 movements per position
constexpr std::int64_t kYearStart = 1704042000;                            // 2024-01-01 00:00 at UTC+07:00
constexpr std::int64_t kDay = 86400;

// Each product has 50 purchases of 10 and 50 sales of 12 dated across 2024, in every warehouse,
// so positions fall below zero again and again.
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
  pool.query("INSERT INTO inventory_movements (id, product_id, warehouse_id, lot_serial, movement_type, quantity, "
             "unit_cost, ref_type, ref_id, created_at) SELECT 'mi' || p || '_' || k || '_' || w, 'p' || p, 'w' || w, "
             "NULL, 'in', 10, 100 + (p + k) % 50, 'purchase', 'po' || p || '_' || k, 1800000000 - k FROM (" + orders +
                 ") o, generate_series(0, $5 - 1) w UNION ALL SELECT 'mo' || p || '_' || k || '_' || w, 'p' || p, "
                 "'w' || w, NULL, 'out', 12, 100, 'sale', 'so' || p || '_' || k, 1800000000 - k FROM (" + orders +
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

// The statement prepared and executed once per iteration by psql, its rows thrown away.
void run_psql(benchmark::State& state, const std::string& prepare, const std::string& execute) {
  const auto dir = server->data_dir();
  const std::string script = (dir / "bench_statement.sql").string();
  {
    std::ofstream out(script);
    out << prepare << ";\n" << execute << ";\n";
  }
  const std::string command = "PGPASSWORD='" + read_text(dir / "pg_password") +
                              "' PGHOST=127.0.0.1 PGPORT=" + read_text(dir / "pg_port") +
                              " PGUSER=postgres PGDATABASE=korvani psql -X -q -A -t -o /dev/null -f " + script;
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
}

void call_ok(benchmark::State& state, const std::string& path) {
  const test::HttpCall call{"GET", path, "", {{"Authorization", "Bearer " + token}}};
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) {
      state.SkipWithError(r.body.substr(0, 200).c_str());
      break;
    }
  }
}

void PsqlNegativeStockStatement(benchmark::State& state) {
  run_psql(state, "PREPARE q(BIGINT, BIGINT, FLOAT8) AS " + reports::negative_stock_entries_sql(500),
           "EXECUTE q(0, 9223372036854775807, -1e-9)");
}
void NegativeStockEntries(benchmark::State& state) { call_ok(state, "/api/reports/negative-stock-entries"); }

void PsqlLedgerDetailStatement(benchmark::State& state) {
  run_psql(state, "PREPARE q(BIGINT, BIGINT) AS " + reports::inventory_detail_sql(false, false, 2000),
           "EXECUTE q(0, 9223372036854775807)");
}
void LedgerDetail2000(benchmark::State& state) { call_ok(state, "/api/reports/inventory-detail?limit=2000"); }

BENCHMARK(PsqlNegativeStockStatement)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(NegativeStockEntries)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(PsqlLedgerDetailStatement)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(LedgerDetail2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return korvani::bench::run_against_live_server(argc, argv, server, [] {
    seed(*server->pool());
    token = bench::owner_access_token(*server);
  });
}
