// A manual backup of a database holding 1,000,000 sale-order lines, asked of the real program
// over HTTP (dump, secret filter, zip, file), against pg_dump alone writing the same plain
// dump to a file: the limit the backup cannot beat. The program's peak resident memory after
// the backups is reported beside them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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
std::string token;

void seed(db::Pool& pool) {
  bench::seed_sale_lines(pool);
  pool.query("VACUUM ANALYZE sale_order_items");
}

// Strips the line end and other trailing white space, so a port file holding 5433 and a line break
// gives plain 5433, fit for a command line or an environment variable. An empty file gives an
// empty string.
std::string trimmed_file(const std::filesystem::path& p) {
  auto text = test::read_file(p);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

void PgDumpToFile(benchmark::State& state) {
  const auto dir = server->data_dir();
  const auto out = dir / "bench-plain.sql";
  auto argv = backup::pg_dump_arguments(db::pg_tool_path("pg_dump"), trimmed_file(dir / "pg_port"), "postgres",
                                        "korvani", {"-f", out.string()});
  ProcessOptions options;
  // libpq reads PGPASSWORD, so pg_dump connects without asking and the password stays out of its
  // argument list.
  options.extra_env = {{"PGPASSWORD", trimmed_file(dir / "pg_password")}};
  for (auto _ : state) {
    auto r = run_process(argv, options);
    if (r.exit_code != 0) state.SkipWithError(r.output.c_str());
  }
  state.counters["dump_mb"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
  std::filesystem::remove(out);
}

// Reads VmHWM, the high-water mark of resident memory that Linux keeps for a process, in kB.
// substr(6) skips the six characters of the label, and stol passes over the blanks and stops at
// the unit: a line with 204800 kB gives 204800. Returns -1 when the file cannot be read or lacks
// the line.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void ManualBackupOverHttp(benchmark::State& state) {
  test::HttpCall call{"POST", "/api/tools/backup", "", {{"Authorization", "Bearer " + token}}};
  std::string path;
  for (auto _ : state) {
    auto r = server->process().call(call);
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    auto v = json::parse(r.body);
    // The answer names the zip by its path and the benchmark opens that path directly, so the
    // server must share this machine's file system.
    path = v.find("data")->find("path")->as_string();
    // Measuring and deleting the zip is kept out of the timing; the deletion keeps backups from
    // piling up between iterations.
    state.PauseTiming();
    state.counters["zip_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  // Read once after the loop, as the mark covers the process's life so far and not one backup.
  // Dividing by 1024 turns 204800 kB into 200.
  state.counters["server_peak_rss_mb"] = static_cast<double>(peak_rss_kb(server->process().pid())) / 1024;
}

BENCHMARK(PgDumpToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(ManualBackupOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_against_live_server(argc, argv, server, [] {
    token = bench::owner_access_token(*server);
    seed(*server->pool());
  });
}
