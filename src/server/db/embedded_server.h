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

#include "server/db/migrations.h"

namespace korvani::db {

class Pool;
class ServerSupervisor;

struct DatabaseHandle {
  std::shared_ptr<Pool> pool;
  std::uint16_t port = 0;
  // Brings the server back when it ends while the program runs; kept as long as the pool.
  std::shared_ptr<ServerSupervisor> supervisor;
};

// What it takes to run the cluster's server again: its folder, port and superuser password.
struct ServerSpec {
  std::filesystem::path cluster;
  std::uint16_t port = 0;
  std::string password;
};

// What start-up asks of the subsystems above the database, without depending on them.
struct DatabaseHooks {
  // Before the server starts: stop and remove the server that a restore cut short (a crash, a
  // kill) left in the data directory.
  std::function<void(const std::filesystem::path& data_dir)> remove_restore_leftovers;
  // Before the server starts: tidy files a previous run left in the data directory.
  std::function<void(const std::filesystem::path& data_dir)> clean_leftovers;
  // Once migrated, before any background work: finish what a stopped run left half done on the
  // data that needs the database (a restore's media whose rows committed).
  std::function<void(Pool& pool)> finish_interrupted;
  // Once migrated: start background work that lives as long as the process.
  std::function<void(std::shared_ptr<Pool> pool, std::filesystem::path install_root, std::string user,
                     std::string password, std::uint16_t port)>
      on_ready;
  // The rules of the migration run's data steps that belong to other subsystems.
  MigrationRules migration_rules;
};

// Runs every start-up step of the database in order; throws korvani::Error with its causes.
DatabaseHandle start_database(const DatabaseHooks& hooks = {});

// After something ran as the owner role that may have changed it or its database (a restore):
// the check of every start, made on a fresh connection with the role's derived password (so a
// changed password fails it as a changed setting, membership or extension owner does), and,
// when it fails, the start's superuser maintenance run again, whose connections end with it.
// Connections opened before keep the settings they began with: renew them afterwards. Gives
// true when the role had to be prepared again; throws when that failed.
bool ensure_owner_role_in_place();

// Brings the server up again after its postmaster ended under us, through the start-up's own
// steps: what the ended server left is cleaned up, then the server starts and is waited for
// until it accepts connections. Gives the new postmaster's process id; throws when it cannot.
pid_t restart_server(const ServerSpec& spec);

// Ends what the previous run left of this cluster's server. Throws when a live server of the
// cluster cannot be ended (starting a second one on the same files would corrupt them).
void clean_previous_session(const std::filesystem::path& cluster);
// SIGTERM to a process confirmed to be a server of `cluster`, then SIGKILL when it has not
// ended within 2 s; returns as soon as it is gone.
void kill_orphan_postgres(long pid, const std::filesystem::path& cluster);
// True when the process is a PostgreSQL server process working on `cluster`.
bool is_cluster_server(pid_t pid, const std::filesystem::path& cluster);
// True while the server process we started for `cluster` has neither ended nor become a zombie,
// including the moments of its start when is_cluster_server cannot recognise it yet.
bool started_server_running(pid_t pid, const std::filesystem::path& cluster);
// A decimal process number, an optional leading '+', in the range a single process can have.
std::optional<long> parse_pid(std::string_view text);

bool dir_has_entries(const std::filesystem::path& folder);

// A TCP port of 127.0.0.1 that is free right now.
std::uint16_t pick_free_port();

}  // namespace korvani::db
