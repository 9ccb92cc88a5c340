// The main of a benchmark program that measures against the real program: one server started on
// a temporary data directory, prepared once, then every registered benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "server/json/json.h"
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

// Registers the first account (the owner) and signs it in; gives its access token.
inline std::string owner_access_token(test::LiveServer& server) {
  test::HttpCall call{"POST", "/api/auth/register",
                      R"({"username":"bench.owner","password":"matkhau1","full_name":"Bench"})",
                      {{"Content-Type", "application/json"}}};
  server.process().call(call);
  call.path = "/api/auth/login";
  call.body = R"({"username":"bench.owner","password":"matkhau1"})";
  auto v = json::parse(server.process().call(call).body);
  return v.find("access_token")->as_string();
}

// The shell command that runs one statement through psql against the server's database, the
// rows thrown away: the yardstick that reports are measured against.
inline std::string psql_command(test::LiveServer& server, const std::string& sql) {
  auto first_line = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
  };
  const auto dir = server.data_dir();
  return "PGPASSWORD='" + first_line(dir / "pg_password") + "' PGHOST=127.0.0.1 PGPORT=" + first_line(dir / "pg_port") +
         " PGUSER=postgres PGDATABASE=korvani psql -X -q -A -t -o /dev/null -c \"" + sql + "\"";
}

// Runs a shell command once per iteration; a failing run ends the benchmark with an error.
inline void run_command(benchmark::State& state, const std::string& command) {
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("command failed");
      break;
    }
}

// Runs one statement through psql per iteration.
inline void psql_loop(benchmark::State& state, test::LiveServer& server, const std::string& sql) {
  run_command(state, psql_command(server, sql));
}

// GET of `path` once per iteration as the token's caller; anything but 200 ends the benchmark.
// The size of the last body is kept as a counter.
inline void get_each_iteration(benchmark::State& state, test::LiveServer& server, const std::string& token,
                               const std::string& path) {
  const test::HttpCall call{"GET", path, "", {{"Authorization", "Bearer " + token}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = server.process().call(call);
    if (r.status != 200) {
      state.SkipWithError(r.body.substr(0, 200).c_str());
      break;
    }
    bytes = r.body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

}  // namespace korvani::bench
