// Backups over real HTTP against the real program and its database: the export download,
// the manual backup with its copy to the extra folder, the backup configuration, the rights
// that guard them, and the automatic backup that every start takes once a day.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "backup/zip_reader.h"
#include "support/small_disk.h"
#include "server/backup/folder.h"
#include "server/db/pool.h"
#include "server/time.h"

namespace fs = std::filesystem;

namespace korvani::test::backup_test {
namespace {

// Takes backups by every route the program offers and checks both the answers and what ends up on
// disk: archive contents, file modes, leftovers, the configuration file and log lines. The first
// test waits for the background backup of the start, and the last restarts the program on the same
// data, so the order in the file matters. In between, tests share one backups folder and one
// configuration file, which is why they reset the extra folder and the sales right after use.
KORVANI_LIVE_SERVER();
KORVANI_NEW_INSTALLATION();

fs::path backups() { return live().data_dir() / "backups"; }
fs::path config_file() { return live().data_dir() / "backup-config.json"; }
// Uses the server's own date and naming functions, so the test looks for the same name as the
// program.
std::string today_auto_name() { return backup::auto_backup_file_name(backup::local_date()); }

constexpr const char* kNoRight =
    "Bạn chưa được cấp quyền \"Sao lưu / Khôi phục dữ liệu\". Liên hệ chủ cửa hàng để được cấp.";

// Returned by value because the parsed answer is local. An answer without a config yields an empty
// value.
json::Value config_of(const HttpResult& r) {
  auto d = data_of(r);
  auto c = d.find("config");
  return c ? *c : json::Value();
}

// True only for a key that is present and null. A missing key gives false, so the tests also
// notice a field dropped from the answer.
bool is_null(const json::Value& v, std::string_view key) {
  auto f = v.find(key);
  return f && f->is_null();
}

HttpResult put_extra_dir(const std::string& json_value) {
  return api("PUT", "/api/tools/backup-config", "{\"extra_dir\":" + json_value + "}", token());
}

// A folder that cannot be opened gives an empty set and no exception. Being a set, the result
// compares equal whatever order the directory lists its files in.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// The start's automatic backup runs in the background: wait until it has written its archive.
void wait_for_start_backup() {
  // At most 600 waits of 100 ms, about a minute. It then returns without failing and leaves the
  // verdict to the caller's checks.
  for (int i = 0; i < 600 && live().process().count_in_log("Đã sao lưu DB (tự động) → ") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Runs first: the data directory is as a new installation's.
TEST(AutomaticBackup, TheFirstStartWritesTodaysArchiveAtOnce) {
  wait_for_start_backup();
  const auto path = backups() / today_auto_name();
  ASSERT_TRUE(fs::exists(path)) << live().process().log();
  EXPECT_EQ(live().process().count_in_log("Đã sao lưu DB (tự động) → " + path.string()), 1);
  // The archive holds the whole database, so only the account running the program may read it, and
  // the folder is closed in the same way.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(backups()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  auto entries = read_zip(read_file(path));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "database.sql");
  EXPECT_NE(entries[0].data.find("COPY public.products"), std::string::npos);
  // The program logs the archive before it records the pass in its configuration file.
  std::string saved = read_file(config_file());
  for (int i = 0; i < 600 && saved.find("\"last_auto_at\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    saved = read_file(config_file());
  }
  auto status = parse_json(saved);
  ASSERT_TRUE(status.find("last_auto_at") && status.find("last_auto_error")) << saved;
  // The wide margin covers the waiting above, which may take up to a minute in each loop.
  EXPECT_NEAR(status.find("last_auto_at")->as_f64(), static_cast<double>(unix_now()), 120);
  EXPECT_TRUE(status.find("last_auto_error")->is_null());
}

TEST(BackupConfig, WithoutASavedConfigurationAllSixFieldsAreNull) {
  // The program reads its configuration from the file on request, so deleting it is enough. The
  // previous test waited for last_auto_at to be written; otherwise the background pass could
  // recreate the file after this line.
  fs::remove(config_file());
  auto r = api("GET", "/api/tools/backup-config", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"data\":{\"config\":{\"extra_dir\":null,\"last_extra_ok_at\":null,\"last_extra_error\":null,"
            "\"last_extra_error_at\":null,\"last_auto_at\":null,\"last_auto_error\":null},\"keep_days\":14}}");
}

TEST(BackupConfig, RefusesFoldersThatCannotTakeACopy) {
  const auto missing = live().data_dir() / "no-such-usb";
  struct Case {
    std::string value;
    std::string error;
  };
  // The padded "./usb" is still relative once trimmed. The third value has a zero byte after
  // "/tmp", where a C path would end and name an existing folder. The last, pg_port, is a file and
  // not a folder, and gets the same text as a missing one.
  const Case cases[] = {
      {"\"backups\"", "Cần đường dẫn đầy đủ (tuyệt đối) tới thư mục"},
      {"\"  ./usb \"", "Cần đường dẫn đầy đủ (tuyệt đối) tới thư mục"},
      {"\"/tmp\\u0000/etc\"", "Cần đường dẫn đầy đủ (tuyệt đối) tới thư mục"},
      {"\"" + missing.string() + "\"",
       "Thư mục không tồn tại hoặc chưa kết nối (USB chưa cắm?): " + missing.string()},
      {"\"" + (live().data_dir() / "pg_port").string() + "\"",
       "Thư mục không tồn tại hoặc chưa kết nối (USB chưa cắm?): " + (live().data_dir() / "pg_port").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = put_extra_dir(c.value);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    // Relies on the previous test having removed the file: each refusal must come before anything
    // is written.
    EXPECT_FALSE(fs::exists(config_file())) << "nothing saved";
  }
}

TEST(ManualBackup, StoresTheArchiveAndCopiesItToTheExtraFolder) {
  TempDir usb;
  auto r = put_extra_dir("\"  " + usb.path().string() + "  \"");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(config_of(r), "extra_dir"), usb.path().string()) << "stored trimmed";
  EXPECT_TRUE(names_in(usb.path()).empty()) << "the probe file is gone";
  // Status of the automatic backup, which a manual one leaves alone.
  backup::update_backup_config(live().data_dir(), [](backup::BackupConfig& c) {
    c.last_auto_at = 1234;
    c.last_auto_error = "lần trước lỗi";
  });

  const char* stages[] = {"Sao lưu: đã dump CSDL (", "Sao lưu: đã nén (", "Sao lưu: đã ghi ", "Sao lưu: đã chép sang "};
  std::vector<int> stage_lines;
  // The log already holds lines from the start's backup, so counts are taken first and the check
  // below expects exactly one more of each.
  for (auto stage : stages) stage_lines.push_back(live().process().count_in_log(stage));
  r = api("POST", "/api/tools/backup", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = data_of(r);
  const fs::path path = str(data, "path");
  EXPECT_EQ(path.parent_path(), backups());
  EXPECT_EQ(path.filename().string().rfind("korvani_", 0), 0u);
  EXPECT_EQ(path.extension(), ".zip");
  EXPECT_EQ(num(data, "size_bytes"), static_cast<double>(fs::file_size(path)));
  EXPECT_NEAR(num(data, "created_at"), static_cast<double>(unix_now()), 60);
  EXPECT_TRUE(is_null(data, "extra_copy_error"));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  const auto copy = usb.path() / path.filename();
  EXPECT_EQ(read_file(copy), read_file(path)) << "byte-identical copy";
  EXPECT_EQ(file_mode(copy), 0600u);
  EXPECT_EQ(read_zip(read_file(path))[0].name, "database.sql");
  for (std::size_t i = 0; i < std::size(stages); ++i)
    EXPECT_EQ(live().process().count_in_log(stages[i]), stage_lines[i] + 1) << "one line: " << stages[i];

  auto config = config_of(api("GET", "/api/tools/backup-config", "", token()));
  // Kept for later: a failed copy must not overwrite the time of the last good one.
  const double ok_at = num(config, "last_extra_ok_at");
  EXPECT_NEAR(ok_at, static_cast<double>(unix_now()), 60);
  EXPECT_TRUE(is_null(config, "last_extra_error"));
  EXPECT_EQ(num(config, "last_auto_at"), 1234);
  EXPECT_EQ(str(config, "last_auto_error"), "lần trước lỗi");

  // The drive unplugged: the backup still succeeds, the copy's failure is answered and kept.
  const auto folder = usb.path().string();
  fs::remove_all(usb.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a name of its own second
  r = api("POST", "/api/tools/backup", "", token());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto unplugged = "Thư mục không tồn tại hoặc chưa kết nối (USB chưa cắm?): " + folder;
  EXPECT_EQ(str(data_of(r), "extra_copy_error"), unplugged);
  EXPECT_TRUE(fs::exists(str(data_of(r), "path")));
  config = config_of(api("GET", "/api/tools/backup-config", "", token()));
  EXPECT_EQ(num(config, "last_extra_ok_at"), ok_at) << "kept";
  EXPECT_EQ(str(config, "last_extra_error"), unplugged);
  EXPECT_NEAR(num(config, "last_extra_error_at"), static_cast<double>(unix_now()), 60);
  EXPECT_EQ(num(config, "last_auto_at"), 1234);

  // Saving the same folder keeps the copy's status; clearing it clears the status too.
  fs::create_directories(folder);
  r = put_extra_dir("\"" + folder + "\"");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(num(config_of(r), "last_extra_ok_at"), ok_at);
  EXPECT_EQ(str(config_of(r), "last_extra_error"), unplugged);
  r = put_extra_dir("null");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* key : {"extra_dir", "last_extra_ok_at", "last_extra_error", "last_extra_error_at"})
    EXPECT_TRUE(is_null(config_of(r), key)) << key;
  EXPECT_EQ(num(config_of(r), "last_auto_at"), 1234);
  fs::remove_all(folder);
}

// The backups folder on a disk of its own that is full: the archive's write finds no room. The
// answer says so, and no part of the archive is left behind to look like a backup.
TEST(ManualBackup, AFullBackupsDiskAnswersThatTheDiskIsFullAndLeavesNoPartialFile) {
  // 256u << 10 is 262144 bytes, or 256 KiB. The disk is mounted over the backups folder, so the
  // earlier archives are out of sight and the listing below shows the filler file alone.
  SmallDisk disk(backups(), 256u << 10);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (" << disk.error() << ")";
  disk.fill();
  auto r = api("POST", "/api/tools/backup", "", token());
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(error_of(r), "Ổ đĩa đầy, không ghi được dữ liệu. Hãy giải phóng dung lượng ổ đĩa rồi thử lại.");
  EXPECT_EQ(names_in(backups()), std::set<std::string>{"filler"}) << "no partial archive";
  // With room again the same backup goes through.
  disk.free_all();
  r = api("POST", "/api/tools/backup", "", token());
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(Export, AnswersAFreshArchiveWithoutSecretsAndStoresNothing) {
  auto sessions = live().pool()->query("SELECT COUNT(*) FROM local_sessions")[0].i64(0);
  // There must be sessions and a secret in the database, or their absence from the export would
  // prove nothing.
  ASSERT_GT(sessions, 0);
  auto secret = live().pool()->query("SELECT value FROM app_config WHERE key = 'jwt_secret'");
  ASSERT_FALSE(secret.empty());
  const auto before = names_in(backups());

  auto r = api("GET", "/api/tools/export", "", token());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.header("content-type"), "application/zip");
  auto disposition = r.header("content-disposition").value_or("");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"korvani-backup-", 0), 0u) << disposition;
  // The time in the name varies but its length does not, so the sample name serves to compare
  // sizes.
  EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"korvani-backup-20250101_000000.zip\"").size());
  auto entries = read_zip(r.body);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "database.sql");
  const auto& sql = entries[0].data;
  EXPECT_NE(sql.find("DROP TABLE IF EXISTS public.products;"), std::string::npos);
  EXPECT_EQ(sql.find(secret[0].str(0)), std::string::npos) << "no token secret";
  // In COPY text, columns are separated by tabs, so this looks for the key at the start of its
  // row. The secret's value was searched for separately above.
  EXPECT_EQ(sql.find("jwt_secret\t"), std::string::npos);
  EXPECT_NE(sql.find("cost_method\tmoving\t"), std::string::npos) << "the other settings stay";
  auto block = sql.find("COPY public.local_sessions ");
  ASSERT_NE(block, std::string::npos);
  auto header_end = sql.find('\n', block);
  // The line "\." ends the data of a COPY block. Standing directly after the header, it means the
  // table is exported without any rows.
  EXPECT_EQ(sql.substr(header_end + 1, 3), "\\.\n") << "an empty sessions block";
  EXPECT_EQ(names_in(backups()), before);
}

TEST(BackupRights, WithoutTheBackupRightNothingIsDumped) {
  auto& pool = *live().pool();
  // Removes the right explicitly, so the test does not depend on the default rights of sales.
  pool.query("DELETE FROM role_permissions WHERE role = 'sales' AND feature = 'admin.backup'");
  auto seller = sign_in(create_user("nv.ban.hang", "sales"));
  const int stages = live().process().count_in_log("Sao lưu: ");
  const std::string layer = "Vai trò 'sales' không có quyền dùng 'admin.backup'. Liên hệ admin để được cấp.";
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string error;
  };
  // The two reads pass the layer and are refused by their handlers, while the two writes are
  // stopped by the layer, hence the two texts.
  const Case cases[] = {
      {"GET", "/api/tools/export", "", kNoRight},
      {"GET", "/api/tools/backup-config", "", kNoRight},
      {"POST", "/api/tools/backup", "", layer},
      {"PUT", "/api/tools/backup-config", "{\"extra_dir\":null}", layer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = api(c.method, c.path, c.body, seller.access_token);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(live().process().count_in_log("Sao lưu: "), stages) << "no dump started";

  // Viewing is the whole right: with it, a manual backup is allowed.
  pool.query(
      "INSERT INTO role_permissions (role, feature, allowed, can_add, can_edit, can_delete, updated_at) "
      "VALUES ('sales', 'admin.backup', TRUE, FALSE, FALSE, FALSE, 0)");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto r = api("POST", "/api/tools/backup", "", seller.access_token);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(api("GET", "/api/tools/backup-config", "", seller.access_token).status, 200);
  pool.query("DELETE FROM role_permissions WHERE role = 'sales' AND feature = 'admin.backup'");
}

// Two owners, or one double click, asking within the same second: each answer names a whole
// archive, here and in the extra folder, and no temporary file is left.
TEST(ManualBackup, SimultaneousBackupsEachAnswerAWholeArchive) {
  TempDir usb;
  ASSERT_EQ(put_extra_dir("\"" + usb.path().string() + "\"").status, 200);
  // Six at once, five times: a single round met the clash about one time in four.
  constexpr int kAtOnce = 6, kRounds = 5;
  // Sized in advance for all 30 answers, so threads write to separate elements and nothing is
  // moved while they run.
  std::vector<HttpResult> answers(kAtOnce * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    // Round 2 fills elements 12 to 17. The index is captured by value, since the loop changes it
    // while the threads run.
    for (int i = round * kAtOnce; i < (round + 1) * kAtOnce; ++i)
      clients.emplace_back([&answers, i] { answers[i] = api("POST", "/api/tools/backup", "", token()); });
    for (auto& c : clients) c.join();
  }
  for (const auto& r : answers) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(is_null(data_of(r), "extra_copy_error")) << r.body;
    const fs::path path = str(data_of(r), "path");
    // Reading the archive back shows it is whole: two backups writing to one file would leave a
    // broken zip or a cut dump.
    const auto entries = read_zip(read_file(path));
    ASSERT_FALSE(entries.empty()) << path;
    EXPECT_EQ(entries[0].name, "database.sql");
    EXPECT_NE(entries[0].data.find("COPY public.products "), std::string::npos) << path;
    EXPECT_EQ(read_file(usb.path() / path.filename()), read_file(path)) << path;
  }
  for (const auto& folder : {backups(), usb.path()})
    for (const auto& name : names_in(folder)) EXPECT_FALSE(name.ends_with(".tmp")) << folder / name;
  // The folder is temporary, so it must not stay configured for the backups that follow.
  ASSERT_EQ(put_extra_dir("null").status, 200);
}

// Last: the program starts again on the same data directory.
TEST(AutomaticBackupAfterRestart, OnTheSameDayWritesNone) {
  const auto path = backups() / today_auto_name();
  ASSERT_TRUE(fs::exists(path));
  const auto written = fs::last_write_time(path);
  const auto before = names_in(backups());
  live().restart();
  // The day's archive exists: the start's pass ends at once and says nothing.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Zero although the first start logged this line, so the log counted here is that of the
  // restarted process.
  EXPECT_EQ(live().process().count_in_log("Đã sao lưu DB (tự động)"), 0) << live().process().log();
  EXPECT_EQ(live().process().count_in_log("Sao lưu: đã dump"), 0);
  // An unchanged write time also rules out that the archive was replaced by a new one under the
  // same name.
  EXPECT_EQ(fs::last_write_time(path), written);
  EXPECT_EQ(names_in(backups()), before);
}

}  // namespace
}  // namespace korvani::test::backup_test
