// The memory a restore's own database server and its load may take together. A file's SQL may
// ask its session for as much sort and hash memory as it likes (work_mem is the session's own to
// set), so the bound is the processes' own: each of them starts with a data segment bounded by
// its share, which every backend inherits from the server it forks from, and where the machine
// lets the program make one, all of them also run in a memory control group of their own whose
// limit is the whole bound. What runs out is then always one of these processes, never the
// shop's server or the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace korvani::restore {

// All the memory of one restore's server and its load: shared buffers, every backend, psql.
inline constexpr std::uint64_t kScratchMemoryBound = std::uint64_t{1} << 30;

// A memory control group made for one restore's server, under the group this program runs in:
// cgroup v2 (memory.max) or v1 (memory.limit_in_bytes). Removed when it goes; its processes
// must have ended by then.
class MemoryGroup {
 public:
  // The group named `name` with `bytes` as its limit; nothing where the machine does not let
  // the program make one (no memory controller, no write right), which is only logged once.
  static std::unique_ptr<MemoryGroup> make(std::string_view name, std::uint64_t bytes);
  ~MemoryGroup();
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  // The group's process list, open for a child to join (ProcessOptions::join_group_fd).
  int procs_fd() const { return procs_fd_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Removes the group (waiting a little for processes that are still ending); never throws.
  void remove() noexcept;

 private:
  MemoryGroup(std::filesystem::path folder, int procs_fd) : folder_(std::move(folder)), procs_fd_(procs_fd) {}
  std::filesystem::path folder_;
  int procs_fd_ = -1;
  bool removed_ = false;
};

// Every group named with `prefix` that an earlier run left under this program's own group is
// removed (its processes were ended by then).
void remove_leftover_memory_groups(std::string_view prefix);

}  // namespace korvani::restore
