// The program's own PostgreSQL server: single-instance lock, cluster checks, clean-up of the
// previous run, start, the application database and its pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <sys/types.h>

namespace korvani::db {

class Pool;

struct DatabaseHandle {
  std::shared_ptr<Pool> pool;
  std::uint16_t port = 0;
};

// What start-up asks of the subsystems above the database, without depending on them.
struct DatabaseHooks {
  // Before the server starts: tidy files a previous run left in the data directory.
  std::function<void(const std::filesystem::path& data_dir)> clean_leftovers;
  // Once migrated: start background work that lives as long as the process.
  std::function<void(std::shared_ptr<Pool> pool, std::filesystem::path install_root, std::string user,
                     std::string password, std::uint16_t port)>
      on_ready;
  // A costing-scope change brought by the settings snapshot: stores it with the stock rebuilt.
  std::function<void(Pool& pool, std::string_view text, std::int64_t now)> switch_cost_scope;
};

// Runs every start-up step of the database in order; throws korvani::Error with its causes.
DatabaseHandle start_database(const DatabaseHooks& hooks = {});

// Ends what the previous run left of this cluster's server. Throws when a live server of the
// cluster cannot be ended (starting a second one on the same files would corrupt them).
void clean_previous_session(const std::filesystem::path& cluster);
// SIGTERM, then SIGKILL after 2 s, to a process confirmed to be a server of `cluster`.
void kill_orphan_postgres(long pid, const std::filesystem::path& cluster);
// True when the process is a PostgreSQL server process working on `cluster`.
bool is_cluster_server(pid_t pid, const std::filesystem::path& cluster);
// A decimal process number, an optional leading '+', in the range a single process can have.
std::optional<long> parse_pid(std::string_view text);

bool dir_has_entries(const std::filesystem::path& folder);

// A TCP port of 127.0.0.1 that is free right now.
std::uint16_t pick_free_port();

}  // namespace korvani::db
