// Child processes: run to completion with their output, or start one that outlives us.
// Children never inherit our descriptors (the instance lock, client sockets).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korvani {

struct ProcessOptions {
  // PostgreSQL refuses to run as root: when we are root, run the child as an ordinary
  // user that still owns our files (see process.cpp).
  bool drop_root = false;
  // Append the child's standard output and error to this file instead of capturing them.
  std::string output_file;
  // Capture standard error apart from standard output. Both pipes are drained together, so
  // a child that fills one of them never stalls while we wait on the other.
  bool separate_error = false;
  // Variables added to the inherited environment (replacing one of the same name): the way
  // to hand a child a secret, which on the command line every user of the machine could read.
  std::vector<std::pair<std::string, std::string>> extra_env{};
  // Standard output handed over piece by piece as it arrives instead of being collected, so a
  // large output reaches its consumer while the child still writes. When it throws, the child
  // is killed and reaped and the exception goes on to the caller.
  std::function<void(std::string_view)> on_output{};
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or 128 + signal
  int signal = 0;       // the signal that ended the child; 0 when it exited by itself
  std::string output;   // standard output (unless streamed), and standard error unless kept apart
  std::string error_output;  // standard error, with separate_error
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
