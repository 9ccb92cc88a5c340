// 64 logins at once against the real program on a temporary data directory: the time they
// take and the program's peak resident memory above its idle level (PostgreSQL, a process
// of its own, not counted). Password hashing runs at most one per core, so the peak stays
// near cores x one hash's memory whatever the number of logins. The limit to compare with:
// the same logins one after another.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"

namespace {

using namespace korvani::test;

constexpr int kParallelLogins = 64;

struct Program {
  TempDir tmp;
  std::unique_ptr<ServerProcess> server;

  Program() {
    server = std::make_unique<ServerProcess>(ServerProcess::Options{tmp.path() / "data", 0, {}});
    if (!server->wait_ready()) throw std::runtime_error("the program did not start");
    auto r = server->call({"POST",
                           "/api/auth/register",
                           R"({"username":"chu.cua.hang","password":"matkhau1","full_name":"Chủ"})",
                           {{"Content-Type", "application/json"}}});
    if (r.status != 200) throw std::runtime_error("register failed: " + r.body);
  }
};

Program& program() {
  static Program p;
  return p;
}

// kB from /proc/<pid>/status, "VmRSS" (now) or "VmHWM" (the peak).
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the peak over from the present level.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

int login(int i) {
  // Addresses differ so that no lockout takes part.
  return program()
      .server
      ->call({"POST",
              "/api/auth/login",
              R"({"username":"chu.cua.hang","password":"matkhau1"})",
              {{"Content-Type", "application/json"}, {"X-Forwarded-For", "10.64.0." + std::to_string(i % 250)}}})
      .status;
}

void BM_ParallelLogins(benchmark::State& state) {
  const pid_t pid = program().server->pid();
  login(0);  // the first login's one-time work is no part of the figure
  long peak_above_idle = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long idle = status_kb(pid, "VmRSS");
    reset_peak(pid);
    state.ResumeTiming();
    std::vector<std::thread> threads;
    std::vector<int> statuses(kParallelLogins);
    for (int i = 0; i < kParallelLogins; ++i) threads.emplace_back([&, i] { statuses[i] = login(i); });
    for (auto& t : threads) t.join();
    state.PauseTiming();
    for (int s : statuses)
      if (s != 200) state.SkipWithError("a login failed");
    peak_above_idle = std::max(peak_above_idle, status_kb(pid, "VmHWM") - idle);
    state.ResumeTiming();
  }
  state.counters["peak_rss_above_idle_MB"] = static_cast<double>(peak_above_idle) / 1024.0;
  state.counters["logins"] = kParallelLogins;
  state.counters["cores"] = std::thread::hardware_concurrency();
  std::printf("server peak resident memory above idle during %d parallel logins: %.1f MB (target below 64 MB)\n",
              kParallelLogins, static_cast<double>(peak_above_idle) / 1024.0);
}
BENCHMARK(BM_ParallelLogins)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SequentialLogins(benchmark::State& state) {
  login(0);
  for (auto _ : state) {
    for (int i = 0; i < kParallelLogins; ++i)
      if (login(i) != 200) state.SkipWithError("a login failed");
  }
  state.counters["logins"] = kParallelLogins;
}
BENCHMARK(BM_SequentialLogins)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
