/*
 * Limits the memory a set of processes may take together, through the Linux cgroup file system.
 * make() works out from /proc where the program's own memory group is mounted, creates a child
 * group under it, writes the limit there and keeps the child's process list open for processes to
 * join. remove(), which the destructor also calls, deletes the child once its processes have
 * ended. Where no group can be made the caller gets null and one log line tells why. Groups left
 * by an earlier run are found by name prefix and removed separately.
 */
#include "server/restore/own_server_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "server/files.h"
#include "server/logging.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvani::restore {
namespace {

constexpr std::string_view kMemoryLog = "korvani_desktop::server::handlers::admin_tools";
// How long a group's removal waits for processes of it that are still ending.
constexpr auto kRemoveWithin = 5s;

// The folder of this program's own memory group and whether it is a cgroup v2 one; nothing when
// the machine shows none.
struct OwnGroup {
  fs::path folder;
  bool v2 = false;
};

// Keeps empty fields, which the parsing below relies on: "0::/a" split at ':' gives "0", "" and
// "/a". An empty text gives one empty field, so the result is never empty.
std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const auto next = text.find(by, at);
    out.emplace_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

std::optional<OwnGroup> own_group() {
  // Our place in each hierarchy: "id:controllers:path"; v2's is "0::path".
  std::optional<std::string> v1_path, v2_path;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      const auto fields = split(line, ':');
      if (fields.size() < 3) continue;
      // Cut from the line rather than taken from fields[2], since the path may itself hold a
      // colon. For "4:memory:/x" the cut is at 1 + 6 + 2 = 9, which leaves "/x".
      std::string path = line.substr(fields[0].size() + fields[1].size() + 2);
      if (fields[0] == "0" && fields[1].empty()) v2_path = path;
      for (const auto& c : split(fields[1], ','))
        if (c == "memory") v1_path = path;
    }
  }
  // Where each hierarchy is mounted, and which part of it: "... root mountpoint ... - type source options".
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // The number of optional fields before the dash varies, so the fields after it can only be
    // counted from the dash.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto head = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string& root = head[3];
    const std::string& mount = head[4];
    std::optional<std::string> path;
    bool v2 = false;
    if (tail[0] == "cgroup" && v1_path) {
      bool memory = false;
      for (const auto& o : split(tail[2], ','))
        if (o == "memory") memory = true;
      if (memory) path = v1_path;
    } else if (tail[0] == "cgroup2" && v2_path && !v1_path) {
      // Used only when no v1 hierarchy holds the memory controller: on a machine with both, the v1
      // group is the one whose memory limit works.
      path = v2_path;
      v2 = true;
    }
    if (!path) continue;
    // Our path as seen below the mounted part of the hierarchy.
    std::string rest = *path;
    // With root "/a/b" and our path "/a/b/c", the rest is "/c", to be looked up below the mount
    // point. A mount that shows another part of the hierarchy is passed over.
    if (root != "/") {
      if (!rest.starts_with(root)) continue;
      rest = rest.substr(root.size());
    }
    // relative_path() drops the leading slash; joined as an absolute path, the rest would replace
    // the mount point.
    return OwnGroup{fs::path(mount) / fs::path(rest).relative_path(), v2};
  }
  return std::nullopt;
}

// Opens without O_CREAT, so a setting the kernel does not offer is a plain false. The descriptor
// is closed even when the write failed, and a failed close counts as failure too.
bool write_setting(const fs::path& file, const std::string& value) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_fd(fd, value);
  return ::close(fd) == 0 && ok;
}

void log_once_without_group(const std::string& why) {
  static std::atomic<bool> logged{false};
  // exchange() lets a single caller through even when several threads fail together; later reasons
  // are dropped.
  if (logged.exchange(true)) return;
  log::info(kMemoryLog, "Khôi phục: không tạo được nhóm giới hạn bộ nhớ (cgroup) cho CSDL tạm (" + why +
                            "), chỉ dùng giới hạn bộ nhớ của từng tiến trình");
}

}  // namespace

std::unique_ptr<MemoryGroup> MemoryGroup::make(std::string_view name, std::uint64_t bytes) {
  const auto own = own_group();
  if (!own) {
    log_once_without_group("máy không có nhóm bộ nhớ");
    return nullptr;
  }
  const fs::path folder = own->folder / std::string(name);
  // A folder that already exists is a failure as well, so a group made by someone else is never
  // taken over.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    log_once_without_group(folder.string() + ": " + std::strerror(errno));
    return nullptr;
  }
  const std::string limit = std::to_string(bytes);
  const bool limited = own->v2 ? write_setting(folder / "memory.max", limit)
                               : write_setting(folder / "memory.limit_in_bytes", limit);
  // Opened only once the limit is in place, so no process can join an unbounded group.
  // Close-on-exec keeps the descriptor out of the programs started later.
  const int procs = limited ? ::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (procs < 0) {
    ::rmdir(folder.c_str());
    log_once_without_group(folder.string() + ": không đặt được giới hạn");
    return nullptr;
  }
  // Nor may it move its pages to swap instead (where the machine has that setting).
  if (own->v2) write_setting(folder / "memory.swap.max", "0");
  else write_setting(folder / "memory.memsw.limit_in_bytes", limit);
  // The constructor is private, so std::make_unique could not call it. From here the object owns
  // both the folder and the descriptor.
  return std::unique_ptr<MemoryGroup>(new MemoryGroup(folder, procs));
}

MemoryGroup::~MemoryGroup() { remove(); }

void MemoryGroup::remove() noexcept {
  if (removed_) return;
  // Set before the work, so that the destructor does not wait a second time after an explicit
  // call, even one that failed.
  removed_ = true;
  if (procs_fd_ >= 0) ::close(procs_fd_);
  procs_fd_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + kRemoveWithin;
  // The kernel refuses with EBUSY while a process is still in the group, so that error alone is
  // retried, every 10 ms until the deadline. A group already gone counts as removed.
  while (::rmdir(folder_.c_str()) != 0) {
    if (errno == ENOENT) return;
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) {
      log::warn(kMemoryLog, "Khôi phục: không xoá được nhóm bộ nhớ " + folder_.string() + ": " + std::strerror(errno));
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Tries each group once, without waiting; one that still holds processes stays and is logged. An
// empty group of a restore in progress would match the prefix too, so this has to run before such
// a group is made.
void remove_leftover_memory_groups(std::string_view prefix) {
  const auto own = own_group();
  if (!own) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(own->folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code kind;
    if (!name.starts_with(prefix) || !it->is_directory(kind)) continue;
    if (::rmdir(it->path().c_str()) == 0)
      log::warn(kMemoryLog, "Khôi phục: đã xoá nhóm bộ nhớ của lần khôi phục bị ngắt: " + name);
    else
      log::warn(kMemoryLog, "Khôi phục: không xoá được nhóm bộ nhớ " + it->path().string() + ": " + std::strerror(errno));
  }
}

}  // namespace korvani::restore
