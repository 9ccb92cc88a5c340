// The ledger detail and the negative-stock listing over 1,000,000 movements, sent over HTTP to
// the real program, against the same statements prepared and executed by psql: the handlers add
// only reading the rows and writing JSON, so each should stay within about 1.5 times psql.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "live_bench.h"
#include "year_ledger_seed.h"
#include "server/db/pool.h"
#include "server/reports/stock_ledger_reports.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
// The statement prepared and executed once per iteration by psql, its rows thrown away.
void run_psql(benchmark::State& state, const std::string& prepare, const std::string& execute) {
  const std::string script = (server->data_dir() / "bench_statement.sql").string();
  {
    std::ofstream out(script);
    out << prepare << ";\n" << execute << ";\n";
  }
  const std::string command = bench::psql_command(*server) + "-f " + script;
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
}

void call_ok(benchmark::State& state, const std::string& path) {
  const test::HttpCall call{"GET", path, "", {{"Authorization", "Bearer " + token}}};
  for (auto _ : state) {
    // A listing over the whole ledger can take longer than the usual minute on a busy machine.
    auto r = test::http_call(server->port(), call, 600);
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
    // Sales of 12 against purchases of 10: positions fall below zero again and again.
    bench::seed_year_ledger(*server->pool(), 12, false);
    token = bench::owner_access_token(*server);
  });
}
