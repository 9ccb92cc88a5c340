// Child processes: run to completion with their output, or start one that outlives us.
// Children never inherit our descriptors (the instance lock, client sockets).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korvani {

// The system account the database server runs as when we are root: Debian's postgres account,
// or one of that name that the set-up makes. The server never gets root's file access.
inline constexpr std::string_view kServerAccount = "postgres";
// The descriptor under which a child finds the folder handed to it (`pass_folder`).
inline constexpr int kPassedFolderFd = 3;

// Of a child's output that is collected (not streamed, not discarded), no more than this is
// kept from its beginning and as much again from its end: a child that writes without end costs
// us no more memory than that.
inline constexpr std::size_t kKeptOutputBytes = 64 * 1024;
// How often a child's watcher (ProcessOptions::watch) is asked whether the child may go on.
inline constexpr std::chrono::milliseconds kWatchInterval{100};

struct ProcessOptions {
  // PostgreSQL refuses to run as root, and its server is to reach no file of root's: when we
  // are root, the child runs as kServerAccount, from the root folder, without groups.
  bool drop_root = false;
  // With drop_root, while we are root: this folder, opened by us, is handed to the child as
  // descriptor kPassedFolderFd, so it reaches the folder (as folder_seen_by_child names it)
  // even where a folder above is closed to its account, as root's home is.
  std::string pass_folder{};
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
  // Standard output goes nowhere (standard error is still kept, with separate_error).
  bool discard_output = false;
  // What is kept of each collected output: this many bytes of its beginning and of its end.
  std::size_t kept_bytes = kKeptOutputBytes;
  // Asked every kWatchInterval while the child runs: when it answers false the child is
  // killed (SIGKILL), and the result says it was stopped.
  std::function<bool()> watch{};
  // The child's data segment (its heap and private writable mappings) is bounded to this many
  // bytes before it starts (RLIMIT_DATA), and every process it forks inherits the bound; 0 leaves
  // the inherited one.
  std::uint64_t data_limit = 0;
  // A control group's process list (cgroup.procs), opened by the caller: the child joins that
  // group before it starts, and every process it forks is in it too. -1: none.
  int join_group_fd = -1;
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or 128 + signal
  int signal = 0;       // the signal that ended the child; 0 when it exited by itself
  std::string output;   // standard output (unless streamed), and standard error unless kept apart
  std::string error_output;  // standard error, with separate_error
  // Both outputs above are at most their beginning and their end (ProcessOptions::kept_bytes
  // each), with a line saying how much was left out between them.
  bool stopped = false;  // killed because the watcher said so
};

// Runs the program (argv[0] is a path) and waits for it; the child is killed (SIGKILL) when this
// program ends before it, however it ends. Throws korvani::Error when it cannot start.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts the program in a session of its own, detached from us, and gives its process id.
pid_t spawn_detached(const std::vector<std::string>& argv, const ProcessOptions& options);

// True when a dropped-root child runs as kServerAccount (we are root).
bool drops_root();
// The name under which a dropped-root child started with `pass_folder` = folder reaches it:
// the handed descriptor's when it runs as the server's account, else the folder's own path.
std::string folder_seen_by_child(const std::string& folder);
// True when the path belongs to kServerAccount already, or no account change happens.
bool owned_by_server_account(const std::string& path);
// Gives the folder and everything in it to kServerAccount when a dropped-root child runs as
// it (links themselves, never what they point at); false when a change fails. Throws when we
// are root and the account does not exist.
bool chown_for_dropped_root(const std::string& path);

}  // namespace korvani
