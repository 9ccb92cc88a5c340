/*
 * Mounts a tmpfs of a fixed size and fills it on demand, so that a test can meet a full disk. A
 * failed mount does not throw: it leaves the reason in error_, and the destructor then does
 * nothing, so mounted() has to be asked before the size limit is relied on.
 */
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/server_process.h"

namespace fs = std::filesystem;

namespace korvani::test {

SmallDisk::SmallDisk(fs::path at, std::size_t bytes) : at_(std::move(at)) {
  fs::create_directories(at_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (!mounted_) return;
  stop_cluster(data(), ClusterStop::discard);
  ::umount2(at_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs room {};
  return ::statvfs(at_.c_str(), &room) == 0 ? static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize : 0;
}

void SmallDisk::fill(std::size_t keep) {
  int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Ever smaller writes close in on the limit. A short write still counts as progress; only one
  // that takes nothing moves on to the next size.
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
    const std::string bytes(chunk, 'x');
    while (::write(fd, bytes.data(), bytes.size()) > 0) {
    }
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (keep > 0) {
    EXPECT_EQ(::ftruncate(fd, size > static_cast<off_t>(keep) ? size - static_cast<off_t>(keep) : 0), 0);
  }
  ::close(fd);
}

void SmallDisk::free_all() { fs::remove(filler()); }

}  // namespace korvani::test
