// The backup pieces without a running program: the secret filter, pg_dump as a child
// process (a fake one), the archive, the backups folder and its configuration, the size guard
// and the hourly loop of the automatic backup.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/zip_reader.h"
#include "server/backup/archive.h"
#include "server/backup/backup_tasks.h"
#include "server/backup/dump.h"
#include "server/backup/extra_copy.h"
#include "server/backup/folder.h"
#include "server/error.h"
#include "server/logging.h"
#include "server/process.h"
#include "support/log_capture.h"
#include "support/server_process.h"

namespace fs = std::filesystem;

namespace korvani::backup::backup_test {
namespace {

using test::read_file;
using test::LogCapture;
using test::TempDir;
using test::write_file;

// In UTC+7 this instant is already 00:30 on 1 February, so code that uses the wrong zone gets the
// day and the month wrong too, not just the hour.
constexpr std::time_t k20250131_1730 = 1738344600;  // 2025-01-31 17:30:00 UTC

// The archive of a dump already in memory, as the backup writes one while its dump streams in.
std::string write_backup_zip(std::string_view dump, const fs::path& data_dir, std::time_t now) {
  // The time is fixed when the writer is made, the dump goes in next, and finish adds the media
  // found below data_dir and hands back the archive's bytes. The dump therefore comes first in the
  // archive, which the tests below rely on when they read entries[0].
  BackupZipWriter writer(now);
  writer.write_dump(dump);
  return writer.finish(data_dir);
}

// Runs a test under a time zone of its choosing, the process's own restored afterwards.
class ZoneGuard {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer hold it afterwards. tzset then makes the C library take up the new zone.
  explicit ZoneGuard(const char* zone) {
    if (const char* saved = std::getenv("TZ")) old_ = saved;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A TZ that was unset is removed again rather than set to an empty text, since an empty TZ means
  // UTC and not the machine's own zone.
  ~ZoneGuard() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is a different state from TZ being set to an empty
  // text.
  std::optional<std::string> old_;
};

// ---- the secret filter ----

TEST(StripDumpSecrets, DropsTheTokenSecretAndEverySessionRowOnly) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  // A row goes when its key column is exactly jwt_secret: jwt_secret_old stays, and so does a row
  // that holds jwt_secret in another column. Which column is the key is read from the COPY head,
  // as the case with the key in second place shows. The block's own head and end line are kept
  // even when all of its rows go, so the dump still loads.
  const Case cases[] = {
      {"key first",
       "COPY public.app_config (key, value, updated_at) FROM stdin;\njwt_secret\tabc\t1\njwt_secret_old\tx\t2\n"
       "company_name\tjwt_secret\t3\n\\.\n",
       "COPY public.app_config (key, value, updated_at) FROM stdin;\njwt_secret_old\tx\t2\n"
       "company_name\tjwt_secret\t3\n\\.\n"},
      {"quoted key second",
       "COPY public.app_config (value, \"key\", updated_at) FROM stdin;\nabc\tjwt_secret\t1\njwt_secret\tcompany\t2\n\\.\n",
       "COPY public.app_config (value, \"key\", updated_at) FROM stdin;\njwt_secret\tcompany\t2\n\\.\n"},
      {"sessions block",
       "COPY public.local_sessions (id, user_id, refresh_token_hash, expires_at, created_at) FROM stdin;\n"
       "s1\tu1\th1\t9\t1\ns2\tu1\th2\t9\t1\n\\.\nCOPY public.products (id, name) FROM stdin;\np1\tjwt_secret\n\\.\n",
       "COPY public.local_sessions (id, user_id, refresh_token_hash, expires_at, created_at) FROM stdin;\n"
       "\\.\nCOPY public.products (id, name) FROM stdin;\np1\tjwt_secret\n\\.\n"},
      {"insert lines",
       "INSERT INTO public.app_config VALUES ('jwt_secret', 's', 1);\n"
       "INSERT INTO app_config VALUES ('company_name', 'x', 1);\n"
       "INSERT INTO \"local_sessions\" VALUES ('s1');\nINSERT INTO public.local_sessions VALUES ('s2');\n"
       "INSERT INTO local_sessions (id) VALUES ('s3');\nINSERT INTO public.products VALUES ('jwt_secret');\n",
       "INSERT INTO app_config VALUES ('company_name', 'x', 1);\nINSERT INTO public.products VALUES ('jwt_secret');\n"},
      {"CRLF, and an end line with CR closes the block",
       "COPY app_config (key, value, updated_at) FROM stdin;\r\njwt_secret\ts\t1\r\nother\tv\t1\r\n\\.\r\n"
       "jwt_secret\tafter the block\t1\r\n",
       "COPY app_config (key, value, updated_at) FROM stdin;\r\nother\tv\t1\r\n\\.\r\n"
       "jwt_secret\tafter the block\t1\r\n"},
      {"empty", "", ""},
      {"last line without LF", "SET x = 1;\nSELECT 1;", "SET x = 1;\nSELECT 1;"},
      {"last row without LF",
       "COPY app_config (key, value, updated_at) FROM stdin;\ncompany\tv\t1\njwt_secret\ts\t1",
       "COPY app_config (key, value, updated_at) FROM stdin;\ncompany\tv\t1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto once = strip_dump_secrets(c.input);
    EXPECT_EQ(once, c.expected);
    // A dump that was already filtered can pass through the filter again without losing further
    // rows.
    EXPECT_EQ(strip_dump_secrets(once), once) << "a second pass changes nothing";
    // As it streams from pg_dump: lines cut anywhere between pieces.
    for (std::size_t size : {1, 2, 3, 7, 64}) {
      // Each piece size gets a new filter, because it carries an unfinished line and the current
      // COPY block from one feed to the next.
      DumpSecretFilter filter;
      std::string out;
      auto sink = [&](std::string_view kept) { out.append(kept); };
      // substr stops at the end of the input, so the last piece may be shorter: 10 bytes in pieces
      // of 7 arrive as 7 and 3. Empty input is never fed, and finish alone has to cope with it.
      for (std::size_t at = 0; at < c.input.size(); at += size) filter.feed(std::string_view(c.input).substr(at, size), sink);
      // finish tells the filter that no more bytes will come, so a last line without LF can be
      // settled: "SELECT 1;" is passed on, while an unfinished jwt_secret row is dropped.
      filter.finish(sink);
      EXPECT_EQ(out, c.expected) << "pieces of " << size;
    }
  }
}

// ---- pg_dump as a child process ----

fs::path fake_program(const fs::path& dir, const std::string& name, const std::string& body) {
  // The child is a real shell script, so arguments, environment, pipes and exit status go through
  // the system just as they do with pg_dump itself.
  auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  // pg_dump runs as the database server's account when we are root: the folder becomes its own.
  EXPECT_TRUE(chown_for_dropped_root(dir.string()));
  return path;
}

// Counts pieces, not bytes: 2000 times "ễ" is 2000 characters but 6000 bytes in UTF-8.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Turns the outcome into text that a test can compare. Only the program's own Error is caught; an
// exception of another type escapes and fails the test.
std::string failure_of(const fs::path& program) {
  try {
    run_pg_dump(program, "5432", "postgres", "pw", "korvani", {});
  } catch (const Error& e) {
    // error_text works on the exception in flight, so the call has to stay inside the handler,
    // where current_exception still refers to it.
    return error_text(std::current_exception());
  }
  // A visible marker instead of an empty text, so a run that wrongly succeeds can't be taken for a
  // failure without a message.
  return "<no failure>";
}

TEST(RunPgDump, FailuresKeepTheFirst2000CharactersOfStandardErrorAndTellASignal) {
  TempDir tmp;
  // Three-byte characters show that the limit counts characters: a cut after 2000 bytes would
  // leave 666 whole ones and part of another.
  write_file(tmp.path() / "err.txt", repeat("ễ", 5000));
  auto exit_one = fake_program(tmp.path(), "exit1", "cat '" + (tmp.path() / "err.txt").string() + "' >&2\nexit 1\n");
  EXPECT_EQ(failure_of(exit_one), "pg_dump lỗi (mã Some(1)): " + repeat("ễ", 2000));

  // In the shell $$ is the script's own process id, so it kills itself with signal 9 after writing
  // its line. A process ended by a signal has no exit code, which the message shows as None, and
  // what it wrote before is still reported.
  auto killed = fake_program(tmp.path(), "killed", "echo boom >&2\nkill -9 $$\n");
  EXPECT_EQ(failure_of(killed), "pg_dump lỗi (mã None): boom\n");

  // The words after the prefix come from the system and may differ between machines, so only the
  // beginning is compared; rfind from position 0 matches nowhere else.
  auto missing = failure_of(tmp.path() / "no-such-program");
  EXPECT_EQ(missing.rfind("Không chạy được pg_dump: ", 0), 0u) << missing;
}

TEST(RunPgDump, PasswordOnlyInTheEnvironmentFixedArgumentsAndAFilteredDump) {
  TempDir tmp;
  // The script leaves what it saw in these files, since its standard output is taken up by the
  // dump.
  const auto args = tmp.path() / "args.txt", env = tmp.path() / "env.txt", uid = tmp.path() / "uid.txt";
  // 300 KB on standard error before any output: more than a pipe holds, so reading one pipe
  // to its end before the other would leave the child stuck.
  auto program = fake_program(tmp.path(), "pg_dump",
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() +
                                  "'\nenv > '" + env.string() + "'\nid -u > '" + uid.string() +
                                  "'\nhead -c 300000 /dev/zero >&2\n"
                                  "printf 'COPY public.app_config (key, value, updated_at) FROM stdin;\\n"
                                  "jwt_secret\\tS\\t1\\nname\\tShop\\t1\\n\\\\.\\n'\n");
  // The caller's two options land after the fixed ones in the argument list, and the jwt_secret
  // row that the script prints is gone from the returned text.
  auto dump = run_pg_dump(program, "5544", "postgres", "secret-pw", "korvani", {"--clean", "--if-exists"});
  EXPECT_EQ(dump, "COPY public.app_config (key, value, updated_at) FROM stdin;\nname\tShop\t1\n\\.\n");
  // Comparing the whole list, not just some options, also proves that the password is not among
  // the arguments, which other processes on the machine can see in a process listing.
  EXPECT_EQ(read_file(args),
            "-h\n127.0.0.1\n-p\n5544\n-U\npostgres\n-d\nkorvani\n-F\np\n--no-owner\n--no-privileges\n--no-blobs\n"
            "--no-comments\n--clean\n--if-exists\n");
  // The newline in front ties the match to the start of a line, so a variable whose name merely
  // ends in PGPASSWORD does not count.
  EXPECT_NE(read_file(env).find("\nPGPASSWORD=secret-pw\n"), std::string::npos);
  // Never as root.
  if (::geteuid() == 0) {
    EXPECT_NE(read_file(uid), "0\n");
  }
}

// ---- the archive ----

TEST(BackupZip, WithoutMediaFoldersOnlyTheFilteredDump) {
  TempDir tmp;
  auto zip = write_backup_zip("SET a = 1;\nINSERT INTO app_config VALUES ('jwt_secret', 'x', 1);\n", tmp.path(),
                              k20250131_1730);
  // Neither media folder exists here. Their absence is no error and leaves no empty folder entries
  // in the archive.
  auto entries = test::read_zip(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "database.sql");
  EXPECT_EQ(entries[0].data, "SET a = 1;\n");
}

TEST(BackupZip, TakesTheFilesDirectlyInsideTheMediaFoldersWithOneTime) {
  TempDir tmp;
  // In this zone the local time is 00:30 on 1 February while UTC has 17:30 on 31 January, so
  // entries stamped with local time would fail both the date and the time check below.
  ZoneGuard zone("Asia/Ho_Chi_Minh");  // the zip writer's own fields follow local time
  const auto& d = tmp.path();
  fs::create_directories(d / "product_images" / "sub");
  fs::create_directories(d / "attachments");
  write_file(d / "product_images" / "a.jpg", "AAA");
  // Lies one level too deep: only files directly inside a media folder are taken, and the set of
  // names below must not contain it.
  write_file(d / "product_images" / "sub" / "deep.jpg", "deep");
  write_file(d / "outside.png", "target bytes");
  // The link is followed: the archive gets an entry under the link's name with the target's bytes.
  // The target lies outside the media folders and gets no entry of its own.
  fs::create_symlink(d / "outside.png", d / "product_images" / "link.png");
  write_file(d / "attachments" / "hoá đơn.pdf", std::string(100000, 'x'));
  auto entries = test::read_zip(write_backup_zip("SELECT 1;\n", d, k20250131_1730));

  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "database.sql");
  // A folder is listed in no particular order, so the names are compared as a set; only the dump's
  // place at the front is fixed.
  std::set<std::string> names;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    names.insert(e.name);
    EXPECT_EQ(e.method, 8) << "Deflate";
    EXPECT_FALSE(e.zip64_marks);
    // A DOS date packs the years since 1980, the month and the day: 31 January 2025 is (45 << 9) |
    // (1 << 5) | 31 = 23103. The time 17:30:00 is (17 << 11) | (30 << 5) = 35776.
    EXPECT_EQ(e.dos_date, test::dos_date_of(k20250131_1730)) << "UTC date";
    EXPECT_EQ(e.dos_time, test::dos_time_of(k20250131_1730)) << "UTC time";
    if (e.unix_mtime) {
      EXPECT_EQ(*e.unix_mtime, k20250131_1730) << "the Unix time field, where there is one";
    }
    if (e.name == "product_images/link.png") {
      EXPECT_EQ(e.data, "target bytes");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"database.sql", "product_images/a.jpg", "product_images/link.png",
                                          "attachments/hoá đơn.pdf"}));
  // Before the zip format's first day the fields hold that day.
  auto early = test::read_zip(write_backup_zip("", d, 100));
  // A clock at 100 seconds after 1970 lies before 1980, where the year field would be negative.
  // The date is raised to 1 January 1980, year 0, month 1 and day 1, and the time to midnight.
  EXPECT_EQ(early[0].dos_date, (0 << 9) | (1 << 5) | 1);
  EXPECT_EQ(early[0].dos_time, 0);
}

TEST(BackupZip, AListedFileThatCannotBeReadFailsTheWholeArchive) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "attachments");
  // A regular file whose every read fails, even for root.
  fs::create_symlink("/proc/self/mem", tmp.path() / "attachments" / "broken.bin");
  // The dump has already gone into the writer when finish meets this file. The exception means
  // that no archive comes back, so a backup lacking an attachment can't pass for a complete one.
  EXPECT_THROW(write_backup_zip("SELECT 1;\n", tmp.path(), k20250131_1730), Error);
}

// ---- the backups folder ----

std::string auto_name(int day, const char* ext = ".zip") {
  char text[64];
  // The day is padded to two digits, so the names sort as text in the order of their dates: day 2
  // gives korvani-auto-2025-03-02.zip.
  std::snprintf(text, sizeof text, "korvani-auto-2025-03-%02d%s", day, ext);
  return text;
}

TEST(BackupFolder, PruneKeepsTheFourteenNewestAutomaticBackups) {
  TempDir tmp;
  // Day 2 has both a .zip and a .sql, so with days 3 to 15 there are 3 + 13 = 16 automatic
  // backups. Keeping fourteen removes two: day 1 and the .sql of day 2.
  std::vector<std::string> names = {auto_name(1), auto_name(2), auto_name(2, ".sql")};
  for (int day = 3; day <= 15; ++day) names.push_back(auto_name(day));
  // None of these counts toward the fourteen or is deleted, however old its date. The first one
  // looks automatic, but month 13 makes its name no valid date.
  const std::vector<std::string> others = {"korvani-auto-2025-13-01.zip", "korvani-daily-2020-01-01.sql",
                                           "korvani_20250101_000000.zip", "auto_before_restore_20250101_000000.sql"};
  for (const auto& n : names) write_file(tmp.path() / n, "x");
  for (const auto& n : others) write_file(tmp.path() / n, "x");

  auto deleted = prune_auto_backups(tmp.path());
  // The order in which prune_auto_backups reports its deletions is not part of the check, so they
  // are sorted first.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{auto_name(1), auto_name(2, ".sql")}))
      << "the .sql of a date counts as older than its .zip";
  for (const auto& n : others) EXPECT_TRUE(fs::exists(tmp.path() / n)) << n;
  EXPECT_TRUE(prune_auto_backups(tmp.path()).empty()) << "fourteen are kept as they are";

  // A name is automatic only with a real date in it: month 13 and a missing date both fall back to
  // manual. A safety dump keeps its kind with a number after its time.
  const std::pair<const char*, const char*> kinds[] = {
      {"korvani-auto-2025-13-01.zip", "manual"},     {"korvani-auto-2025-03-01.sql", "auto"},
      {"korvani-daily-2020-01-01.sql", "legacy_auto"}, {"auto_before_restore_20250101_000000_1.sql", "before_restore"},
      {"korvani_20250101_000000.zip", "manual"},      {"korvani-auto-.zip", "manual"}};
  for (auto [name, kind] : kinds) EXPECT_EQ(backup_kind_word(backup_kind(name)), kind) << name;
}

TEST(BackupFolder, StampsAtUtcPlusSevenAndAutomaticNamesOnTheLocalDate) {
  // No zone is set here: the stamp adds a fixed seven hours, 17:30 to 00:30 of the next day,
  // whatever the process's zone is.
  EXPECT_EQ(file_timestamp(k20250131_1730), "20250201_003000");
  {
    // The block ends this guard before the next one is made, so the second guard saves the
    // original zone and not this one. In this zone 23:30 UTC is 06:30 on 1 February.
    ZoneGuard zone("Asia/Ho_Chi_Minh");
    EXPECT_EQ(auto_backup_file_name(local_date(1738366200)), "korvani-auto-2025-02-01.zip") << "23:30 UTC";
  }
  ZoneGuard zone("UTC");
  EXPECT_EQ(auto_backup_file_name(local_date(1738366200)), "korvani-auto-2025-01-31.zip");
}

TEST(BackupConfigFile, ReadsWhatItCanAndAlwaysWritesAllSixKeys) {
  TempDir tmp;
  EXPECT_EQ(load_backup_config(tmp.path()), BackupConfig{}) << "no file";
  // A key that is missing takes its default and an unknown one is ignored; the save below then
  // drops the unknown key.
  write_file(backup_config_path(tmp.path()), "{\"extra_dir\": \"/mnt/usb\", \"unknown\": 1}");
  auto c = load_backup_config(tmp.path());
  EXPECT_EQ(c, BackupConfig{.extra_dir = "/mnt/usb"});
  save_backup_config(tmp.path(), c);
  // The text is compared byte for byte: unset values are written as null rather than left out, the
  // order of the keys is fixed, and no newline follows the brace.
  EXPECT_EQ(read_file(backup_config_path(tmp.path())),
            "{\n  \"extra_dir\": \"/mnt/usb\",\n  \"last_extra_ok_at\": null,\n  \"last_extra_error\": null,\n"
            "  \"last_extra_error_at\": null,\n  \"last_auto_at\": null,\n  \"last_auto_error\": null\n}");
  EXPECT_FALSE(fs::exists(tmp.path() / "backup-config.json.tmp"));
  // Not JSON, JSON that is no object, and a known key with a value of the wrong type. Each gives
  // the plain defaults instead of an error or a partly filled configuration.
  for (const char* broken : {"not json", "[1]", "{\"last_auto_at\": \"soon\"}"}) {
    write_file(backup_config_path(tmp.path()), broken);
    EXPECT_EQ(load_backup_config(tmp.path()), BackupConfig{}) << broken;
  }
}

// ---- the extra folder ----

TEST(ExtraCopy, BlankFolderIsNoFolderAndACopyReplacesAFileOfItsName) {
  TempDir tmp;
  const auto backup = tmp.path() / "korvani_20250101_000000.zip";
  write_file(backup, "new archive");
  save_backup_config(tmp.path(), {.extra_dir = "   "});
  // The result is the error text, so nullopt stands both for a copy that worked and for no copy
  // wanted. The saved status tells the two apart: it stays untouched when the folder is blank.
  EXPECT_EQ(copy_to_extra_backup_dir(tmp.path(), backup, 100), std::nullopt);
  EXPECT_EQ(load_backup_config(tmp.path()), BackupConfig{.extra_dir = "   "}) << "no status change";

  const auto usb = tmp.path() / "usb";
  fs::create_directories(usb);
  write_file(usb / backup.filename(), "an older file of that name");
  // Spaces around the folder are ignored when the path is used. The old error is there to show
  // that a copy that works clears it.
  save_backup_config(tmp.path(),
                     {.extra_dir = " " + usb.string() + " ", .last_extra_error = "old", .last_extra_error_at = 5});
  EXPECT_EQ(copy_to_extra_backup_dir(tmp.path(), backup, 100), std::nullopt);
  EXPECT_EQ(read_file(usb / backup.filename()), "new archive");
  EXPECT_EQ(test::file_mode(usb / backup.filename()), 0600u);
  EXPECT_FALSE(fs::exists(usb / (backup.filename().string() + ".tmp")));
  auto c = load_backup_config(tmp.path());
  EXPECT_EQ(c.last_extra_ok_at, 100);
  EXPECT_EQ(c.last_extra_error, std::nullopt);
  EXPECT_EQ(c.last_extra_error_at, std::nullopt);

  // A folder text the system cannot take as it stands is refused, not cut short.
  save_backup_config(tmp.path(), {.extra_dir = usb.string() + std::string(1, '\0') + "x"});
  // The NUL byte ends a C string, so a plain system call would see only the path of the usb
  // folder, which exists, and the copy would land there without a word.
  EXPECT_EQ(copy_to_extra_backup_dir(tmp.path(), backup, 200), std::string(kAbsoluteFolderText));
}

// ---- the automatic backup ----

CivilDate march(unsigned day) { return {2025, 3, day}; }

TEST(SizeGuard, RefusesANewBackupBelowHalfOfItsBase) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> files;  // written in this order, a second apart
    std::uint64_t archive, dump;
    std::optional<std::string> refused_base;  // the base named in the refusal
  };
  // Half is rounded down: 99 / 2 = 49, so 49 bytes after 99 pass although they are just below the
  // exact half, and an empty base refuses nothing. A .zip base is measured against the new archive
  // and a .sql base against the new dump: after a .sql of 100 bytes, a dump of 60 passes and one
  // of 40 does not, whatever the archive's size.
  const Case cases[] = {
      {"49 after 100", {{auto_name(9), 100}}, 49, 1000, auto_name(9)},
      {"50 after 100", {{auto_name(9), 100}}, 50, 1000, std::nullopt},
      {"49 after 99", {{auto_name(9), 99}}, 49, 1000, std::nullopt},
      {"after an empty file", {{auto_name(9), 0}}, 1, 1, std::nullopt},
      {"the newest earlier day is the base", {{auto_name(8), 1000}, {auto_name(9), 100}}, 50, 50, std::nullopt},
      {"today's own file is no predecessor", {{auto_name(10), 1000}}, 10, 10, std::nullopt},
      {"an old plain dump is compared with the new dump", {{auto_name(9, ".sql"), 100}}, 10, 60, std::nullopt},
      {"a small new dump after a plain dump", {{auto_name(9, ".sql"), 100}}, 90, 40, auto_name(9, ".sql")},
      {"a later manual backup is the new base", {{auto_name(9), 100}, {"korvani_20250309_120000.zip", 40}}, 30, 30,
       std::nullopt},
      {"below half of the manual base", {{auto_name(9), 100}, {"korvani_20250309_120000.zip", 40}}, 19, 19,
       "korvani_20250309_120000.zip"},
      {"an older manual backup does not count", {{"korvani_20250301_120000.zip", 40}, {auto_name(9), 100}}, 30, 30,
       auto_name(9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // Files written in quick succession could carry the same time, and whether a manual backup is
    // later than the automatic one depends on it. The times are therefore set by hand, one second
    // further for each file.
    struct timespec when[2] = {{1741500000, 0}, {1741500000, 0}};
    for (const auto& [name, size] : c.files) {
      write_file(tmp.path() / name, std::string(size, 'z'));
      ::utimensat(AT_FDCWD, (tmp.path() / name).c_str(), when, 0);
      when[0].tv_sec = when[1].tv_sec += 1;
    }
    // Day 10 is the day being backed up. A file already dated that day is skipped as a base, since
    // the new backup would replace it.
    auto refusal = size_guard_refusal(tmp.path(), march(10), c.archive, c.dump);
    if (!c.refused_base) {
      EXPECT_EQ(refusal, std::nullopt);
      continue;
    }
    const auto base = tmp.path() / *c.refused_base;
    // The refusal names the size that was really compared, so the expected text picks the dump's
    // size for a .sql base and the archive's for the others.
    const bool plain = base.extension() == ".sql";
    EXPECT_EQ(refusal, "Bỏ qua sao lưu tự động: bản mới (" + std::to_string(plain ? c.dump : c.archive) +
                           " bytes) < 50% bản gần nhất " + base.string() + " (" +
                           std::to_string(fs::file_size(base)) + " bytes) — có thể DB trắng. GIỮ các bản cũ.");
  }
}

TEST(AutoBackupJob, ARefusedBackupWritesAndPrunesNothing) {
  TempDir tmp;
  const auto folder = ensure_backups_folder(tmp.path());
  EXPECT_EQ(test::file_mode(folder), 0700u);
  for (unsigned day = 1; day <= 15; ++day) write_file(folder / auto_name(static_cast<int>(day)), std::string(100000, 'z'));
  const auto final_path = folder / auto_backup_file_name(march(20));
  const auto tmp_path = folder / (final_path.filename().string() + ".tmp");
  // The second field is the size of the dump before compression, ten bytes here. The archive is
  // far below 50000, half of the newest backup, so the guard refuses it.
  const BuiltArchive small{write_backup_zip("SELECT 1;\n", tmp.path(), k20250131_1730), 10};
  EXPECT_THROW(auto_backup_job(small, tmp.path(), folder, tmp_path, final_path, march(20), k20250131_1730), Error);
  EXPECT_FALSE(fs::exists(final_path));
  EXPECT_FALSE(fs::exists(tmp_path));
  // Fifteen files are one more than pruning would leave, so this count also proves that the
  // refused run never reached the pruning.
  EXPECT_EQ(list_file_names(folder).size(), 15u);

  // Accepted: written 0600 through the temporary name, then the folder is pruned.
  std::string noise(200000, '\0');
  std::uint32_t x = 12345;
  // A fixed start value gives the same bytes on every run, and the top eight bits of each step
  // look random enough that Deflate can't shrink them much. The archive thus stays well above the
  // guard's limit of 50000 bytes.
  for (auto& ch : noise) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // compresses badly
  const BuiltArchive large{write_backup_zip(noise, tmp.path(), k20250131_1730), noise.size()};
  auto written = auto_backup_job(large, tmp.path(), folder, tmp_path, final_path, march(20), k20250131_1730);
  EXPECT_EQ(written, final_path);
  EXPECT_EQ(test::file_mode(final_path), 0600u);
  EXPECT_FALSE(fs::exists(tmp_path));
  // The new file makes sixteen, and pruning to fourteen takes days 1 and 2.
  EXPECT_EQ(list_file_names(folder).size(), 14u);
  EXPECT_FALSE(fs::exists(folder / auto_name(1)));
}

TEST(AutoBackupPass, WithoutPgDumpWarnsAndKeepsTheStatus) {
  TempDir tmp;
  save_backup_config(tmp.path(), {.last_auto_at = 7, .last_auto_error = "earlier failure"});
  LogCapture log;
  AutoBackupInputs inputs{tmp.path() / "no-postgres", "postgres", "pw", 5432};
  // A missing pg_dump is an outcome of its own and not an exception: it is logged as one warning,
  // and the saved time and error of earlier passes stay as they were.
  EXPECT_EQ(auto_backup_pass(tmp.path(), inputs, k20250131_1730), PassOutcome::no_pg_dump);
  EXPECT_EQ(log.texts(log::Level::warn),
            std::vector<std::string>{"Không tìm thấy pg_dump trong " + inputs.install_root.string() +
                                     " — bỏ qua sao lưu"});
  EXPECT_EQ(load_backup_config(tmp.path()), (BackupConfig{.last_auto_at = 7, .last_auto_error = "earlier failure"}));

  // The day's archive already there: the pass is done before it looks for pg_dump.
  write_file(tmp.path() / "backups" / auto_backup_file_name(local_date(k20250131_1730)), "x");
  // The file is named through the same local_date call that picks the day of the pass, so the
  // check holds in whatever zone the machine runs.
  EXPECT_EQ(auto_backup_pass(tmp.path(), inputs, k20250131_1730), PassOutcome::day_done);
}

TEST(AutoBackupLoop, PassesHourlyAndPurgesOnceAfterLocalMidnight) {
  TempDir tmp;
  // Under UTC, midnight falls between the second and third pass. In UTC+7 the first pass would be
  // at 05:30 and the fifth at 09:30, with no midnight between them and so no purge.
  ZoneGuard zone("UTC");
  LogCapture log;
  std::time_t now = 1741559400;  // 2025-03-09 22:30 UTC
  std::vector<std::string> events;
  int sleeps = 0;
  AutoBackupLoop loop;
  loop.data_dir = [&] { return tmp.path(); };
  // Without pg_dump every pass ends at once with a warning, and that warning is what the observer
  // below records as a pass.
  loop.inputs = {tmp.path() / "no-postgres", "postgres", "pw", 5432};
  loop.now = [&] { return now; };
  // Stands in for waiting: it moves the fake clock forward by the pause and tells the loop whether
  // to go on. The fifth call returns false, which is the loop's only way out here.
  loop.sleep = [&](std::chrono::seconds pause) {
    events.push_back("sleep " + std::to_string(pause.count()));
    now += pause.count();
    return ++sleeps < 5;
  };
  loop.purge = [&] { events.push_back("purge"); };
  log::set_observer([&](std::string_view, log::Level level, std::string_view) {
    if (level == log::Level::warn) events.push_back("pass");
  });
  // The loop runs on this thread and returns after the fifth sleep, so the events are complete
  // when they are compared. Starting up does not count as a new day: the first pass has no purge
  // after it.
  run_auto_backup_loop(loop);
  // Passes at 22:30, 23:30, 00:30 (the first of the new day: then the purge), 01:30, 02:30.
  EXPECT_EQ(events, (std::vector<std::string>{"pass", "sleep 3600", "pass", "sleep 3600", "pass", "purge",
                                              "sleep 3600", "pass", "sleep 3600", "pass", "sleep 3600"}));
}

}  // namespace
}  // namespace korvani::backup::backup_test
