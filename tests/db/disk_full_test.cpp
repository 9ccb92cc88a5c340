// The real program on a data folder of its own small disk (a tmpfs), filled to the last byte:
// saves, a manual backup and a restore answer that the disk is full, a start says so in its
// log line, and everything works again once room is freed. Uploads that the folder has no room
// to stage say so too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/zip_reader.h"
#include "support/h2_frames.h"
#include "support/pattern.h"
#include "support/raw_socket.h"
#include "support/server_process.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;

namespace korvani {
namespace {

using test::HttpResult;
using test::ServerProcess;
using test::SmallDisk;
using test::TempDir;

const std::string kDiskFullStart = "Ổ đĩa đầy";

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

// A new shop once its program serves: the owner signed in, and the dump of its first manual
// backup, one customer in it, with `added` placed right before its end (empty when a step failed).
struct NewShop {
  std::string token, dump;
};
NewShop new_shop(ServerProcess& server, std::string_view added) {
  if (!server.wait_ready()) {
    ADD_FAILURE() << server.log();
    return {};
  }
  const auto token = register_owner(server);
  EXPECT_EQ(call(server, "POST", "/api/customers", token, R"({"name":"Khách trước khi nạp"})").status, 200);
  auto made = call(server, "POST", "/api/tools/backup", token);
  EXPECT_EQ(made.status, 200) << made.body;
  const auto made_path = test::Pattern(R"re("path":"([^"]+)")re").find_all(made.body);
  if (token.empty() || made_path.size() != 1u) {
    ADD_FAILURE() << made.body;
    return {};
  }
  auto dump = test::read_zip(test::read_file(made_path[0][1])).at(0).data;
  dump.insert(dump.rfind("--\n-- PostgreSQL database dump complete"), added);
  return {token, dump};
}

// The shop's postmaster, by the first line of its pid file.
std::string shop_postmaster(const fs::path& data) {
  const auto text = test::read_file(data / "pgdata" / "postmaster.pid");
  return text.substr(0, text.find('\n'));
}

// What a restore that was refused for room leaves: the shop's server as it was, with the
// customers it had, nothing of the restore's own server or files, and saves working again.
void expect_shop_as_before(const ServerProcess& server, const std::string& token, const fs::path& data,
                           const std::string& postmaster, const std::optional<std::string>& customers) {
  test::Sql sql(data);
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM customers"), customers);
  EXPECT_EQ(shop_postmaster(data), postmaster) << "the shop's database server never restarted";
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().starts_with("restore-pg-")) << e.path();
  EXPECT_TRUE(test::names_below(data / "backups" / "restore-tmp").empty());
  EXPECT_EQ(call(server, "POST", "/api/customers", token, R"({"name":"Khách sau khi nạp"})").status, 200);
}

#define SKIP_WITHOUT_MOUNT(disk) \
  if (!(disk).mounted())         \
  GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << (disk).error() << "): the full disk is not tried"

// The real program on a fresh installation whose data folder lies on a small disk of `bytes`,
// started and its owner signed in (`token` empty when that failed); nothing is started when
// the disk could not be mounted.
struct OnSmallDisk {
  explicit OnSmallDisk(std::size_t bytes) : disk(tmp.path() / "disk", bytes) {
    if (!disk.mounted()) return;
    test::copy_made_cluster(disk.data());
    server = std::make_unique<ServerProcess>(ServerProcess::Options{disk.data(), 0, {}});
    if (server->wait_ready()) token = register_owner(*server);
  }
  std::string log() const { return server ? server->log() : ""; }
  TempDir tmp;
  SmallDisk disk;
  std::unique_ptr<ServerProcess> server;
  std::string token;
};

// With too little free room for a body to be staged and the folder's reserve kept, an upload
// is answered 507 from its head, with the room it needs and the room there is, never as a busy
// server to be tried again; a client that sends its whole body before it reads finds that
// answer, not a broken connection.
TEST(DiskFull, UploadsTheFolderHasNoRoomToStageAnswerThatTheDiskIsFull) {
  OnSmallDisk on(448u << 20);
  SKIP_WITHOUT_MOUNT(on.disk);
  ASSERT_FALSE(on.token.empty()) << on.log();
  const auto refused_for_room = [](const HttpResult& r) {
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.body.rfind(kDiskFullStart, 0), 0u) << r.body;
    EXPECT_NE(r.body.find("Cần còn trống ít nhất "), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(", hiện chỉ còn "), std::string::npos) << r.body;
    EXPECT_FALSE(r.header("retry-after")) << r.body;
  };
  const auto form = [](std::size_t size) {
    return "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" + std::string(size, 'i') + "\r\n--B0--\r\n";
  };
  const std::vector<std::pair<std::string, std::string>> multipart = {
      {"Content-Type", "multipart/form-data; boundary=B0"}, {"Authorization", "Bearer " + on.token}};
  on.disk.fill(100u * 1000 * 1000);
  {
    SCOPED_TRACE("a product image with 100 MB free");
    refused_for_room(on.server->call({"POST", "/api/products/x/image", form(1500 * 1000), multipart}));
  }
  {
    SCOPED_TRACE("an import with 100 MB free");
    std::string rows = "[";
    while (rows.size() < 1800 * 1000) rows += R"({"code":"SP)" + std::to_string(rows.size()) + R"(","name":"Hàng nhập"},)";
    rows.back() = ']';
    refused_for_room(call(*on.server, "POST", "/api/products/import?dry_run=true", on.token, R"({"rows":)" + rows + "}"));
  }
  on.disk.free_all();
  on.disk.fill(170u * 1000 * 1000);
  {
    SCOPED_TRACE("a restore upload of 50 MB with 170 MB free, sent whole before the answer is read");
    const std::string body = form(50u * 1000 * 1000);
    test::RawConnection client(on.server->port());
    ASSERT_TRUE(client.send("POST /api/tools/restore HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + on.token +
                            "\r\nContent-Type: multipart/form-data; boundary=B0\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body))
        << "the connection broke before the body was sent";
    auto answer = client.responses(1, std::chrono::seconds(30));
    ASSERT_EQ(answer.size(), 1u) << "no answer";
    refused_for_room(answer[0]);
  }
  // With room again the same upload is staged and reaches its handler (which refuses a file
  // that is no image).
  on.disk.free_all();
  auto image = on.server->call({"POST", "/api/products/x/image", form(1500 * 1000), multipart});
  EXPECT_NE(image.status, 507) << image.body;
}

TEST(DiskFull, SavesABackupAndARestoreSayTheDiskIsFullUntilRoomIsFreed) {
  OnSmallDisk on(128u << 20);
  SKIP_WITHOUT_MOUNT(on.disk);
  ASSERT_FALSE(on.token.empty()) << on.log();
  auto& disk = on.disk;
  const auto& server = *on.server;
  const auto& token = on.token;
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
  // each time, from 8 MB down (a restore that fits replaces the data with the same archive's).
  // Once one no longer fits, none with less room does: each says the disk is full, the shop's
  // server never restarts, and nothing of the attempt stays.
  const auto pid_file = disk.data() / "pgdata" / "postmaster.pid";
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  const auto postmaster = first_line(test::read_file(pid_file));
  std::string tried;
  int refused = 0;
  for (std::size_t keep = 8u << 20; keep >= 16u << 10; keep /= 2) {
    disk.free_all();
    disk.fill(keep);
    auto restored = call(server, "POST", "/api/tools/backups/restore", token, R"({"name":")" + archive + R"("})");
    tried += std::to_string(keep) + " bytes free: " + std::to_string(restored.status) + " " + restored.body + "\n";
    if (refused == 0 && restored.status == 200) continue;
    ++refused;
    EXPECT_EQ(restored.status, 507) << tried;
    EXPECT_EQ(error_text(restored).rfind(kDiskFullStart, 0), 0u) << tried;
    for (const auto& e : fs::directory_iterator(disk.data()))
      EXPECT_FALSE(e.path().filename().string().starts_with("restore-pg-")) << e.path() << "\n" << tried;
    EXPECT_TRUE(test::names_below(disk.data() / "backups" / "restore-tmp").empty()) << tried;
  }
  EXPECT_GE(refused, 2) << tried;
  EXPECT_EQ(first_line(test::read_file(pid_file)), postmaster) << "the shop's database server never restarted\n" << tried;
  // It was the room the load needs that was missing, not the staging before it.
  EXPECT_GE(server.count_in_log("ổ đĩa không đủ chỗ để nạp bản sao lưu"), 1) << tried;

  disk.free_all();
  auto saved = call(server, "POST", "/api/customers", token, R"({"name":"Khách có chỗ"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  const auto again = call(server, "POST", "/api/tools/backup", token);
  EXPECT_EQ(again.status, 200) << again.body << "\n" << server.log();
}

// A file whose load writes more than the disk holds: the load is ended while the shop's own
// server still has room, and nothing of it is left.
TEST(DiskFull, ALoadThatFillsTheDiskIsEndedWithTheDiskTextAndLeavesNothing) {
  TempDir tmp;
  SmallDisk disk(tmp.path() / "disk", 448u << 20);
  SKIP_WITHOUT_MOUNT(disk);
  test::copy_made_cluster(disk.data());
  ServerProcess server({disk.data(), 0, {}});
  // Far more rows than the disk holds, into a table of the file's own, at most about 25 MB a
  // second: the load's watch looks at the free room every 100 ms, and at full speed the filler
  // crossed the 64 MiB reserve in a fraction of a second, which a busy machine's watch missed,
  // so the disk itself ended the load.
  const auto shop = new_shop(
      server, "CREATE TABLE public.filler AS SELECT repeat(md5(g::text), 32) AS x FROM generate_series(1, 4000000) g "
              "WHERE CASE WHEN g % 256 = 0 THEN pg_sleep(0.01) IS NOT NULL ELSE TRUE END;\n");
  ASSERT_FALSE(shop.dump.empty());
  const auto& token = shop.token;
  const auto backups = disk.data() / "backups";
  test::write_file(backups / "day_du.sql", shop.dump);
  const auto postmaster = shop_postmaster(disk.data());
  const auto customers = test::Sql(disk.data()).scalar("SELECT COUNT(*) FROM customers");

  auto r = call(server, "POST", "/api/tools/backups/restore", token, R"({"name":"day_du.sql"})");
  EXPECT_EQ(r.status, 507) << r.body << server.log();
  EXPECT_EQ(error_text(r).rfind(kDiskFullStart, 0), 0u) << r.body;
  EXPECT_EQ(server.count_in_log("ổ đĩa gần đầy trong lúc nạp bản sao lưu"), 1) << server.log();
  for (const auto& n : test::names_below(backups)) EXPECT_FALSE(n.starts_with("auto_before_restore_")) << n;
  expect_shop_as_before(server, token, disk.data(), postmaster, customers);
}

// A small file whose load makes a million customers, on a disk of 700 MB that holds them once
// but not twice: the room the rows take in the shop is judged on the copy once it is loaded,
// and the restore is refused with the room it needs and the room there is; with that check off
// (the test build's switch), the row copy's own watch stops it. Either way the free room never
// falls below the reserve the shop's own server keeps, and the data stays as it was.
TEST(DiskFull, AFileWhoseRowsTheDiskCannotHoldTwiceIsRefusedWithTheRoomItNeeds) {
  constexpr std::uint64_t kReserve = 64u << 20;
  struct Case {
    const char* what;
    bool check_off;
    const char* text_start;
    const char* logged;
  };
  const Case cases[] = {
      {"judged on the copy", false, "Ổ đĩa đầy: khôi phục cần ", "Khôi phục dừng: ổ đĩa không đủ chỗ cho dữ liệu của bản sao lưu"},
      {"watched under the row copy", true, "Ổ đĩa đầy: khôi phục đã dừng khi ổ đĩa chỉ còn ",
       "Khôi phục dừng: ổ đĩa gần đầy trong lúc chép dòng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    SmallDisk disk(tmp.path() / "disk", 700u << 20);
    SKIP_WITHOUT_MOUNT(disk);
    test::copy_made_cluster(disk.data());
    std::vector<std::pair<std::string, std::string>> env;
    if (c.check_off) env.emplace_back("KORVANI_TEST_RESTORE_NO_ROOM_CHECK", "1");
    ServerProcess server({disk.data(), 0, env});
    const auto shop = new_shop(server, "INSERT INTO public.customers (id, code, name, created_at, updated_at) SELECT "
                                       "'kh-' || g, 'KH' || g, repeat('Khách hàng ' || g, 5), 0, 0 FROM "
                                       "generate_series(1, 1000000) g;\n");
    ASSERT_FALSE(shop.dump.empty());
    const auto& token = shop.token;
    test::write_file(disk.data() / "backups" / "trieu_khach.sql", shop.dump);
    const auto postmaster = shop_postmaster(disk.data());
    const auto customers = test::Sql(disk.data()).scalar("SELECT COUNT(*) FROM customers");

    std::atomic<bool> answered{false};
    std::atomic<std::uint64_t> lowest{disk.free_bytes()};
    std::thread sampler([&] {
      while (!answered) {
        lowest = std::min<std::uint64_t>(lowest, disk.free_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto r = call(server, "POST", "/api/tools/backups/restore", token, R"({"name":"trieu_khach.sql"})");
    answered = true;
    sampler.join();
    EXPECT_EQ(r.status, 507) << r.body << server.log();
    EXPECT_EQ(error_text(r).rfind(c.text_start, 0), 0u) << r.body;
    EXPECT_NE(error_text(r).find(" MB"), std::string::npos) << r.body;
    EXPECT_EQ(server.count_in_log(c.logged), 1) << server.log();
    EXPECT_GE(lowest, kReserve) << "the lowest free room while the restore ran\n" << server.log();
    expect_shop_as_before(server, token, disk.data(), postmaster, customers);
  }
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

// Bodies of senders nobody judged are never staged on the shop's disk: 200 signed-out
// connections each announcing 2 MiB to the sign-in (fixed length and chunked) and an HTTP/2
// connection with 100 such streams, all pushing their bodies, take no room worth the name of a
// data disk of 400 MB (once they filled it in half a second). Saves, a manual backup and a
// signed-in upload, which is staged, go on as before.
TEST(DiskFull, BodiesOfSignedOutSendersTakeNoRoomOnTheDataDisk) {
  using namespace std::chrono_literals;
  constexpr std::size_t kAnnounced = 2u << 20;
  constexpr std::uint64_t kMostTaken = 16u << 20;
  TempDir tmp;
  SmallDisk disk(tmp.path() / "disk", 400u << 20);
  SKIP_WITHOUT_MOUNT(disk);
  test::copy_made_cluster(disk.data());
  ServerProcess server({disk.data(), 0, {}});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const auto token = register_owner(server);
  ASSERT_FALSE(token.empty());

  std::vector<std::pair<std::string, std::string>> opening;
  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  for (int i = 0; i < 100; ++i) {
    opening.emplace_back("127.0.0.2", head + "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n");
    opening.emplace_back("127.0.0.3", head + "Transfer-Encoding: chunked\r\n\r\n200000\r\n");
  }
  const std::string block = test::hpack_field(":method", "POST") + test::hpack_field(":scheme", "http") +
                            test::hpack_field(":path", "/api/auth/login") + test::hpack_field(":authority", "x") +
                            test::hpack_field("content-length", std::to_string(kAnnounced));
  std::string h2 = std::string(test::kH2Preface) + test::h2_frame(test::kH2Settings, 0, 0, "");
  std::string data;  // a frame's worth more of every stream's body, every second
  for (std::uint32_t s = 0; s < 100; ++s) {
    h2 += test::h2_frame(test::kH2Headers, test::kH2EndHeaders, 1 + 2 * s, block);
    data += test::h2_frame(test::kH2Data, 0, 1 + 2 * s, std::string(16384, 'h'));
  }

  const std::uint64_t free_before = disk.free_bytes();
  std::uint64_t lowest = free_before;
  {
    test::HeldSenders senders(server.port(), opening, kAnnounced, "", 1s);
    test::HeldSenders streams(server.port(), {{"127.0.0.4", h2}}, 0, "", 1s,
                              [&data](test::RawConnection& c) { c.send_some(data); });
    EXPECT_EQ(senders.not_connected() + streams.not_connected(), 0u);
    for (int i = 0; i < 60; ++i) {
      lowest = std::min(lowest, disk.free_bytes());
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_LE(free_before - lowest, kMostTaken) << "bytes of the data disk taken while they sent";

  EXPECT_EQ(call(server, "POST", "/api/customers", token, R"({"name":"Khách đĩa nhỏ"})").status, 200);
  auto backup = call(server, "POST", "/api/tools/backup", token);
  EXPECT_EQ(backup.status, 200) << backup.body;
  // A signed-in upload of 20 MB is staged on the same disk and stored.
  std::string file(20u << 20, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 131) >> 3);
  const std::string form = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"lon.bin\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" + file + "\r\n--b0--\r\n";
  auto upload = server.call({"POST", "/api/attachments?entity_type=purchase&entity_id=P-dia-nho", form,
                             {{"Content-Type", "multipart/form-data; boundary=b0"}, {"Authorization", "Bearer " + token}}});
  EXPECT_EQ(upload.status, 200) << upload.body;
}

}  // namespace
}  // namespace korvani
