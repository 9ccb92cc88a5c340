// The stock summary report over 1,000,000 movements on 200 positions (20 products in 10
// warehouses, 2,500 purchases and 2,500 sales per product, each with a movement in every
// warehouse),
// sent over HTTP to the real program: its time against the plain ordered read of the ledger by
// psql, and what one call and eight calls at once add to the server's resident memory (its
// database server not counted). The report streams the ledger, so the memory it takes grows with
// the positions it answers: one call should add under 16 MB, eight at once under 64 MB. The same
// for a month closing under the monthly method in the middle of the ledger (its sales repriced,
// its snapshot written, its stock rebuilt), which streams the ledger too: one call under 16 MB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_bench.h"
#include "server/db/pool.h"
#include "support/raw_socket.h"
#include "support/server_process.h"
#include "year_ledger_seed.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string token;
// Purchases of 10 and sales of 8, dated over three years against their creation order.
constexpr bench::LedgerShape kShape{.products = 20, .warehouses = 10, .orders_per_product = 2500, .days = 1080};
constexpr std::int64_t kStart = bench::kLedgerYearStart, kDay = bench::kLedgerDay;

pid_t server_pid() { return server->process().pid(); }
double status_mb(const char* key) { return static_cast<double>(test::proc_status(server_pid(), key)) / 1024.0; }

// The peak resident size from here on: the kernel's high-water mark is set back to the current
// size (Linux), and a sampler keeps the highest size it sees in case that is not allowed.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/" + std::to_string(server_pid()) + "/clear_refs") << "5";
    before_ = status_mb("VmRSS");
    peak_ = before_;
    sampler_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), status_mb("VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  // Megabytes above the size at the start.
  double added_mb() {
    stop_ = true;
    sampler_.join();
    return std::max(peak_.load(), status_mb("VmHWM")) - before_;
  }

 private:
  double before_;
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

test::HttpCall report_call() {
  return {"GET", "/api/reports/inventory?from_date=" + std::to_string(kStart + 540 * kDay), "",
          {{"Authorization", "Bearer " + token}}};
}

// A report over the whole ledger may take long on a loaded machine: the client waits for it.
constexpr int kReadTimeoutSeconds = 600;
test::HttpResult call_report() { return test::http_call(server->port(), report_call(), kReadTimeoutSeconds); }

bool call_ok(benchmark::State& state, const test::HttpResult& r) {
  if (r.status == 200) return true;
  state.SkipWithError(r.body.substr(0, 200).c_str());
  return false;
}
bool call_ok(benchmark::State& state) { return call_ok(state, call_report()); }

// June of the ledger's second year, closed again each time: every closing rebuilds it.
bool close_month_ok(benchmark::State& state) {
  return call_ok(state, test::http_call(server->port(),
                                        {"POST", "/api/period-locks/lock", R"({"year":2025,"month":6})",
                                         {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}},
                                        kReadTimeoutSeconds));
}

void set_config(const char* key, const char* value) {
  server->pool()->query("INSERT INTO app_config (key, value, updated_at) VALUES ($1, $2, 0) ON CONFLICT "
                        "(key) DO UPDATE SET value = $2",
                        {key, value});
}
void set_scope(const char* scope) { set_config("cost_scope", scope); }

const char* scope_of(const benchmark::State& state) { return state.range(0) ? "company" : "warehouse"; }

// The limit the report is measured against: every movement in the order of a position's replay,
// read whole by psql.
void PsqlOrderedSelect(benchmark::State& state) {
  bench::run_command(state, bench::psql_command(*server) +
                                "-c \"SELECT product_id, warehouse_id, COALESCE(lot_serial, ''), movement_type, "
                                "quantity, unit_cost, ref_type, ref_id, created_at, id FROM inventory_movements ORDER "
                                "BY product_id, warehouse_id, COALESCE(lot_serial, ''), created_at, id\"");
}

// One call at a time; the memory figure is the largest any call added.
void StockReportOneCall(benchmark::State& state) {
  set_scope(scope_of(state));
  if (!call_ok(state)) return;  // the first call fills the caches every later one finds ready
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double added = 0;
  for (auto _ : state) {
    PeakMemory peak;
    const bool ok = call_ok(state);
    added = std::max(added, peak.added_mb());
    if (!ok) break;
  }
  state.counters["rss_added_mb"] = added;
  state.counters["rss_mb"] = status_mb("VmRSS");
  set_scope("warehouse");
}

// Eight calls at once, from eight clients.
void StockReportEightAtOnce(benchmark::State& state) {
  set_scope(scope_of(state));
  if (!call_ok(state)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double added = 0;
  for (auto _ : state) {
    PeakMemory peak;
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
      clients.emplace_back([&] {
        if (call_report().status != 200) ++failed;
      });
    for (auto& t : clients) t.join();
    added = std::max(added, peak.added_mb());
    if (failed) {
      state.SkipWithError("a report call failed");
      break;
    }
  }
  state.counters["rss_added_mb"] = added;
  state.counters["rss_mb"] = status_mb("VmRSS");
  set_scope("warehouse");
}

// One closing at a time under the monthly method; the memory figure is the largest any added.
void CloseMonthMonthlyOneCall(benchmark::State& state) {
  set_scope(scope_of(state));
  set_config("cost_method", "monthly");
  if (close_month_ok(state)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double added = 0;
    for (auto _ : state) {
      PeakMemory peak;
      const bool ok = close_month_ok(state);
      added = std::max(added, peak.added_mb());
      if (!ok) break;
    }
    state.counters["rss_added_mb"] = added;
    state.counters["rss_mb"] = status_mb("VmRSS");
  }
  set_config("cost_method", "moving");
  set_scope("warehouse");
}

BENCHMARK(PsqlOrderedSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(StockReportOneCall)
    ->ArgName("company")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(StockReportEightAtOnce)
    ->ArgName("company")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(CloseMonthMonthlyOneCall)
    ->ArgName("company")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    // With the sale lines, which the monthly closing reprices.
    bench::seed_year_ledger(*server->pool(), 8, true, kShape);
    token = bench::owner_access_token(*server);
  });
}
