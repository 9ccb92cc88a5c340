// The PostgreSQL server a restore loads a backup's SQL into: a cluster made for that one
// restore in a private folder of the data directory, listening only on a Unix socket inside
// that folder, with settings of its own (little shared memory, nothing made to survive a crash,
// its own connection and lock limits). The file's SQL runs there as a role without rights in
// the database it owns, so nothing it does reaches the shop's server: not a statement, not a
// lock, not a byte of its WAL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvani {
struct ProcessOptions;
}

namespace korvani::restore {

class MemoryGroup;

// Every such cluster's folder in the data directory is named with this prefix and the restore's
// id, so that a start finds what a cut-short restore left.
inline constexpr std::string_view kScratchServerPrefix = "restore-pg-";
// The port number that names the socket file in the cluster's folder (nothing listens on TCP).
inline constexpr std::uint16_t kScratchSocketPort = 5432;
// The empty cluster kept in the data directory for the restores of one run, which copy it.
inline constexpr std::string_view kScratchTemplateName = "restore-template";

class ScratchServer {
 public:
  // Makes the cluster (initdb) in data_dir/restore-pg-<id>, starts its server and makes the
  // role and its database. Throws korvani::Error; whatever was made is gone by then. The server
  // runs under the memory bound (kScratchMemoryBound): each process within its share, and all
  // of them in a memory group of their own unless `memory_group` is false or the machine does
  // not let the program make one.
  ScratchServer(const std::filesystem::path& data_dir, std::string_view id, bool memory_group = true);
  // Stops the server and removes its folder, as stop() does.
  ~ScratchServer();
  ScratchServer(const ScratchServer&) = delete;
  ScratchServer& operator=(const ScratchServer&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The name of both the role and its database.
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  // A connection as the role to its database, with `options` (server settings, "-c a=b ...").
  std::string url(std::string_view options) const;
  // Ends the server at once (nothing in it is kept) and removes the folder; never throws.
  void stop() noexcept;
  // Whether the server started here still runs: false once its postmaster ended (killed, or
  // stopped here), whatever its other processes still do.
  bool running() const;
  // Ends the server's processes at once and keeps the folder for stop(); never throws. Safe from
  // another thread while this one works on the server: its connections fail.
  void halt() noexcept;
  // Puts a process of the restore that works on this server (psql) under the server's memory
  // bound: its share, and the server's memory group when there is one.
  void bound(ProcessOptions& options) const;
  // Whether the server's processes are in a memory group of their own.
  bool in_memory_group() const { return group_ != nullptr; }
  // Runs `sql` as the cluster's superuser in `database`, with the catalog's names alone searched.
  // Throws korvani::Error.
  void run_as_superuser(std::string_view database, std::string_view sql) const;

 private:
  // From a copy of this run's kept empty cluster when `use_template` and there is one.
  void start(bool use_template);
  // Copies the kept cluster into the folder: false when there is none or the copy failed (the
  // folder is then empty again); throws for a full disk.
  bool copy_kept_cluster();
  // initdb into the folder, and the cluster kept for the restores after this one.
  void make_cluster();
  void init_cluster();
  // The socket's folder as this process reaches it: through a descriptor of the folder, so that
  // the socket's path stays short whatever the data directory's.
  std::string socket_folder() const;
  std::filesystem::path folder_;
  int folder_fd_ = -1;
  std::string name_, password_, superuser_password_;
  pid_t pid_ = 0;
  bool stopped_ = false;
  bool made_from_template_ = false;
  std::unique_ptr<MemoryGroup> group_;
};

// Stops the server of every cluster folder a cut-short restore left in the data directory (only
// a process that is that folder's PostgreSQL server) and removes the folder, with a log line each;
// removes the empty cluster an earlier run kept.
void remove_leftover_scratch_servers(const std::filesystem::path& data_dir);

}  // namespace korvani::restore
