// A restart of the program on its data directory (ended, started again, until /api/health
// answers) against the floor for the same job: `pg_ctl stop -m fast` and `pg_ctl start -w` of a
// bare cluster on this machine. Prints the ratio of the two means.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/db/data_dir.h"
#include "server/process.h"
#include "support/server_process.h"

namespace {

using namespace korvani;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_checked(const std::vector<std::string>& argv, const std::string& what) {
  auto r = run_process(argv, {.drop_root = true, .output_file = {}});
  if (r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.output);
}

// A cluster of its own with nothing of the program in it, run by pg_ctl.
class BareCluster {
 public:
  BareCluster() {
    const auto cluster = tmp_.path() / "pgdata";
    fs::create_directories(cluster);
    chown_for_dropped_root(tmp_.path().string());
    const auto root = db::pg_install_root();
    const auto initdb = db::find_pg_tool(root, "initdb"), pg_ctl = db::find_pg_tool(root, "pg_ctl");
    if (!initdb || !pg_ctl) throw std::runtime_error("no PostgreSQL programs under " + root.string());
    run_checked({initdb->string(), "-D", cluster.string(), "-U", "postgres", "--auth=trust", "--encoding=UTF8",
                 "--locale=C"},
                "initdb");
    const auto options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(test::free_tcp_port()) +
                         " -c unix_socket_directories=";
    start_ = {pg_ctl->string(), "-D", cluster.string(), "-o", options, "-l", (cluster / "server.log").string(), "-w",
              "start"};
    stop_ = {pg_ctl->string(), "-D", cluster.string(), "-m", "fast", "-w", "stop"};
    run_checked(start_, "pg_ctl start");
  }
  ~BareCluster() {
    try {
      run_checked(stop_, "pg_ctl stop");
    } catch (...) {
    }
  }
  void restart() {
    run_checked(stop_, "pg_ctl stop");
    run_checked(start_, "pg_ctl start");
  }

 private:
  test::TempDir tmp_;
  std::vector<std::string> start_, stop_;
};

// The program on a data directory of its own, restarted as a user would: ended, started again.
class Program {
 public:
  Program() : dir_(tmp_.path() / "data"), port_(test::free_tcp_port()) { start(); }
  ~Program() { server_.reset(); }
  void restart() {
    server_.reset();  // SIGTERM; the database server stays, as at every exit of the program
    start();
  }

 private:
  void start() {
    server_ = std::make_unique<test::ServerProcess>(test::ServerProcess::Options{dir_, port_, {}});
    while (server_->get("/api/health").status != 200) {
      if (!server_->running()) throw std::runtime_error("the program ended:\n" + server_->log());
      std::this_thread::sleep_for(2ms);
    }
  }
  test::TempDir tmp_;
  fs::path dir_;
  int port_;
  std::unique_ptr<test::ServerProcess> server_;
};

double program_total = 0, bare_total = 0;

// Both restarts take turns in every iteration, so a machine busy with other work weighs on
// both alike. The time shown is the program's; the counters hold the bare cluster's and the ratio.
void ProgramRestartAgainstPgCtl(benchmark::State& state) {
  Program program;
  BareCluster bare;
  double program_sum = 0, bare_sum = 0;
  for (auto _ : state) {
    auto begin = Clock::now();
    program.restart();
    auto program_took = seconds_since(begin);
    begin = Clock::now();
    bare.restart();
    auto bare_took = seconds_since(begin);
    state.SetIterationTime(program_took);
    program_sum += program_took;
    bare_sum += bare_took;
  }
  state.counters["bare_ms"] = 1000 * bare_sum / static_cast<double>(state.iterations());
  state.counters["ratio"] = program_sum / bare_sum;
  program_total += program_sum;
  bare_total += bare_sum;
}

BENCHMARK(ProgramRestartAgainstPgCtl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (program_total > 0 && bare_total > 0)
    std::printf("restart ratio (program / pg_ctl stop -m fast + start -w): %.2f (target <= 1.5)\n",
                program_total / bare_total);
  return 0;
}
