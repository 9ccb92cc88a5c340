// The yearly purge of the audit log at start-up.
#include <gtest/gtest.h>

#include "db/db_support.h"
#include "server/audit/audit_store.h"
#include "server/time.h"

namespace korvani {
namespace {

using test::live;
using test::LogCapture;

constexpr std::int64_t kYear = 365 * 86'400;

TEST(AuditPurge, RemovesOnlyRowsOlderThanAYearAndSaysSoOnce) {
  test::Sql sql(live->data_dir());
  auto now = unix_now();
  // The table is emptied first because the expected log message counts the removed rows, and
  // others would change the 2.
  sql.exec("DELETE FROM audit_logs");
  // The 30 seconds on either side of the limit leave room for the time that passes between reading
  // the clock here and the purge reading its own.
  const std::pair<const char*, std::int64_t> rows[] = {
      {"recent", now - 10}, {"inside", now - kYear + 30}, {"old", now - kYear - 30}, {"ancient", 0}};
  for (auto [id, at] : rows)
    sql.exec("INSERT INTO audit_logs (id, at, action, method, path) VALUES ($1, $2, 'create', 'POST', '/api/x')",
             {id, std::to_string(at)});
  {
    LogCapture log;
    audit::purge_old_audit_logs(*live->pool());
    EXPECT_TRUE(log.has("audit: đã dọn 2 dòng nhật ký quá 365 ngày", log::Level::info));
  }
  EXPECT_EQ(sql.scalar("SELECT string_agg(id, ',' ORDER BY id) FROM audit_logs"), "inside,recent");
  // The first capture has ended with its block, so this one sees only the second purge, which
  // finds nothing to remove and must stay silent.
  LogCapture log;
  audit::purge_old_audit_logs(*live->pool());
  EXPECT_TRUE(log.lines().empty());
}

TEST(AuditPurge, AFailureIsLoggedAndNeverThrown) {
  auto pool = live->open_pool(1, std::chrono::seconds(1));
  // Closing the pool beforehand makes the purge fail.
  pool->close();
  LogCapture log;
  EXPECT_NO_THROW(audit::purge_old_audit_logs(*pool));
  EXPECT_EQ(log.count("audit: dọn nhật ký cũ lỗi: ", log::Level::warn), 1);
}

}  // namespace
}  // namespace korvani
