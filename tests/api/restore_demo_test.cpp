// A restore on a program started in demo mode with a demo administrator password: the
// migration run after the load is the run of every start, password hasher and all, so the
// steps after the demo step (the settings snapshot above all) still run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/api_support.h"
#include "backup/zip_fixture.h"
#include "backup/zip_reader.h"
#include "server/db/pool.h"

namespace fs = std::filesystem;

namespace korvani::test::restore_demo_test {
namespace {

constexpr const char* kDemoPassword = "demo-matkhau-9";

KORVANI_LIVE_SERVER({{"KORVANI_SEED_DEMO", "1"}, {"KORVANI_DEMO_ADMIN_PASSWORD", kDemoPassword}});

std::string setting(const std::string& key) {
  auto rows = pool().query("SELECT value FROM app_config WHERE key = $1", {key});
  return rows.empty() ? "<none>" : rows[0].str(0);
}

TEST(RestoreInDemoMode, TheSettingsSnapshotComesBackAndTheDemoAdministratorIsMadeAgain) {
  TestUser admin;
  admin.username = "admin";
  admin.password = kDemoPassword;
  admin = sign_in(admin);
  ASSERT_FALSE(admin.access_token.empty());
  // The backup holds no user named admin, so the run after the restore has to make one, which
  // takes the start's password hasher.
  pool().query("UPDATE local_users SET username = 'admin.cu' WHERE username = 'admin'");
  auto settings = api("PUT", "/api/settings", R"({"company_name":"Cửa hàng trong bản sao lưu"})", admin.access_token);
  ASSERT_EQ(settings.status, 200) << settings.body;
  auto backup = api("POST", "/api/tools/backup", "", admin.access_token);
  ASSERT_EQ(backup.status, 200) << backup.body;
  const auto name = fs::path(str(data_of(backup), "path")).filename().string();
  // Changed after the backup, through the settings route, which writes the snapshot file.
  settings = api("PUT", "/api/settings", R"({"company_name":"Cửa hàng sau sao lưu"})", admin.access_token);
  ASSERT_EQ(settings.status, 200) << settings.body;

  const int failed_runs = live().process().count_in_log("chạy migration sau khôi phục lỗi");
  auto r = api("POST", "/api/tools/backups/restore", "{\"name\":\"" + name + "\"}", admin.access_token);
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  EXPECT_EQ(live().process().count_in_log("chạy migration sau khôi phục lỗi"), failed_runs) << live().process().log();
  EXPECT_EQ(setting("company_name"), "Cửa hàng sau sao lưu") << "the snapshot was applied again, as at every start";
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM local_users WHERE username = 'admin'")[0].i64(0), 1);
  TestUser again;
  again.username = "admin";
  again.password = kDemoPassword;
  EXPECT_FALSE(sign_in(again).access_token.empty()) << "the demo administrator signs in with the demo password";
}

TEST(RestoreInDemoMode, ADumpWithoutUsersIsRefusedAndTheShopStaysAsItWas) {
  TestUser admin;
  admin.username = "admin";
  admin.password = kDemoPassword;
  admin = sign_in(admin);
  ASSERT_FALSE(admin.access_token.empty());
  auto backup = api("POST", "/api/tools/backup", "", admin.access_token);
  ASSERT_EQ(backup.status, 200) << backup.body;
  auto dump = read_zip(read_file(live().data_dir() / "backups" / fs::path(str(data_of(backup), "path")).filename()))
                  .at(0)
                  .data;
  // The rows of local_users left out: the COPY block stays, empty.
  const auto head = dump.find("COPY public.local_users ");
  ASSERT_NE(head, std::string::npos);
  const auto rows = dump.find('\n', head) + 1;
  dump.erase(rows, dump.find("\\.\n", rows) - rows);
  const auto before = table_data();
  const auto users = pool().query("SELECT COUNT(*) FROM local_users")[0].i64(0);
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.zip\"\r\n\r\n" +
                           make_zip({{"database.sql", dump}}) + "\r\n--b--\r\n";
  auto r = http_call(live().port(), {"POST", "/api/tools/restore", body,
                                {{"Content-Type", "multipart/form-data; boundary=b"},
                                 {"Authorization", "Bearer " + admin.access_token}}});
  EXPECT_EQ(r.status, 400) << r.body << live().process().log();
  EXPECT_EQ(error_of(r), "File sao lưu bị lỗi nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.");
  EXPECT_EQ(table_data(), before) << differences(table_data(), before);
  EXPECT_EQ(pool().query("SELECT COUNT(*) FROM local_users")[0].i64(0), users);
}

}  // namespace
}  // namespace korvani::test::restore_demo_test
