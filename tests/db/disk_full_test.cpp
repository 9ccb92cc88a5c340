// The real program on a data folder of its own small disk (a tmpfs), filled to the last byte:
// saves, a manual backup and a restore answer that the disk is full, a start says so in its
// log line, and everything works again once room is freed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backup/zip_reader.h"
#include "support/pattern.h"
#include "support/server_process.h"

namespace fs = std::filesystem;

namespace korvani {
namespace {

using test::HttpResult;
using test::ServerProcess;
using test::TempDir;

const std::string kDiskFullStart = "Ổ đĩa đầy";

// A tmpfs of `bytes` mounted at `at` (as root only), with one filler file that takes its room.
// The database server left on it is stopped before it is unmounted.
class SmallDisk {
 public:
  SmallDisk(fs::path at, std::size_t bytes) : at_(std::move(at)) {
    fs::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (!mounted_) return;
    test::stop_cluster(data(), test::ClusterStop::discard);
    ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  fs::path data() const { return at_ / "data"; }

  std::uint64_t free_bytes() const {
    struct statvfs room {};
    return ::statvfs(at_.c_str(), &room) == 0 ? static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize : 0;
  }

  // Writes the filler until no byte more fits, then gives `keep` bytes of it back.
  void fill(std::size_t keep = 0) {
    const auto path = at_ / "filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
      const std::string bytes(chunk, 'x');
      while (::write(fd, bytes.data(), bytes.size()) > 0) {
      }
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (keep > 0) EXPECT_EQ(::ftruncate(fd, size > static_cast<off_t>(keep) ? size - static_cast<off_t>(keep) : 0), 0);
    ::close(fd);
  }
  void free_all() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

HttpResult call(const ServerProcess& server, const std::string& method, const std::string& path,
                const std::string& token, const std::string& body = "") {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  return server.call({method, path, body, headers});
}

std::string error_text(const HttpResult& r) {
  auto found = test::Pattern(R"re("error":"([^"]*)")re").find_all(r.body);
  return found.empty() ? "" : found[0][1];
}

// The owner of a fresh installation, signed in.
std::string register_owner(const ServerProcess& server) {
  auto r = call(server, "POST", "/api/auth/register", "",
                R"({"username":"chu.dia.day","password":"matkhau-dia-day","full_name":"Chủ đĩa đầy"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto found = test::Pattern(R"re("access_token":"([^"]+)")re").find_all(r.body);
  return found.empty() ? "" : found[0][1];
}

#define SKIP_WITHOUT_MOUNT(disk) \
  if (!(disk).mounted())         \
  GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << (disk).error() << "): the full disk is not tried"

TEST(DiskFull, SavesABackupAndARestoreSayTheDiskIsFullUntilRoomIsFreed) {
  TempDir tmp;
  SmallDisk disk(tmp.path() / "disk", 128u << 20);
  SKIP_WITHOUT_MOUNT(disk);
  test::copy_made_cluster(disk.data());
  ServerProcess server({disk.data(), 0, {}});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const auto token = register_owner(server);
  ASSERT_FALSE(token.empty());
  {
    // A fresh WAL segment: the few records written below never need a new one, whose creation
    // on a full disk would stop the database server instead of refusing one statement.
    test::Sql sql(disk.data());
    sql.exec("SELECT pg_switch_wal()");
    sql.exec("CHECKPOINT");
  }
  auto made = call(server, "POST", "/api/tools/backup", token);
  ASSERT_EQ(made.status, 200) << made.body;
  const auto made_path = test::Pattern(R"re("path":"([^"]+)")re").find_all(made.body);
  ASSERT_EQ(made_path.size(), 1u) << made.body;
  const std::string archive = fs::path(made_path[0][1]).filename().string();

  disk.fill();
  ASSERT_LT(disk.free_bytes(), 4096u);
  struct Save {
    std::string path, body;
  };
  const Save saves[] = {{"/api/customers", R"({"name":"Khách đĩa đầy"})"},
                        {"/api/suppliers", R"({"name":"NCC đĩa đầy"})"},
                        {"/api/tools/backup", ""}};
  for (const auto& s : saves) {
    SCOPED_TRACE(s.path);
    auto r = call(server, "POST", s.path, token, s.body);
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(error_text(r).rfind(kDiskFullStart, 0), 0u) << r.body;
  }

  // A restore with room for its staged files but not for the database it loads: less room
  // each time, until the load no longer fits (a restore that fits replaces the data with the
  // same archive's).
  HttpResult restored;
  std::string tried;
  for (std::size_t keep = 8u << 20; keep >= 16u << 10 && restored.status != 507; keep /= 2) {
    disk.free_all();
    disk.fill(keep);
    restored = call(server, "POST", "/api/tools/backups/restore", token, R"({"name":")" + archive + R"("})");
    tried += std::to_string(keep) + " bytes free: " + std::to_string(restored.status) + " " + restored.body + "\n";
    ASSERT_TRUE(restored.status == 200 || restored.status == 507) << tried;
  }
  EXPECT_EQ(restored.status, 507) << tried;
  EXPECT_EQ(error_text(restored).rfind(kDiskFullStart, 0), 0u) << tried;
  // It was the room the load needs that was missing, not the staging before it.
  EXPECT_EQ(server.count_in_log("ổ đĩa không đủ chỗ để nạp bản sao lưu"), 1) << tried;

  disk.free_all();
  auto saved = call(server, "POST", "/api/customers", token, R"({"name":"Khách có chỗ"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(call(server, "POST", "/api/tools/backup", token).status, 200);
}

// A file whose load writes more than the disk holds: the load is ended while the shop's own
// server still has room, and nothing of it is left.
TEST(DiskFull, ALoadThatFillsTheDiskIsEndedWithTheDiskTextAndLeavesNothing) {
  TempDir tmp;
  SmallDisk disk(tmp.path() / "disk", 448u << 20);
  SKIP_WITHOUT_MOUNT(disk);
  test::copy_made_cluster(disk.data());
  ServerProcess server({disk.data(), 0, {}});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const auto token = register_owner(server);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(call(server, "POST", "/api/customers", token, R"({"name":"Khách trước khi nạp"})").status, 200);
  auto made = call(server, "POST", "/api/tools/backup", token);
  ASSERT_EQ(made.status, 200) << made.body;
  const auto made_path = test::Pattern(R"re("path":"([^"]+)")re").find_all(made.body);
  ASSERT_EQ(made_path.size(), 1u) << made.body;
  auto dump = test::read_zip(test::read_file(made_path[0][1])).at(0).data;
  // Far more rows than the disk holds, into a table of the file's own.
  dump.insert(dump.rfind("--\n-- PostgreSQL database dump complete"),
              "CREATE TABLE public.filler AS SELECT repeat(md5(g::text), 32) AS x FROM generate_series(1, 4000000) g;\n");
  const auto backups = disk.data() / "backups";
  test::write_file(backups / "day_du.sql", dump);
  const auto pid_file = disk.data() / "pgdata" / "postmaster.pid";
  const auto postmaster = test::read_file(pid_file).substr(0, test::read_file(pid_file).find('\n'));
  test::Sql sql(disk.data());
  const auto customers = sql.scalar("SELECT COUNT(*) FROM customers");

  auto r = call(server, "POST", "/api/tools/backups/restore", token, R"({"name":"day_du.sql"})");
  EXPECT_EQ(r.status, 507) << r.body << server.log();
  EXPECT_EQ(error_text(r).rfind(kDiskFullStart, 0), 0u) << r.body;
  EXPECT_EQ(server.count_in_log("ổ đĩa gần đầy trong lúc nạp bản sao lưu"), 1) << server.log();
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM customers"), customers);
  const auto now = test::read_file(pid_file);
  EXPECT_EQ(now.substr(0, now.find('\n')), postmaster) << "the shop's database server never restarted";
  for (const auto& e : fs::directory_iterator(disk.data()))
    EXPECT_FALSE(e.path().filename().string().starts_with("restore-pg-")) << e.path();
  EXPECT_TRUE(test::names_below(backups / "restore-tmp").empty());
  for (const auto& n : test::names_below(backups)) EXPECT_FALSE(n.starts_with("auto_before_restore_")) << n;
  EXPECT_EQ(call(server, "POST", "/api/customers", token, R"({"name":"Khách sau khi nạp"})").status, 200);
}

TEST(DiskFull, AStartWithoutRoomSaysTheDiskIsFull) {
  TempDir tmp;
  SmallDisk disk(tmp.path() / "disk", 96u << 20);
  SKIP_WITHOUT_MOUNT(disk);
  test::copy_made_cluster(disk.data());
  disk.fill();
  ServerProcess server({disk.data(), 0, {}});
  EXPECT_EQ(server.wait_exit(), 1) << server.log();
  EXPECT_NE(server.log().find("PostgreSQL: the disk is full ("), std::string::npos) << server.log();

  disk.free_all();
  test::stop_cluster(disk.data(), test::ClusterStop::discard);
  ServerProcess again({disk.data(), 0, {}});
  EXPECT_TRUE(again.wait_ready()) << again.log();
}

}  // namespace
}  // namespace korvani
