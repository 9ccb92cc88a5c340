// The restore's readers on their own: the backup archive in every compression method a backup
// may carry, the names it may write, the bounds on what it inflates to, and the checks that a
// dump is whole and runs no command.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "backup/zip_fixture.h"
#include "server/backup/inflate64.h"
#include "server/backup/zip_read.h"
#include "server/restore/dump_check.h"
#include "server/restore/engine.h"
#include "server/restore/judgement.h"

namespace korvani::test::restore_reader_test {
namespace {

using backup::ArchiveBounds;
using backup::CorruptArchive;
using backup::read_backup_archive;

// The standard fixes the output of mt19937 for a given seed, so the same seed gives the same bytes
// on every platform and a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Takes the low eight bits of each number, so all byte values can occur, including NUL and line
  // ends.
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Text that repeats across more than 32 KiB, so a Deflate64 stream reaches back past the
// window of plain deflate, and runs longer than 258 bytes.
std::string sample_dump() {
  std::string s = "-- PostgreSQL database dump\n";
  const std::string noise = random_bytes(40000, 7);
  // The second copy of the noise starts 40000 + 5000 = 45000 bytes after the first. That is beyond
  // the 32768 that plain deflate can reach back, but within the 65536 of Deflate64. The run of
  // 5000 equal bytes gives matches longer than 258.
  s += noise + std::string(5000, 'a') + noise + "\n-- PostgreSQL database dump complete\n";
  return s;
}

TEST(RestoreArchive, ReadsEveryCompressionMethodABackupMayCarry) {
  const std::string dump = sample_dump();
  const std::string image = random_bytes(3000, 3);
  for (int method : {0, 8, 9, 12, 14, 93, 95}) {
    SCOPED_TRACE(method);
    // Both entries use the same method, so each decoder handles a large text and a small block
    // that hardly compresses, one after the other in the same archive.
    auto zip = make_zip({{"database.sql", dump, method}, {"product_images/p.jpg", image, method}});
    auto content = read_backup_archive(zip);
    ASSERT_TRUE(content.dump);
    // Compared inside EXPECT_TRUE so that a mismatch does not print some 85 KB of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(*content.dump == dump);
    ASSERT_EQ(content.media.size(), 1u);
    EXPECT_EQ(content.media[0].first, "product_images/p.jpg");
    EXPECT_TRUE(content.media[0].second == image);
  }
}

TEST(RestoreArchive, KeepsOnlySafeMediaNamesAndTheLastDump) {
  // The fields after the data are the method, then the marks for a symbolic link, for encryption
  // and for a wrong CRC. The entries cover parent steps, absolute paths with either slash, colons,
  // a name outside the media folders and a link.
  auto zip = make_zip({
      {"database.sql", "first"},
      {"product_images/", ""},
      {"product_images/a.jpg", "A"},
      {"product_images/sub/b.png", "B"},
      {"attachments/../evil.txt", "x"},
      {"/abs.txt", "x"},
      {"\\abs.txt", "x"},
      {"x:y.txt", "x"},
      {"attachments/c:d.txt", "x"},
      {"notes.txt", "x"},
      {"attachments/link", "/etc/passwd", 8, true},
      {"attachments/doc.pdf", "D", 0},
      {"database.sql", "second"},
  });
  // Unwanted names are passed over one by one and do not make the archive corrupt, so the good
  // entries around them are still read.
  auto content = read_backup_archive(zip);
  ASSERT_TRUE(content.dump);
  EXPECT_EQ(*content.dump, "second");
  // The kept files come in the archive's order. A file in a subfolder is accepted here, although
  // the backup itself takes only files directly inside a media folder.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"product_images/a.jpg", "A"}, {"product_images/sub/b.png", "B"}, {"attachments/doc.pdf", "D"}};
  EXPECT_EQ(content.media, expected);
}

TEST(RestoreArchive, ArchiveWithoutDumpGivesNone) {
  auto content = read_backup_archive(make_zip({{"readme.txt", "hi"}}));
  // An archive without a dump is still a readable archive: no exception is thrown, so the caller
  // has to look at the optional before using it.
  EXPECT_FALSE(content.dump);
}

TEST(RestoreArchive, RefusesBrokenArchivesWhole) {
  const std::string dump = sample_dump();
  const auto good = make_zip({{"database.sql", dump}});
  struct Case {
    std::string what;
    std::string bytes;
  };
  // A zip's end record takes 22 bytes when it has no comment, so a cut of 30 also eats into the
  // directory before it. In the last case the dump is intact and one media file is damaged: the
  // archive is refused all the same, so no restore starts from part of it.
  const Case cases[] = {
      {"random after PK", "PK" + random_bytes(100, 11)},
      {"cut in the central directory", good.substr(0, good.size() - 30)},
      {"encrypted entry", make_zip({{"database.sql", dump, 0, false, true}})},
      {"CRC mismatch", make_zip({{"database.sql", dump, 8, false, false, true}})},
      {"CRC mismatch, deflate64", make_zip({{"database.sql", dump, 9, false, false, true}})},
      {"CRC mismatch in a media entry", make_zip({{"database.sql", dump}, {"attachments/a", "abc", 0, false, false, true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(read_backup_archive(c.bytes), CorruptArchive);
  }
}

TEST(RestoreArchive, RefusesEntriesThatInflatePastTheBounds) {
  const std::string big(50000, 'z');
  // The methods have decoders of their own, and each of these has to stop at the same bound.
  for (int method : {8, 9, 95}) {
    SCOPED_TRACE(method);
    auto zip = make_zip({{"database.sql", big, method}, {"attachments/a", big, method}});
    // The first bound holds for a single entry and the second for all entries together. 50000
    // bytes are one too many for 49999; with 50000 each entry fits, but their sum of 100000 breaks
    // 99999. Reaching a bound exactly is allowed, as the last call shows.
    EXPECT_THROW(read_backup_archive(zip, ArchiveBounds{49999, 1 << 20}), CorruptArchive);
    EXPECT_THROW(read_backup_archive(zip, ArchiveBounds{50000, 99999}), CorruptArchive) << "the sum counts";
    EXPECT_NO_THROW(read_backup_archive(zip, ArchiveBounds{50000, 100000}));
  }
}

// The count of media files is judged before anything is inflated; folder entries, unsafe
// names and names outside the media folders are no media files.
TEST(RestoreArchive, RefusesMoreMediaFilesThanTheBound) {
  // Three of these count: a.jpg, b.pdf and sub/c.pdf. The dump, the folder entry, the path with a
  // parent step and notes.txt do not.
  auto zip = make_zip({
      {"database.sql", "dump"},
      {"product_images/", ""},
      {"product_images/a.jpg", "A"},
      {"attachments/../evil.txt", "x"},
      {"notes.txt", "x"},
      {"attachments/b.pdf", "B"},
      {"attachments/sub/c.pdf", "C"},
  });
  // Changes the media count alone and leaves the other bounds at their defaults, so nothing else
  // can cause the refusal.
  auto bounds = [](std::size_t media) {
    ArchiveBounds b;
    b.media_entries = media;
    return b;
  };
  EXPECT_EQ(read_backup_archive(zip, bounds(3)).media.size(), 3u);
  EXPECT_THROW(read_backup_archive(zip, bounds(2)), backup::TooManyMediaEntries);
  // Refused before the sink saw an entry.
  struct Counting : backup::ArchiveEntrySink {
    // Counts how many entries the reader opened. Zero after the refusal means that a sink which
    // writes files has nothing to clean up.
    int begun = 0;
    void begin(std::string_view, bool) override { ++begun; }
    void write(std::string_view) override {}
    void end() override {}
  } sink;
  EXPECT_THROW(read_backup_archive(zip, sink, bounds(2)), backup::TooManyMediaEntries);
  EXPECT_EQ(sink.begun, 0);
}

TEST(Deflate64, RefusesDamagedStreams) {
  std::string out;
  // Empty input is damaged and not an empty result, since a deflate stream needs at least one
  // block marked as the last.
  EXPECT_EQ(backup::inflate64("", 100, out), backup::InflateStatus::corrupt);
  // The bits of 0x07 are read from the lowest: 1 marks the last block and the next two give type
  // 3, which the format reserves.
  EXPECT_EQ(backup::inflate64(std::string("\x07", 1), 100, out), backup::InflateStatus::corrupt) << "block type 3";
  // A stored block whose length and its complement disagree.
  EXPECT_EQ(backup::inflate64(std::string("\x01\x05\x00\x00\x00", 5), 100, out), backup::InflateStatus::corrupt);
  // Damaged streams may have left bytes in the output, so it is emptied before its content is
  // compared.
  out.clear();
  // The byte 01 marks a last, stored block; 03 00 is the length 3 and fc ff its complement 0xFFFC.
  // The literal is split because a, b and c are hex digits and would be read as part of the \xff
  // escape. The size 8 is given because the bytes contain a NUL.
  EXPECT_EQ(backup::inflate64(std::string("\x01\x03\x00\xfc\xff" "abc", 8), 100, out), backup::InflateStatus::ok);
  EXPECT_EQ(out, "abc");
  // The published check value of CRC-32 for these nine digits, so a wrong polynomial, start value
  // or bit order shows here.
  EXPECT_EQ(backup::zip_crc32("123456789"), 0xCBF43926u);
}

std::string dump_with(const std::string& body, bool head = true, bool end = true) {
  std::string s = head ? "--\n-- PostgreSQL database dump\n--\n\\restrict AbC123\n" : "--\n";
  for (const char* t : {"local_users", "app_config", "products", "customers", "sale_orders", "purchase_orders",
                        "inventory"})
    s += "CREATE TABLE public." + std::string(t) + " (\n    id text NOT NULL\n);\n";
  // The body follows the seven required tables, so a case that adds text can only be refused for
  // that text and not for a missing table.
  s += body;
  if (end) s += "\\unrestrict AbC123\n--\n-- PostgreSQL database dump complete\n--\n";
  return s;
}

TEST(DumpValidation, AcceptsCompleteDumpsAndRefusesTheRest) {
  const std::string not_backup(restore::kNotABackupText), truncated(restore::kTruncatedText);
  const std::string copy = "COPY public.customers (id, name, \"note\") FROM stdin;\n\\N\tb\n\\.\n";
  // Both markers are present in the 199-byte case, which leaves its size as the only reason for
  // the refusal.
  const std::string both_markers = "-- PostgreSQL database dump\n-- PostgreSQL database dump complete\n";
  struct Case {
    std::string what;
    std::string dump;
    std::optional<std::string> refusal;
  };
  // The head marker's text is also the beginning of the end marker, so 5000 spaces keep the two
  // far apart in the case without a head. A missing or too distant end marker counts as truncated,
  // and the other faults as no backup. Backslash lines are judged by where they stand: data inside
  // a COPY block, commands before it and after its \. line.
  const Case cases[] = {
      {"a complete dump", dump_with(copy), std::nullopt},
      {"199 bytes", both_markers + std::string(199 - both_markers.size(), ' '), not_backup},
      {"three bytes", "PK\x03", not_backup},
      {"no head marker", dump_with(copy + std::string(5000, ' '), false), not_backup},
      {"no end marker", dump_with(copy, true, false) + std::string(5000, ' '), truncated},
      {"end marker more than 4096 bytes before the end", dump_with(copy) + std::string(4097, '-'), truncated},
      {"no inventory table",
       [] {
         // Replaces the 18 characters of "public.inventory (" with a longer name that starts the
         // same way, so a check that only compared the beginning of the name would still find the
         // table.
         auto d = dump_with("");
         d.replace(d.find("public.inventory ("), 18, "public.inventory_x (");
         return d;
       }(),
       not_backup},
      {"a shell escape", dump_with("\\! touch /tmp/x\n"), not_backup},
      {"an include", dump_with("\\i /etc/passwd\n"), not_backup},
      {"a copy to a program", dump_with("COPY public.customers TO PROGRAM 'touch /tmp/x';\n"), not_backup},
      {"a copy from a server file", dump_with("COPY public.customers (id) FROM '/etc/passwd';\n"), not_backup},
      {"two statements behind a copy head",
       dump_with("COPY public.customers (id) FROM stdin; COPY x TO PROGRAM 'y' (a) FROM stdin;\n"), not_backup},
      {"backslashes inside copy data are data", dump_with("COPY public.customers (id) FROM stdin;\n\\N\n\\!x\n\\.\n"),
       std::nullopt},
      {"a command after the copy data ended", dump_with("COPY public.customers (id) FROM stdin;\nx\n\\.\n\\! id\n"),
       not_backup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(restore::validate_dump_file(c.dump), c.refusal);
  }
}

// The objects are named, never refused here: the copy they load into is judged once loaded.
TEST(DumpValidation, NamesTheObjectsTheSchemaDoesNotHaveWhateverThePieces) {
  struct Case {
    std::string what;
    std::string body;
    std::vector<std::string> found;
  };
  // An own trigger is known by its name together with its table, so the same trigger on audit_logs
  // is reported. The own function may be created but not renamed. Keywords count in upper and
  // lower case, and quoted names keep theirs. Comments, strings, dollar quotes and COPY data hide
  // what they contain, and the fourth case shows that reading resumes correctly after each.
  const Case cases[] = {
      {"the program's own trigger function and trigger, as pg_dump writes them",
       "CREATE FUNCTION public.kv_receipt_lines_mirror() RETURNS trigger\n    LANGUAGE plpgsql\n    AS $_$\nBEGIN\n"
       "  RETURN NULL; -- ' $$ \" \nEND\n$_$;\n"
       "CREATE TRIGGER trg_receipt_lines_mirror AFTER INSERT OR UPDATE ON public.receipts FOR EACH ROW EXECUTE "
       "FUNCTION public.kv_receipt_lines_mirror();\n"
       "CREATE EXTENSION IF NOT EXISTS unaccent WITH SCHEMA public;\n",
       {}},
      {"an own trigger moved to another table",
       "CREATE TRIGGER trg_receipt_lines_mirror AFTER INSERT ON public.audit_logs FOR EACH ROW EXECUTE FUNCTION "
       "public.kv_receipt_lines_mirror();\n",
       {"trigger \"trg_receipt_lines_mirror\" trên \"public.audit_logs\""}},
      {"words in comments, strings and quoted names",
       "-- CREATE SCHEMA a;\n/* CREATE /* nested; */ SCHEMA b; */ SELECT 'CREATE SCHEMA c;', E'\\' CREATE SCHEMA d;', "
       "$x$ CREATE SCHEMA e; $y$ $x$, \"CREATE SCHEMA f\";\n",
       {}},
      {"after each of them, a real one",
       "SELECT 'it''s'; SELECT $x$ $y$ $x$; SELECT \"a\"\"b\"; /* */ CrEaTe ScHeMa \"Two Words\";\n"
       "create or replace procedure p() language sql as $$ select 1 $$;\n",
       {"schema \"Two Words\"", "hàm \"p\""}},
      {"objects of every kind",
       "CREATE SCHEMA IF NOT EXISTS x; CREATE SCHEMA AUTHORIZATION postgres; CREATE EVENT TRIGGER e ON "
       "ddl_command_start EXECUTE FUNCTION f(); CREATE RULE r AS ON INSERT TO t DO NOTHING; CREATE POLICY p ON t; "
       "CREATE OPERATOR === (FUNCTION = f, LEFTARG = int, RIGHTARG = int); CREATE CAST (int AS t) WITH INOUT; "
       "CREATE EXTENSION dblink; ALTER SCHEMA public RENAME TO old; ALTER FUNCTION public.kv_receipt_lines_mirror() "
       "RENAME TO f2; ALTER EXTENSION unaccent ADD FUNCTION f();\n",
       {"schema \"x\"", "schema \"postgres\"", "event trigger \"e\"", "rule \"r\"", "policy \"p\"", "toán tử (operator)",
        "phép chuyển kiểu (cast)", "extension \"dblink\"", "schema \"old\"", "hàm \"public.kv_receipt_lines_mirror\"",
        "extension \"unaccent\""}},
      {"statements inside COPY data are data",
       "COPY public.customers (id, name) FROM stdin;\nx\tCREATE SCHEMA q;\nCREATE FUNCTION g() RETURNS int;\n\\.\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dump = dump_with(c.body);
    // Pieces of every size up to 13 bytes: a mark split anywhere reads the same.
    for (std::size_t piece = 1; piece <= 13; piece += 3) {
      restore::DumpCheck check;
      for (std::size_t at = 0; at < dump.size(); at += piece) check.feed(std::string_view(dump).substr(at, piece));
      // Foreign objects do not make the dump invalid: finish still gives no refusal, and the names
      // are asked for separately, in the order in which they appear.
      EXPECT_EQ(check.finish(), std::nullopt) << piece;
      EXPECT_EQ(check.foreign_objects(), c.found) << piece;
    }
  }
  // With this setting off, a backslash in a plain string escapes the next character, so a quote
  // could end a string at another place than the check believes. The dump is refused because its
  // statements could no longer be told from its strings.
  EXPECT_EQ(restore::validate_dump_file(dump_with("SET standard_conforming_strings = off;\n")),
            std::string(restore::kNotABackupText))
      << "strings read otherwise than here";
}

TEST(RestoreArchive, RefusesArchivesPastTheRatioBeforeInflating) {
  const std::string big(100000, 'z');
  auto zip = make_zip({{"database.sql", big}});
  // Makes sure of the premise: 100000 bytes have to pack into fewer than 500, or the next check
  // would prove nothing.
  ASSERT_LT(zip.size() * 200, big.size()) << "packs past 1:200";
  // The first two bounds are far above this content, so only the ratio of 200 can refuse it. It
  // applies to content above the fourth value: 100000 is over 1000 and is refused, but is not over
  // 100000 in the second call. The exception is a type of its own, apart from CorruptArchive.
  EXPECT_THROW(read_backup_archive(zip, ArchiveBounds{0xFFFFFFFFull, 1ull << 30, 200, 1000}), backup::ArchiveTooLarge);
  EXPECT_NO_THROW(read_backup_archive(zip, ArchiveBounds{0xFFFFFFFFull, 1ull << 30, 200, 100000}))
      << "below the ratio-free size";
}

TEST(DumpValidation, CheckBlockNamesEveryRequiredTable) {
  // to_regclass gives NULL for a missing table instead of an error, so one condition can test all
  // seven. That test has to come first, because the query for users would itself fail if
  // local_users did not exist. The table list is the same as in dump_with, and a change to the
  // required tables touches both.
  EXPECT_EQ(restore::restore_check_sql(),
            "DO $$ BEGIN\n"
            "  IF to_regclass('public.local_users') IS NULL OR to_regclass('public.app_config') IS NULL OR "
            "to_regclass('public.products') IS NULL OR to_regclass('public.customers') IS NULL OR "
            "to_regclass('public.sale_orders') IS NULL OR to_regclass('public.purchase_orders') IS NULL OR "
            "to_regclass('public.inventory') IS NULL THEN RAISE EXCEPTION 'KORVANI_RESTORE_MISSING_TABLES'; END IF;\n"
            "  IF NOT EXISTS (SELECT 1 FROM public.local_users) THEN RAISE EXCEPTION 'KORVANI_RESTORE_NO_USERS'; END "
            "IF;\n"
            "END $$;\n");
}

}  // namespace
}  // namespace korvani::test::restore_reader_test
