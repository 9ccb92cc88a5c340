// The main of a benchmark program that measures against the real program: one server started on
// a temporary data directory, prepared once, then every registered benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "support/server_process.h"

namespace korvani::bench {

inline int run_against_live_server(int argc, char** argv, std::unique_ptr<test::LiveServer>& server,
                                   const std::function<void()>& prepare) {
  benchmark::Initialize(&argc, argv);
  server = std::make_unique<test::LiveServer>();
  prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

}  // namespace korvani::bench
