// Child processes: run to completion with their output, or start one that outlives us.
// Children never inherit our descriptors (the instance lock, client sockets).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace korvani {

struct ProcessOptions {
  // PostgreSQL refuses to run as root: when we are root, run the child as an ordinary
  // user that still owns our files (see process.cpp).
  bool drop_root = false;
  // Append the child's standard output and error to this file instead of capturing them.
  std::string output_file;
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or 128 + signal
  std::string output;   // standard output and error, when captured
};

// Runs the program (argv[0] is a path) and waits for it. Throws korvani::Error when it cannot start.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts the program in a session of its own, detached from us, and gives its process id.
pid_t spawn_detached(const std::vector<std::string>& argv, const ProcessOptions& options);

// How a dropped-root child runs: "userns" (a user namespace that maps an ordinary id to
// root's files), "account" (the postgres account), or "none" when we are not root.
std::string drop_root_method();
// The account whose files a dropped-root child can write, for folders it must own.
bool chown_for_dropped_root(const std::string& path);

}  // namespace korvani
