#include <gtest/gtest.h>

#include <fstream>

#include "server/backup/backup_tasks.h"
#include "server/logging.h"
#include "support/server_process.h"

namespace fs = std::filesystem;

namespace korvani::leftovers_test {
namespace {

using Files = std::vector<std::pair<std::string, bool>>;  // a file below the folder, whether it stays

// Writes `files` below `folder`, runs the clean-up there, checks which of them stayed and returns
// the lines it logged.
std::vector<std::string> clean_and_check(const fs::path& folder, const Files& files) {
  for (const auto& [name, kept] : files) test::write_file(folder / name, "x");
  std::vector<std::string> lines;
  log::set_observer([&](std::string_view, log::Level, std::string_view text) { lines.emplace_back(text); });
  backup::clean_backup_leftovers(folder);
  log::set_observer(nullptr);
  for (const auto& [name, kept] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::exists(folder / name), kept);
  }
  return lines;
}

TEST(CleanBackupLeftovers, RemovesOnlyRawDumps) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "backups" / "export-tmp");
  const Files files = {
      {"backups/korvani-auto.sql.tmp", false},  {"backups/dump_20250101.sql", false},
      {"backups/export-tmp/dump_x.sql", false}, {"backups/korvani-auto-2025-01-01.zip", true},
      {"backups/dump_x.sql.zip", true},         {"backups/mydump_x.sql", true},
      {"backups/export-tmp/notes.txt", true},
  };
  const auto lines = clean_and_check(tmp.path(), files);
  EXPECT_EQ(lines, std::vector<std::string>{"Đã xoá 3 file dump thô (chưa gỡ bí mật) còn sót"});

  backup::clean_backup_leftovers(tmp.path() / "missing");  // no folder: nothing to do, no failure
}

TEST(CleanBackupLeftovers, RemovesHalfWrittenUploadsButNoStoredFile) {
  test::TempDir tmp;
  const Files files = {
      {"attachments/.01JABCDEFGHJKMNPQRSTVWXYZ0.part", false},
      {"product_images/.01JABCDEFGHJKMNPQRSTVWXYZ1.part", false},
      {"attachments/.01JABCDEFGHJKMNPQRSTVWXYZ2.part", false},
      // A stored attachment of a client's ".part" file starts with its id, never a dot.
      {"attachments/01JABCDEFGHJKMNPQRSTVWXYZ3.part", true},
      {"attachments/01JABCDEFGHJKMNPQRSTVWXYZ4.pdf", true},
      {"product_images/p1.jpg", true},
      {"product_images/.part", true},
      {"backups/.x.part", true},
  };
  for (const char* folder : {"attachments", "product_images", "backups"}) fs::create_directories(tmp.path() / folder);
  fs::create_directory(tmp.path() / "attachments" / ".folder.part");
  const auto lines = clean_and_check(tmp.path(), files);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "attachments" / ".folder.part"));
  EXPECT_EQ(lines, (std::vector<std::string>{"Đã xoá 1 tệp ghi dở (.part) còn sót trong product_images",
                                             "Đã xoá 2 tệp ghi dở (.part) còn sót trong attachments"}));
}

// A crash while a backup or a safety dump was written leaves it under its unfinished name, and
// one in the middle of a restore leaves that restore's working files: all of them go; a
// finished backup and files of other names stay.
TEST(CleanBackupLeftovers, RemovesUnfinishedBackupsAndRestoreWorkingFiles) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "backups" / "restore-tmp" / "media_01JABCDEFGHJKMNPQRSTVWXYZ0");
  const Files files = {
      {"backups/korvani-auto-2025-01-01.zip.tmp", false},
      {"backups/korvani_20250101_120000.zip.tmp", false},
      {"backups/auto_before_restore_20250101_120000.sql.tmp", false},
      {"backups/restore-tmp/restore_01JABCDEFGHJKMNPQRSTVWXYZ0.sql", false},
      {"backups/restore-tmp/media_01JABCDEFGHJKMNPQRSTVWXYZ0/0", false},
      {"backups/korvani-auto-2025-01-01.zip", true},
      {"backups/auto_before_restore_20250101_120000.sql", true},
      {"backups/notes.txt.tmp", true},
  };
  const auto lines = clean_and_check(tmp.path(), files);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "backups" / "restore-tmp"));
  EXPECT_TRUE(test::names_below(tmp.path() / "backups" / "restore-tmp").empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"Đã xoá 3 file sao lưu ghi dở còn sót",
                                             "Đã xoá 2 tệp làm việc của lần khôi phục bị ngắt còn sót"}));
}

}  // namespace
}  // namespace korvani::leftovers_test
