// The busy shop's writers against the real program: 8, 40 and 100 clients at once saving,
// editing and deleting sales, purchases, transfers and write-offs over three shared products in
// two warehouses, each client without pause. Prints the answers' p50, p99 and slowest latency
// and the answers per second. The figure to watch is the slowest answer: a request that waits
// behind others' transactions for a pool connection shows as seconds there long before p50
// moves. A second benchmark times a lone reader beside 100 writers. KORVANI_LOAD_SECONDS sets
// each run's length (default 20).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "live_bench.h"
#include "support/write_load.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
test::WriteLoadShop shop;
test::WriteLoadShop hot_shop;  // four products: eight positions

std::chrono::milliseconds run_length() {
  const char* text = std::getenv("KORVANI_LOAD_SECONDS");
  const int seconds = text && std::atoi(text) > 0 ? std::atoi(text) : 20;
  return std::chrono::milliseconds(seconds * 1000L);
}

void BM_WriteLoad(benchmark::State& state) {
  test::WriteLoadOptions options;
  options.clients = static_cast<std::size_t>(state.range(0));
  options.duration = run_length();
  test::LatencySummary s;
  std::size_t failed = 0;
  for (auto _ : state) {
    const auto run = test::run_write_load(server->port(), shop, options);
    s = test::summarize(run);
    for (const auto& c : run.calls) failed += c.status == 0 || c.status >= 500;
  }
  state.counters["p50_ms"] = s.p50_ms;
  state.counters["p99_ms"] = s.p99_ms;
  state.counters["max_ms"] = s.max_ms;
  state.counters["answers_per_s"] = s.per_second;
  state.counters["5xx_or_none"] = static_cast<double>(failed);
  std::printf("%3ld clients: %zu answers, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %.1f answers/s, %zu failed\n",
              static_cast<long>(state.range(0)), s.calls, s.p50_ms, s.p99_ms, s.max_ms, s.per_second, failed);
}
BENCHMARK(BM_WriteLoad)->Arg(8)->Arg(40)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The writers on eight hot positions (four products in two warehouses) while one person at the
// window reads: the health check and a sale's detail in turn, 20 ms apart. Reads take no lock
// and must not wait behind the writers: the figures to watch are the reader's p99.
void BM_LoneReaderBesideWriters(benchmark::State& state) {
  test::WriteLoadOptions options;
  options.clients = static_cast<std::size_t>(state.range(0));
  options.duration = run_length();
  options.lone_reader_pause = std::chrono::milliseconds(20);
  test::LatencySummary writes, health, detail;
  for (auto _ : state) {
    const auto run = test::run_write_load(server->port(), hot_shop, options);
    writes = test::summarize(run);
    health = test::summarize(run.reader_calls, run.seconds, "/api/health");
    detail = test::summarize(run.reader_calls, run.seconds, "/api/sales/");
  }
  state.counters["health_p50_ms"] = health.p50_ms;
  state.counters["health_p99_ms"] = health.p99_ms;
  state.counters["detail_p50_ms"] = detail.p50_ms;
  state.counters["detail_p99_ms"] = detail.p99_ms;
  state.counters["writes_p50_ms"] = writes.p50_ms;
  state.counters["writes_per_s"] = writes.per_second;
  std::printf("%3ld writers: health p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu); sale detail p50 %.1f ms, p99 %.1f ms, "
              "max %.1f ms (%zu); writes p50 %.1f ms, p99 %.1f ms, %.1f/s\n",
              static_cast<long>(state.range(0)), health.p50_ms, health.p99_ms, health.max_ms, health.calls,
              detail.p50_ms, detail.p99_ms, detail.max_ms, detail.calls, writes.p50_ms, writes.p99_ms,
              writes.per_second);
}
BENCHMARK(BM_LoneReaderBesideWriters)->Arg(40)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    const auto token = bench::owner_access_token(*server);
    shop = test::prepare_write_load(*server->pool(), server->port(), token, 3);
    hot_shop = test::prepare_write_load(*server->pool(), server->port(), token, 4);
  });
}
