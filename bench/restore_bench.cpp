// A restore of a backup holding 3,400,000 sale-order lines (about 50 MB), asked of the real program over HTTP
// (archive read, checks, the dump loaded by psql into a throw-away database and brought up to date
// there, safety dump, the rows copied over in one transaction, migrations), against psql alone
// loading the same dump in one transaction into an empty database: the floor the restore cannot beat. Each runs onto a
// new installation; a second restore onto the now equal-size database shows the cost of the
// safety dump of a full database. RestoreOntoNewInstallation's counter x_psql is its time over
// psql's on as many cores. Once the backup is made, each run is pinned to the benchmark's
// argument of cores (one, then two): the program, its database servers (the shop's and the
// restore's own) and psql, all started after the pin, inherit it.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/zip_reader.h"
#include "live_bench.h"
#include "sale_lines_seed.h"
#include "server/backup/dump.h"
#include "server/db/data_dir.h"
#include "server/db/pool.h"
#include "server/process.h"
#include "support/server_process.h"

namespace {

using namespace korvani;

std::unique_ptr<test::LiveServer> server;
std::string backup_name;
std::filesystem::path backup_path;
// Milliseconds of the runs onto a new installation by cores (1 and 2), for their ratios at the end.
double psql_ms[3] = {}, restore_ms[3] = {};
cpu_set_t all_cores;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The backup benchmark's 1,000,000 lines and 2,400,000 more, for a backup of about 50 MB.
constexpr int kExtraOrders = 120000;

void seed(db::Pool& pool) {
  bench::seed_sale_lines(pool);
  pool.query(
      "INSERT INTO sale_orders (id, order_no, order_date, customer_id, warehouse_id, subtotal, total, created_at, "
      "updated_at) SELECT 'bx' || g, 'BX-' || g, 1700000000 + g * 60, 'bc', 'bw', 1000000, 1000000, 0, 0 FROM "
      "generate_series(1, $1) g",
      {kExtraOrders});
  pool.query(
      "INSERT INTO sale_order_items (id, sale_order_id, product_id, unit, quantity, unit_price, line_total, "
      "cost_price, lot_serial, sort_order, warehouse_id) SELECT 'bxl' || g, 'bx' || (1 + g / $2), 'bp' || (1 + g % "
      "500), 'cái', 1 + g % 9, 12500 + g % 1000, (1 + g % 9) * (12500 + g % 1000), 9800.5, CASE WHEN g % 3 = 0 THEN "
      "'LO' || (g % 97) END, g % $2, 'bw' FROM generate_series(0, $1 - 1) g",
      {kExtraOrders * bench::kSeedLinesPerOrder, bench::kSeedLinesPerOrder});
}

// This process and every process it starts from now on run on `count` cores, the first it was
// allowed at the start; gives how many it got.
int pin_to_cores(int count) {
  cpu_set_t some;
  CPU_ZERO(&some);
  int got = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && got < count; ++cpu)
    if (CPU_ISSET(cpu, &all_cores)) {
      CPU_SET(cpu, &some);
      ++got;
    }
  return sched_setaffinity(0, sizeof some, &some) == 0 ? got : 0;
}

// The cores of a run: its argument, within what the measured arrays hold.
int run_cores(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  if (pin_to_cores(cores) != cores) state.SkipWithError("could not pin to the cores asked");
  return cores;
}

std::string trimmed_file(const std::filesystem::path& p) {
  auto text = test::read_file(p);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string sign_in(test::LiveServer& target) {
  test::HttpCall call{"POST", "/api/auth/login", R"({"username":"bench.owner","password":"matkhau1"})",
                      {{"Content-Type", "application/json"}}};
  auto r = target.process().call(call);
  return json::parse(r.body).find("access_token")->as_string();
}

bool restore_by_name(test::LiveServer& target, const std::string& tok, std::string& error) {
  test::HttpCall call{"POST", "/api/tools/backups/restore", "{\"name\":\"" + backup_name + "\"}",
                      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + tok}}};
  // A restore of this size takes longer than a request's usual wait.
  auto r = test::http_call(target.port(), call, 1200);
  error = r.body;
  return r.status == 200;
}

std::unique_ptr<test::LiveServer> fresh_target(std::string& tok) {
  auto target = std::make_unique<test::LiveServer>();
  tok = bench::owner_access_token(*target);
  std::filesystem::create_directories(target->data_dir() / "backups");
  std::filesystem::copy_file(backup_path, target->data_dir() / "backups" / backup_name);
  return target;
}

void PsqlAloneLoadsTheDump(benchmark::State& state) {
  const int cores = run_cores(state);
  std::string tok;
  auto target = fresh_target(tok);
  const auto dump = test::read_zip(test::read_file(backup_path)).at(0).data;
  const auto file = target->data_dir() / "bench-load.sql";
  test::write_file(file, "DROP SCHEMA IF EXISTS public CASCADE;\nCREATE SCHEMA public;\n" + dump);
  const auto dir = target->data_dir();
  std::vector<std::string> argv = {db::pg_tool_path("psql").string(), "-X", "-q", "-h", "127.0.0.1", "-p",
                                   trimmed_file(dir / "pg_port"), "-U", "postgres", "-d", "korvani",
                                   "--single-transaction", "-v", "ON_ERROR_STOP=1", "-f", file.string()};
  ProcessOptions options;
  options.extra_env = {{"PGPASSWORD", trimmed_file(dir / "pg_password")}};
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process(argv, options);
    psql_ms[cores] = elapsed_ms(started);
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
  }
  state.counters["dump_mb"] = static_cast<double>(dump.size()) / 1e6;
  state.counters["backup_mb"] = static_cast<double>(std::filesystem::file_size(backup_path)) / 1e6;
}

void RestoreOntoNewInstallation(benchmark::State& state) {
  const int cores = run_cores(state);
  std::string tok, error;
  auto target = fresh_target(tok);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (!restore_by_name(*target, tok, error)) state.SkipWithError(error.c_str());
    restore_ms[cores] = elapsed_ms(started);
  }
  if (psql_ms[cores] > 0) state.counters["x_psql"] = restore_ms[cores] / psql_ms[cores];
  // Where the time went: the restore's own stage lines, each with its time.
  const auto log = target->process().log();
  for (std::size_t at = 0; (at = log.find("Khôi phục: ", at)) != std::string::npos;) {
    const auto start = log.rfind('\n', at) + 1, end = log.find('\n', at);
    std::fprintf(stderr, "%s\n", log.substr(start, end - start).c_str());
    at = end;
  }
}

void RestoreOverEqualSizeDatabase(benchmark::State& state) {
  run_cores(state);
  std::string tok, error;
  auto target = fresh_target(tok);
  if (!restore_by_name(*target, tok, error)) state.SkipWithError(error.c_str());
  tok = sign_in(*target);
  for (auto _ : state)
    if (!restore_by_name(*target, tok, error)) state.SkipWithError(error.c_str());
}

BENCHMARK(PsqlAloneLoadsTheDump)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RestoreOntoNewInstallation)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(RestoreOverEqualSizeDatabase)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (sched_getaffinity(0, sizeof all_cores, &all_cores) != 0) return 1;
  const int status = bench::run_against_live_server(argc, argv, server, [] {
    auto tok = bench::owner_access_token(*server);
    seed(*server->pool());
    test::HttpCall call{"POST", "/api/tools/backup", "", {{"Authorization", "Bearer " + tok}}};
    auto r = server->process().call(call);
    backup_path = json::parse(r.body).find("data")->find("path")->as_string();
    backup_name = backup_path.filename().string();
  });
  for (int cores : {1, 2})
    if (psql_ms[cores] > 0 && restore_ms[cores] > 0)
      std::printf("restore %.0f ms, psql -f %.0f ms on %s: %.2fx\n", restore_ms[cores], psql_ms[cores],
                  cores == 1 ? "one core" : "two cores", restore_ms[cores] / psql_ms[cores]);
  return status;
}
