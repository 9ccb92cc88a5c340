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
#include "year_ledger_seed.h"
#include "server/db/pool.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
constexpr std::int64_t kYearStart = bench::kLedgerYearStart;
constexpr std::int64_t kDay = bench::kLedgerDay;

// The limit a report is measured against: every movement in the reports' order, read whole by psql.
void PsqlOrderedSelect(benchmark::State& state) {
  const std::string command =
      bench::psql_command(*server) + "-c \"SELECT product_id, warehouse_id, "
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
    bench::seed_year_ledger(*server->pool(), 8, true);
    token = bench::owner_access_token(*server);
  });
}
