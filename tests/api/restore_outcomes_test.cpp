// What a restore leaves when it is cut short at its steps, over real HTTP against the real
// program: its database server killed under the safety dump, the program itself killed under
// the row copy and right after the rows' commit; and the one bound on media files that the
// backup and the restore share, lowered for this server so that both sides of it are shown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"
#include "backup/zip_fixture.h"
#include "backup/zip_reader.h"
#include "server/backup/folder.h"
#include "server/db/pool.h"
#include "server/ids.h"

namespace fs = std::filesystem;

namespace korvani::test::restore_outcomes_test {
namespace {

constexpr int kMediaBound = 12;
KORVANI_LIVE_SERVER({{"KORVANI_TEST_MEDIA_ENTRIES", std::to_string(kMediaBound)}});

constexpr const char* kInterrupted =
    "Khôi phục bị gián đoạn vì máy chủ cơ sở dữ liệu dừng giữa chừng (không phải do file sao lưu) nên KHÔNG khôi "
    "phục. Dữ liệu hiện tại được giữ nguyên. Hãy thử khôi phục lại.";
// The refusal of a shop with one file more than this server's bound: the count and the bound.
constexpr const char* kTooManyToBackUp =
    "Có quá nhiều ảnh/tệp đính kèm (13 tệp, tối đa 12 tệp) nên KHÔNG sao lưu được: bản sao lưu như vậy sẽ không khôi "
    "phục lại được. Hãy xoá bớt ảnh/tệp đính kèm không dùng rồi sao lưu lại.";
static_assert(kMediaBound == 12, "the refusal's text names the bound and one file more");
constexpr const char* kTooManyToRestore =
    "File .zip có quá nhiều ảnh/tệp đính kèm (tối đa 1.000.000 tệp) nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ "
    "nguyên.";

fs::path data_dir() { return live().data_dir(); }
fs::path backups() { return data_dir() / "backups"; }

std::int64_t count(const std::string& sql, const db::Params& params = {}) { return pool().query(sql, params)[0].i64(0); }
std::int64_t restore_audits() { return count("SELECT COUNT(*) FROM audit_logs WHERE entity_type = 'Khôi phục dữ liệu'"); }
void add_customer(const std::string& code) {
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $2, $3, 0, 0)",
               {new_ulid(), code, "Khách " + code});
}
std::int64_t customers_coded(const std::string& code) {
  return count("SELECT COUNT(*) FROM customers WHERE code = $1", {code});
}

// What a restore cut short may leave in the backups folder: nothing unfinished, no working file,
// and each safety dump whole.
void expect_nothing_half_done() {
  for (const auto& n : names_below(backups())) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(n.ends_with(".tmp"));
    EXPECT_FALSE(n.starts_with("restore-tmp/"));
    if (n.starts_with("auto_before_restore_")) {
      EXPECT_NE(read_file(backups() / n).find("-- PostgreSQL database dump complete"), std::string::npos);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_database WHERE datname LIKE 'korvani\\_restore\\_%'"), 0);
}

// ---- the database server lost under the safety dump -----------------------------------------

TEST(RestoreServerLoss, APostgresKilledUnderTheSafetyDumpAnswersTheRefusalWithItsAuditRow) {
  const auto name = take_manual_backup();
  add_customer("KHDUMP");
  const auto before = table_data();
  const auto files = names_below(backups());
  const auto audits = restore_audits();
  // The dump's lock on customers waits behind this one: the server dies with pg_dump running.
  Sql holder(data_dir());
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE customers IN ACCESS EXCLUSIVE MODE");
  HttpResult answer;
  std::thread restore([&] { answer = restore_by_name(name); });
  bool dumping = false;
  for (int i = 0; i < 1200 && !dumping; ++i) {
    dumping = count("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' "
                    "AND wait_event_type = 'Lock'") > 0;
    if (!dumping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(dumping) << live().process().log();
  const pid_t postmaster = std::stoi(read_file(data_dir() / "pgdata" / "postmaster.pid"));
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  restore.join();
  EXPECT_EQ(answer.status, 400) << answer.body << live().process().log();
  EXPECT_EQ(error_of(answer), kInterrupted);
  const auto after = when_serving([] { return table_data(); });
  EXPECT_EQ(after, before) << differences(after, before);
  EXPECT_EQ(names_below(backups()), files) << "no safety dump, no working file";
  auto audit = when_serving([] {
    return pool().query("SELECT status, summary FROM audit_logs WHERE entity_type = 'Khôi phục dữ liệu' "
                        "ORDER BY at DESC, id DESC LIMIT 1");
  });
  EXPECT_EQ(restore_audits(), audits + 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].i64(0), 400);
  EXPECT_EQ(audit[0].str(1).rfind("KHÔI PHỤC DỮ LIỆU THẤT BẠI từ bản sao lưu " + name, 0), 0u) << audit[0].str(1);
  expect_nothing_half_done();
  // The same restore goes through once the server serves again.
  {
    const auto restored = restore_by_name(name);
    EXPECT_EQ(restored.status, 200) << answer_and_log_end(restored);
  }
  fs::remove(backups() / name);
}

// ---- the program killed --------------------------------------------------------------------

// Killed with SIGKILL where the rows' transaction has begun to empty the shop's tables, and
// right after that transaction committed: a start finds either the data of before or the
// restored data whole, the restore's audit row with the restored data, and nothing half done.
TEST(RestoreCrash, AKillUnderTheRowCopyOrRightAfterItsCommitLeavesOneWholeStateAndItsAuditRow) {
  // A first restore brings the data to what every later restore of it gives back (the migration
  // run that ends a restore fills what rows made here without it lack).
  {
    const auto restored = restore_by_name(take_manual_backup());
    ASSERT_EQ(restored.status, 200) << answer_and_log_end(restored);
  }
  struct Case {
    const char* what;
    bool committed;
  };
  const Case cases[] = {{"under the row copy", false}, {"right after the rows' commit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_customer(std::string("KHIN") + (c.committed ? "1" : "0"));
    const auto at_backup = table_data();
    const auto name = take_manual_backup();
    const std::string later = std::string("KHOUT") + (c.committed ? "1" : "0");
    add_customer(later);
    const auto before = table_data();
    const auto audits = restore_audits();

    std::optional<Sql> holder;
    if (!c.committed) {
      // The emptying of customers waits behind this reader, inside the rows' transaction.
      holder.emplace(data_dir());
      holder->exec("BEGIN");
      holder->exec("LOCK TABLE customers IN ACCESS SHARE MODE");
    }
    std::thread restore([&] { restore_by_name(name); });
    bool reached = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!reached && std::chrono::steady_clock::now() < give_up) {
      // The customer made after the backup is gone once the rows committed: a read of customers
      // waits for the rows' transaction and answers as soon as it ends.
      reached = c.committed ? customers_coded(later) == 0
                            : count("SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE 'TRUNCATE TABLE %' "
                                    "AND wait_event_type = 'Lock'") > 0;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(c.committed ? 5 : 100));
    }
    EXPECT_TRUE(reached) << live().process().log();
    live().process().kill_hard();
    restore.join();
    if (holder) holder->exec("COMMIT");
    holder.reset();

    live().restart();
    const auto after = table_data();
    if (c.committed) {
      EXPECT_EQ(after, at_backup) << differences(after, at_backup);
      EXPECT_EQ(customers_coded(later), 0);
      ASSERT_EQ(restore_audits(), audits + 1) << "the restore's own row, once";
      auto row = pool().query("SELECT status, summary FROM audit_logs WHERE entity_type = 'Khôi phục dữ liệu' "
                              "ORDER BY at DESC, id DESC LIMIT 1");
      EXPECT_EQ(row[0].i64(0), 200);
      EXPECT_EQ(row[0].str(1).rfind("KHÔI PHỤC DỮ LIỆU từ bản sao lưu " + name + " — người thực hiện: ", 0), 0u)
          << row[0].str(1);
    } else {
      EXPECT_EQ(after, before) << differences(after, before);
      EXPECT_EQ(customers_coded(later), 1);
      EXPECT_EQ(restore_audits(), audits) << "nothing of the restore committed";
    }
    expect_nothing_half_done();
    fs::remove(backups() / name);
  }
}

// ---- one bound on media files ---------------------------------------------------------------

void write_media(const std::string& folder, const std::string& name) {
  fs::create_directories(data_dir() / folder);
  write_file(data_dir() / folder / name, "ảnh " + name);
}

std::set<std::string> media_files() {
  std::set<std::string> out;
  for (const auto* folder : {"product_images", "attachments"})
    for (const auto& n : names_below(data_dir() / folder)) out.insert(std::string(folder) + "/" + n);
  return out;
}

// A shop with as many media files as the bound backs up, and that archive restores; with one
// more, no backup of any kind writes an archive (which the restore would refuse), and an archive
// of one more than the bound is refused by the restore before anything changes.
TEST(MediaBound, EveryArchiveTheBackupWritesRestoresAndNoneIsWrittenBeyondTheBound) {
  for (int i = 0; i < kMediaBound; ++i)
    write_media(i % 3 ? "product_images" : "attachments", "m" + std::to_string(i) + ".jpg");
  ASSERT_EQ(media_files().size(), static_cast<std::size_t>(kMediaBound));
  const auto name = take_manual_backup();
  std::size_t archived = 0;
  std::string dump;
  for (const auto& e : read_zip(read_file(backups() / name))) {
    if (e.name == "database.sql") dump = e.data;
    else ++archived;
  }
  EXPECT_EQ(archived, static_cast<std::size_t>(kMediaBound));
  auto restored = restore_by_name(name);
  EXPECT_EQ(restored.status, 200) << restored.body;

  write_media("attachments", "one-more.pdf");
  const auto files = names_below(backups());
  const int dumps = live().process().count_in_log("Sao lưu: đã dump CSDL (");
  auto manual = api("POST", "/api/tools/backup", "", token());
  EXPECT_EQ(manual.status, 400) << manual.body;
  EXPECT_EQ(error_of(manual), kTooManyToBackUp);
  auto exported = api("GET", "/api/tools/export", "", token());
  EXPECT_EQ(exported.status, 400) << exported.body.substr(0, 300);
  EXPECT_EQ(error_of(exported), kTooManyToBackUp);
  EXPECT_EQ(live().process().count_in_log("Sao lưu: đã dump CSDL ("), dumps) << "refused before the dump";
  EXPECT_EQ(names_below(backups()), files) << "nothing written";
  // The day's automatic backup, which every start takes when it is missing.
  const auto today = backup::auto_backup_file_name(backup::local_date());
  fs::remove(backups() / today);
  live().restart();
  const std::string refused = std::string("Sao lưu tự động thất bại (bỏ qua): ") + kTooManyToBackUp;
  for (int i = 0; i < 600 && live().process().count_in_log(refused) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(live().process().count_in_log(refused), 1) << live().process().log();
  EXPECT_FALSE(fs::exists(backups() / today));
  EXPECT_FALSE(fs::exists(backups() / (today + ".tmp")));

  // The restore holds the same bound, judged before anything changes.
  std::vector<FixtureEntry> entries = {{"database.sql", dump}};
  for (int i = 0; i <= kMediaBound; ++i) entries.push_back({"product_images/z" + std::to_string(i) + ".jpg", "z", 0});
  add_customer("KHMEDIA");
  const auto before = table_data();
  const auto media = media_files();
  const auto backup_files = names_below(backups());
  auto r = restore_by_upload(make_zip(entries));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_of(r), kTooManyToRestore);
  EXPECT_EQ(table_data(), before);
  EXPECT_EQ(media_files(), media);
  EXPECT_EQ(names_below(backups()), backup_files) << "no safety dump, no working file";

  for (const auto& f : media_files()) fs::remove(data_dir() / f);
  fs::remove(backups() / name);
}

}  // namespace
}  // namespace korvani::test::restore_outcomes_test
