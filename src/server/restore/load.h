// The load of a backup's SQL into the restore's own server: psql's run under that server's
// bounds and the restore's watch, and what a failure of it says.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvani::restore {

class ScratchServer;

// The memory of each index build of a restore, the copy's and the shop's. Small on purpose: an
// index of millions of lines is built faster from many sorted runs that fit the processor's
// caches, merged, than in one sort of hundreds of MB (measured on one core: 3 indexes of 3.4
// million lines in about 5 s with 8 MB, 10 s with 256 MB, 13 s with 1 GB). It also leaves too
// little for parallel workers, which on a shared core only add their merge.
inline constexpr std::string_view kIndexBuildMemory = "8MB";

// Of an index `x` (pg_index) of the copy, whether it is one the load made over no row (the
// staging writes the file's plain indexes so; see RestrictedDump).
inline constexpr std::string_view kIsStandIn =
    "pg_catalog.pg_get_expr(x.indpred, x.indrelid) OPERATOR(pg_catalog.=) 'false'::pg_catalog.text";

// How a psql run ended.
struct PsqlOutcome {
  // The beginning and the end of its error output when it failed; nothing when it succeeded.
  std::optional<std::string> failure;
  // Ended because `watch` said so.
  bool stopped = false;
};

// One psql run over `files` (names inside the throw-away server's folder) in one transaction,
// into the throw-away database as its role, as the database server's account; its standard
// output is discarded. `watch` is asked while it runs; false ends it. Throws AppError internal
// when psql is missing or cannot start.
PsqlOutcome run_psql(const ScratchServer& target, const std::vector<std::string>& files,
                     const std::function<bool()>& watch = {});

// The refusal that an error of the load or of the checks names: the disk full, the objects the
// catalog check found, or the general one.
std::string psql_refusal(std::string_view error);

// Whether a failure of the load or of the program's steps in the copy is the copy's server
// having stopped under them (its postmaster ended), rather than the file: a full disk is the
// disk's.
bool own_server_stopped(const ScratchServer& scratch, std::string_view error);

// kLoadTimeLimit, or the bound a test set in the test build.
std::chrono::seconds load_time_limit();

}  // namespace korvani::restore
