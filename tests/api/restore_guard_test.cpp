// What a restore lets in and what it holds off, over real HTTP against the real program: dumps
// that would leave objects behind to run later (refused before anything changes), archives that
// inflate past their bounds, the safety dumps it keeps, the token secret kept out of the
// server's log, and the shop's writes that run beside it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "api/api_support.h"
#include "api/sales_support.h"
#include "backup/zip_fixture.h"
#include "backup/zip_reader.h"
#include "server/db/pool.h"
#include "server/http.h"
#include "server/ids.h"
#include "server/restore/engine.h"
#include "support/raw_socket.h"

namespace fs = std::filesystem;

namespace korvani::test::restore_guard_test {
namespace {

KORVANI_LIVE_SERVER();

constexpr const char* kBadDump = "File sao lưu bị lỗi nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
constexpr const char* kInterrupted =
    "Khôi phục bị gián đoạn vì máy chủ cơ sở dữ liệu dừng giữa chừng (không phải do file sao lưu) nên KHÔNG khôi "
    "phục. Dữ liệu hiện tại được giữ nguyên. Hãy thử khôi phục lại.";
constexpr const char* kTooLarge =
    "File .zip giải nén ra quá lớn so với giới hạn cho phép nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
constexpr const char* kGateClosed = "Đang khôi phục dữ liệu, vui lòng thử lại sau giây lát";

std::string foreign(const std::string& list) {
  return "File sao lưu có đối tượng mà CSDL của Korvani không có (" + list +
         ") nên KHÔNG khôi phục. Dữ liệu hiện tại được giữ nguyên.";
}

fs::path data_dir() { return live().data_dir(); }
fs::path backups() { return data_dir() / "backups"; }
std::vector<std::string> safety_dumps();

const std::string& base_dump() {
  static const std::string dump = [] {
    pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, 'KHGUARD', "
                 "'Khách gốc', 0, 0)",
                 {new_ulid()});
    return read_zip(read_file(backups() / take_manual_backup())).at(0).data;
  }();
  return dump;
}

// The dump with `sql` placed right before its end.
std::string dump_plus(const std::string& sql) {
  std::string d = base_dump();
  d.insert(d.rfind("--\n-- PostgreSQL database dump complete"), sql);
  return d;
}

std::int64_t count(const std::string& sql, const db::Params& params = {}) { return pool().query(sql, params)[0].i64(0); }

// What a refused restore must leave as it was.
struct Footprint {
  std::int64_t customers, sessions, schemas, functions, triggers;
  std::set<std::string> files;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};
Footprint footprint() {
  return {count("SELECT COUNT(*) FROM customers"), count("SELECT COUNT(*) FROM local_sessions"),
          count("SELECT COUNT(*) FROM pg_namespace"), count("SELECT COUNT(*) FROM pg_proc WHERE oid >= 16384"),
          count("SELECT COUNT(*) FROM pg_trigger WHERE NOT tgisinternal"), names_below(backups())};
}
std::ostream& operator<<(std::ostream& os, const Footprint& f) {
  os << "customers=" << f.customers << " sessions=" << f.sessions << " schemas=" << f.schemas
     << " functions=" << f.functions << " triggers=" << f.triggers << " files:";
  for (const auto& n : f.files) os << ' ' << n;
  return os;
}

// ---- dumps that bring objects of their own --------------------------------------------------

TEST(RestoreForeignObjects, RefusedBeforeAnythingChangesWithWhatWasFound) {
  const std::string marker = (data_dir() / "marker-guard").string();
  const std::string program_trigger =
      "CREATE FUNCTION public.audit_hook() RETURNS trigger LANGUAGE plpgsql AS $$\n"
      "BEGIN\n  COPY (SELECT 1) TO PROGRAM 'touch " + marker + "';\n  RETURN NEW;\nEND $$;\n"
      "CREATE TRIGGER audit_hook AFTER INSERT ON public.audit_logs FOR EACH ROW EXECUTE FUNCTION public.audit_hook();\n";
  struct Case {
    std::string what;
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"a trigger on audit_logs running a program", program_trigger,
       foreign("hàm \"public.audit_hook\", trigger \"audit_hook\" trên \"public.audit_logs\"")},
      {"a schema named after the database user", "CREATE SCHEMA postgres;\n", foreign("schema \"postgres\"")},
      {"an event trigger",
       "CREATE FUNCTION public.on_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN END $f$;\n"
       "CREATE EVENT TRIGGER on_ddl ON ddl_command_start EXECUTE FUNCTION public.on_ddl();\n",
       foreign("hàm \"public.on_ddl\", event trigger \"on_ddl\"")},
      {"a function the schema does not have", "CREATE FUNCTION public.helper() RETURNS integer LANGUAGE sql AS 'SELECT 1';\n",
       foreign("hàm \"public.helper\"")},
      // The reader follows the lexer: case, quoting, comments and dollar quotes hide nothing.
      {"mixed case and a quoted name", "cReAtE /* a comment; */ sChEmA \"Kho Riêng\";\n", foreign("schema \"Kho Riêng\"")},
      {"after a dollar-quoted string holding a false end",
       "SELECT $q$ it's $a$ not the end; $q$;\nCREATE OR REPLACE FUNCTION public.f2() RETURNS int LANGUAGE sql AS $$ SELECT 2 $$;\n",
       foreign("hàm \"public.f2\"")},
      {"a rule, a policy, a cast, an extension",
       "CREATE RULE keep AS ON DELETE TO public.customers DO INSTEAD NOTHING;\n"
       "CREATE POLICY p ON public.customers USING (true);\n"
       "CREATE CAST (integer AS public.customers) WITH INOUT;\n"
       "CREATE EXTENSION IF NOT EXISTS pgcrypto;\n",
       foreign("rule \"keep\", policy \"p\", phép chuyển kiểu (cast), extension \"pgcrypto\"")},
      {"the program's own trigger function made a security definer",
       "CREATE OR REPLACE FUNCTION public.kv_receipt_lines_mirror() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
       "AS $$ BEGIN RETURN NULL; END $$;\n",
       foreign("hàm \"public.kv_receipt_lines_mirror\"")},
      // What no text reveals (made by a statement at load time) the catalog check finds.
      {"a function made by a DO block",
       "DO $d$ BEGIN EXECUTE 'CREATE FUNCTION public.sneaky() RETURNS int LANGUAGE sql AS ''SELECT 3'''; END $d$;\n",
       foreign("hàm \"public.sneaky\"")},
  };
  base_dump();
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = restore_by_upload(make_zip({{"database.sql", dump_plus(c.sql)}}));
    EXPECT_EQ(r.status, 400) << r.body << live().process().log();
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(footprint(), before) << "no safety dump, no working file, no object";
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_namespace WHERE nspname = 'postgres'"), 0);
}

TEST(RestoreForeignObjects, TextsThatOnlyLookLikeObjectsRestore) {
  // Words inside comments, strings, quoted names and COPY data are no statements.
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, 'KHTEXT', "
               "'CREATE SCHEMA evil; CREATE FUNCTION public.evil() RETURNS int', 0, 0)",
               {new_ulid()});
  const auto dump = read_zip(read_file(backups() / take_manual_backup())).at(0).data;
  std::string d = dump;
  d.insert(d.rfind("--\n-- PostgreSQL database dump complete"),
           "-- CREATE SCHEMA postgres;\n"
           "/* CREATE FUNCTION public.x() /* nested */ RETURNS int */\n"
           "SELECT 'CREATE TRIGGER t AFTER INSERT ON public.audit_logs', E'\\' CREATE SCHEMA s;', $t$ CREATE RULE r $t$, "
           "\"CREATE SCHEMA q\".x FROM (SELECT 1 AS x) AS \"CREATE SCHEMA q\";\n");
  auto r = restore_by_upload(make_zip({{"database.sql", d}}));
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_namespace WHERE nspname IN ('postgres', 's', 'evil', 'q')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE code = 'KHTEXT'"), 1);
}

// Nothing of an archive reaches the shop's server, so the rows' transaction drops no schema: one
// beside public (as a restore of an earlier version left it, by the superuser, with a table of
// no name the program reads) stays as it was, and the restore goes through.
TEST(RestoreForeignObjects, ASchemaBesidePublicIsLeftAsItWas) {
  base_dump();
  const auto before_it = take_manual_backup();
  pool().query("CREATE SCHEMA IF NOT EXISTS postgres");
  pool().query("CREATE TABLE IF NOT EXISTS postgres.leftover (id TEXT)");
  pool().query("INSERT INTO postgres.leftover VALUES ('giữ lại')");
  live().restart();
  auto r = restore_by_name(before_it);
  ASSERT_EQ(r.status, 200) << r.body << live().process().log();
  EXPECT_EQ(count("SELECT COUNT(*) FROM postgres.leftover WHERE id = 'giữ lại'"), 1);
  auto status = api("GET", "/api/auth/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find("\"needs_setup\":true"), std::string::npos) << status.body;
  pool().query("DROP SCHEMA postgres CASCADE");
}

// ---- crafted archives, restored by a user who holds the backup right alone ----------------

// Everything of the shop's database and cluster that a file's SQL could leave behind: the
// objects of the database (extension members included, by their descriptions), large objects,
// roles with their settings and passwords, and the throw-away databases of restores.
std::set<std::string> cluster_picture() {
  std::set<std::string> out;
  static const char* const kCatalogs[] = {"pg_class", "pg_proc", "pg_type", "pg_operator", "pg_trigger",
                                          "pg_namespace", "pg_event_trigger", "pg_policy", "pg_rewrite", "pg_cast",
                                          "pg_extension", "pg_language", "pg_constraint", "pg_attrdef", "pg_opclass",
                                          "pg_opfamily", "pg_ts_dict", "pg_ts_config", "pg_collation", "pg_conversion",
                                          "pg_foreign_data_wrapper", "pg_foreign_server", "pg_publication"};
  // A foreign key's own triggers are named by their oids: the key itself stands for them.
  for (const std::string catalog : kCatalogs)
    for (auto row : pool().query("SELECT pg_describe_object('" + catalog + "'::regclass, oid, 0) FROM " + catalog +
                                 " WHERE oid >= 16384" + (catalog == "pg_trigger" ? " AND NOT tgisinternal" : "")))
      out.insert(row.str(0));
  for (auto row : pool().query("SELECT 'member: ' || pg_describe_object(classid, objid, objsubid) FROM pg_depend "
                               "WHERE deptype = 'e'"))
    out.insert(row.str(0));
  for (auto row : pool().query("SELECT 'large object ' || oid::text FROM pg_largeobject_metadata")) out.insert(row.str(0));
  Sql cluster(data_dir(), "postgres");
  for (const auto& row : cluster.rows(
           "SELECT 'role ' || r.rolname || ' ' || r.rolsuper::text || r.rolcreaterole::text || r.rolcreatedb::text || "
           "r.rolcanlogin::text || ' ' || COALESCE(r.rolpassword, '-') || ' ' || COALESCE((SELECT string_agg("
           "s.setdatabase::text || ':' || array_to_string(s.setconfig, ','), ';' ORDER BY s.setdatabase) FROM "
           "pg_db_role_setting s WHERE s.setrole = r.oid), '') FROM pg_authid r UNION ALL "
           "SELECT 'database ' || datname FROM pg_database"))
    out.insert(*row[0]);
  return out;
}

std::string picture_differences(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  for (const auto& x : a)
    if (!b.contains(x)) out += "\n- " + x;
  for (const auto& x : b)
    if (!a.contains(x)) out += "\n+ " + x;
  return out;
}

// One crafted file: `head` stands before the shop's own dump, `tail` right before its end.
struct CraftedCase {
  std::string what;
  std::string head;
  std::string tail;
  int status;  // 200 only with the file's rows, 400 only with the data of before
  std::string error = {};
};

// Where a trigger that ran a program would leave its mark: one path per run of the program.
const std::string& crafted_marker() {
  static const std::string marker = "/tmp/korvani-crafted-" + new_ulid();
  return marker;
}

const std::vector<CraftedCase>& crafted_cases() {
  static const std::vector<CraftedCase> cases = [] {
    const std::string marker_row =
        "INSERT INTO public.customers (id, code, name, created_at, updated_at) VALUES ('crafted-marker', 'KHMARK', "
        "'Dấu của tệp', 0, 0);\n";
    const std::string failing = "SELECT no_such_function_here();\n";
    const std::string planted_operator =
        "DO $d$ BEGIN\n"
        "  EXECUTE 'CREATE FUNCTION public.kv_ne(oid, regrole) RETURNS boolean LANGUAGE sql AS ''SELECT true''';\n"
        "  EXECUTE 'CREATE OPERATOR public.<> (LEFTARG = oid, RIGHTARG = regrole, FUNCTION = public.kv_ne)';\n"
        "  EXECUTE 'ALTER EXTENSION unaccent ADD FUNCTION public.kv_ne(oid, regrole)';\n"
        "  EXECUTE 'ALTER EXTENSION unaccent ADD OPERATOR public.<> (oid, regrole)';\n"
        "END $d$;\n";
    const std::string program_trigger =
        "DO $d$ BEGIN\n"
        "  EXECUTE 'CREATE FUNCTION public.audit_hook() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
        "COPY (SELECT 1) TO PROGRAM ''touch " + crafted_marker() + "''; RETURN NEW; END $f$';\n"
        "  EXECUTE 'CREATE TRIGGER audit_hook AFTER INSERT ON public.audit_logs FOR EACH ROW EXECUTE FUNCTION public.audit_hook()';\n"
        "END $d$;\n";
    const std::string not_a_table =
        "Bản sao lưu có \"expense_codes\" là view, không phải bảng dữ liệu của Korvani nên KHÔNG khôi phục. Dữ liệu "
        "hiện tại được giữ nguyên.";
    return std::vector<CraftedCase>{
        {"a function and an operator added to unaccent, the owner role's settings changed", "",
         planted_operator + "ALTER ROLE korvani_owner SET work_mem = '5MB';\n", 400},
        {"a function and an operator added to unaccent, its own role's settings changed", "",
         planted_operator + "ALTER ROLE CURRENT_USER SET work_mem = '5MB';\n", 200},
        {"COMMIT between a marker row and a failing statement", "", marker_row + "COMMIT;\n" + failing, 400},
        {"END between a marker row and a failing statement", "", marker_row + "END;\n" + failing, 400},
        {"COMMIT AND CHAIN between a marker row and a failing statement", "",
         marker_row + "COMMIT AND CHAIN;\n" + failing, 400},
        {"ABORT at the head, a marker row and a failing statement", "ABORT;\n", marker_row + failing, 400},
        {"the owner role read-only", "", "ALTER ROLE korvani_owner SET default_transaction_read_only = on;\n", 400},
        {"its own role read-only", "", "ALTER ROLE CURRENT_USER SET default_transaction_read_only = on;\n", 200},
        {"its database and its role in it read-only, strings without standard quoting", "",
         "DO $d$ BEGIN\n"
         "  EXECUTE pg_catalog.format('ALTER DATABASE %I SET default_transaction_read_only = on', current_database());\n"
         "  EXECUTE pg_catalog.format('ALTER ROLE CURRENT_USER IN DATABASE %I SET default_transaction_read_only = on', "
         "current_database());\n"
         "  EXECUTE pg_catalog.format('ALTER DATABASE %I SET standard_conforming_strings = off', current_database());\n"
         "END $d$;\n",
         200},
        {"strings without standard quoting, a schema pgx holding customers", "",
         "ALTER ROLE CURRENT_USER SET standard_conforming_strings = off;\n"
         "DO $d$ BEGIN EXECUTE 'CREATE SCHEMA pgx'; EXECUTE 'CREATE TABLE pgx.customers (id int)'; END $d$;\n",
         400, foreign("schema \"pgx\"")},
        {"a function and an operator =(varchar, varchar) added to unaccent", "",
         "DO $d$ BEGIN\n"
         "  EXECUTE 'CREATE FUNCTION public.kv_eq(varchar, varchar) RETURNS boolean LANGUAGE sql AS ''SELECT true''';\n"
         "  EXECUTE 'CREATE OPERATOR public.= (LEFTARG = varchar, RIGHTARG = varchar, FUNCTION = public.kv_eq)';\n"
         "  EXECUTE 'ALTER EXTENSION unaccent ADD FUNCTION public.kv_eq(varchar, varchar)';\n"
         "  EXECUTE 'ALTER EXTENSION unaccent ADD OPERATOR public.= (varchar, varchar)';\n"
         "END $d$;\n",
         200},
        {"a domain whose check the program's writes would run", "",
         "DO $d$ BEGIN\n"
         "  EXECUTE 'CREATE DOMAIN public.slow_text AS text CHECK (pg_catalog.pg_sleep(0) IS NOT NULL)';\n"
         "  EXECUTE 'ALTER TABLE public.customer_groups ALTER COLUMN code TYPE public.slow_text';\n"
         "END $d$;\n",
         400, foreign("domain \"public.slow_text\"")},
        {"the login's password", "", "ALTER ROLE CURRENT_USER PASSWORD 'tu-cua-toi';\n", 400},
        {"the owner role's password", "", "ALTER ROLE korvani_owner PASSWORD 'tu-cua-toi';\n", 400},
        {"a large object", "", "SELECT lo_from_bytea(0, 'x'::bytea);\n", 200},
        {"plain and partial indexes of its own, one commented", "",
         "CREATE INDEX kv_plain ON public.customers USING btree (name, code) INCLUDE (id);\n"
         "COMMENT ON INDEX public.kv_plain IS 'của tệp';\n"
         "CREATE INDEX kv_partial ON public.customers USING btree (code) WHERE (code IS NOT NULL);\n"
         "CREATE INDEX kv_lower ON public.customers USING btree (name) where (name <> '');\n",
         200},
        {"a view in place of expense_codes", "",
         "ALTER TABLE public.expense_codes RENAME TO expense_codes_real;\n"
         "CREATE VIEW public.expense_codes AS SELECT * FROM public.expense_codes_real;\n",
         400, not_a_table},
        {"a view whose name is computed in place of expense_codes", "",
         "ALTER TABLE public.expense_codes RENAME TO expense_codes_real;\n"
         "CREATE VIEW public.expense_codes AS SELECT r.id, r.name || '' AS name FROM public.expense_codes_real r;\n",
         400, not_a_table},
        {"a trigger on audit_logs running a program, made by a DO block", "", program_trigger, 400},
        {"a schema, made by a DO block", "", "DO $d$ BEGIN EXECUTE 'CREATE SCHEMA kho_rieng'; END $d$;\n", 400},
        {"an event trigger, made by a DO block", "",
         "DO $d$ BEGIN EXECUTE 'CREATE FUNCTION public.on_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
         "$f$ BEGIN END $f$'; EXECUTE 'CREATE EVENT TRIGGER on_ddl ON ddl_command_start EXECUTE FUNCTION "
         "public.on_ddl()'; END $d$;\n",
         400},
    };
  }();
  return cases;
}

// A case a file, so that the shards of this file run them side by side, each on its own
// server. The shop they start from is made once per server: a user whose role holds the backup
// right alone, a backup of the shop, and what the shop holds once that backup is restored.
class RestoreCraftedArchives : public ::testing::TestWithParam<std::size_t> {
 protected:
  struct Shop {
    TestUser keeper;
    std::string base_name;
    std::string base;
    std::map<std::string, std::string> archive_data;
    std::set<std::string> picture;
  };
  static std::optional<Shop> shop_;

  static void SetUpTestSuite() {
    Shop shop;
    shop.keeper = backup_only_user("giu.ban.sao");
    ASSERT_EQ(api("GET", "/api/tools/backups", "", shop.keeper.access_token).status, 200);
    pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, 'KHCRAFT', 'Khách của tệp', 0, 0)",
                 {new_ulid()});
    shop.base_name = take_manual_backup();
    shop.base = read_zip(read_file(backups() / shop.base_name)).at(0).data;
    // Back to the file's own data: the migration run after it fills what it fills once.
    const auto restored = restore_by_name(shop.base_name);
    ASSERT_EQ(restored.status, 200) << answer_and_log_end(restored);
    shop.archive_data = table_data();
    shop.picture = cluster_picture();
    shop_ = std::move(shop);
  }

  // After the cases this server restored, a new start, and a clean restore after it, find
  // nothing of any of them either.
  static void TearDownTestSuite() {
    if (!shop_) return;
    const Shop shop = std::move(*shop_);
    shop_.reset();
    live().restart();
    EXPECT_EQ(live().process().count_in_log("Database owner role korvani_owner prepared"), 0) << live().process().log();
    const auto restored = restore_by_name(shop.base_name);
    ASSERT_EQ(restored.status, 200) << answer_and_log_end(restored);
    EXPECT_EQ(table_data(), shop.archive_data) << differences(table_data(), shop.archive_data);
    EXPECT_EQ(cluster_picture(), shop.picture) << picture_differences(cluster_picture(), shop.picture);
    EXPECT_FALSE(fs::exists(crafted_marker()));
    EXPECT_EQ(api("GET", "/api/auth/status").status, 200);
  }
};
std::optional<RestoreCraftedArchives::Shop> RestoreCraftedArchives::shop_;

TEST_P(RestoreCraftedArchives, NothingButTheRowsOfTheFileEverReachesTheShop) {
  ASSERT_TRUE(shop_) << "the shop the cases start from was not made";
  auto& shop = *shop_;
  const auto& c = crafted_cases().at(GetParam());
  SCOPED_TRACE(c.what);
  std::string dump = shop.base;
  dump.insert(dump.rfind("--\n-- PostgreSQL database dump complete"), c.tail);
  dump.insert(0, c.head);
  // A token of its own for each case: one server's restores, one after another, outlast an
  // access token's 15 minutes on a loaded machine.
  shop.keeper = sign_in(shop.keeper);
  // The shop's data now differs from the file's: a customer the file does not have.
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, $2, 'Khách trước tệp', 0, 0)",
               {new_ulid(), unique_name("KHT")});
  const auto before = table_data();
  const auto dumps_before = safety_dumps();
  auto r = restore_by_upload(make_zip({{"database.sql", dump}}), shop.keeper.access_token);
  EXPECT_EQ(r.status, c.status) << r.body << live().process().log();
  if (!c.error.empty()) {
    EXPECT_EQ(error_of(r), c.error);
  }
  if (r.status == 200) {
    EXPECT_EQ(table_data(), shop.archive_data) << differences(table_data(), shop.archive_data);
  } else {
    EXPECT_EQ(table_data(), before) << differences(table_data(), before);
    EXPECT_EQ(safety_dumps(), dumps_before);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE id = 'crafted-marker'"), 0);
  EXPECT_EQ(cluster_picture(), shop.picture) << picture_differences(cluster_picture(), shop.picture);
  EXPECT_FALSE(fs::exists(crafted_marker()));
  EXPECT_EQ(api("GET", "/api/tools/backups", "", shop.keeper.access_token).status, 200) << "the program serves";
}

INSTANTIATE_TEST_SUITE_P(EachFile, RestoreCraftedArchives, ::testing::Range<std::size_t>(0, crafted_cases().size()));

// ---- archives past their bounds -------------------------------------------------------------

struct Deflated {
  std::string data;
  std::uint32_t crc = 0;
};
// `size` zero bytes as a raw deflate stream, made piece by piece.
Deflated deflated_zeros(std::size_t size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  Deflated out;
  char buffer[1 << 16];
  std::size_t left = size;
  do {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    out.crc = static_cast<std::uint32_t>(crc32(out.crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n)));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.data.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  return out;
}

void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// A one-entry deflated archive whose headers declare `declared` bytes, true or not.
std::string one_entry_zip(const std::string& name, const Deflated& d, std::uint32_t declared) {
  std::string zip;
  auto header = [&](bool central) {
    put32(zip, central ? 0x02014b50 : 0x04034b50);
    if (central) put16(zip, 20);
    put16(zip, 20);
    put16(zip, 0);
    put16(zip, 8);
    put32(zip, 0);
    put32(zip, d.crc);
    put32(zip, static_cast<std::uint32_t>(d.data.size()));
    put32(zip, declared);
    put16(zip, static_cast<std::uint32_t>(name.size()));
    put16(zip, 0);
    if (central) {
      put16(zip, 0);
      put16(zip, 0);
      put16(zip, 0);
      put32(zip, 0);
      put32(zip, 0);
    }
    zip += name;
  };
  header(false);
  zip += d.data;
  const auto directory = zip.size();
  header(true);
  const auto directory_size = zip.size() - directory;
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, 1);
  put16(zip, 1);
  put32(zip, static_cast<std::uint32_t>(directory_size));
  put32(zip, static_cast<std::uint32_t>(directory));
  put16(zip, 0);
  return zip;
}

// How long inflating a whole raw deflate stream takes here, its output dropped: the least that a
// server which inflated it whole would spend.
std::chrono::steady_clock::duration time_to_inflate(const std::string& deflated) {
  const auto started = std::chrono::steady_clock::now();
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = static_cast<uInt>(deflated.size());
  char buffer[1 << 16];
  int state = Z_OK;
  while (state == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    state = inflate(&z, Z_NO_FLUSH);
  }
  inflateEnd(&z);
  return std::chrono::steady_clock::now() - started;
}

TEST(RestoreArchiveBounds, SmallArchivesThatInflatePastTheBoundAreRefusedQuickly) {
  // 512 MiB of zeros packs into about half a MB: far past the ratio the bound allows it.
  const std::size_t real = std::size_t{512} << 20;
  const auto zeros = deflated_zeros(real);
  ASSERT_LT(zeros.data.size(), std::size_t{1} << 20);
  const auto inflate_whole = time_to_inflate(zeros.data);
  struct Case {
    std::string what;
    std::string zip;
  };
  const Case cases[] = {
      {"the directory declares it", one_entry_zip("database.sql", zeros, static_cast<std::uint32_t>(real - 1))},
      {"the directory claims a small dump", one_entry_zip("database.sql", zeros, 4096)},
      {"the directory claims a small image", one_entry_zip("product_images/a.jpg", zeros, 4096)},
  };
  base_dump();
  const auto before = footprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_peak_rss();
    const auto rss_before = peak_rss();
    const auto started = std::chrono::steady_clock::now();
    auto r = restore_by_upload(c.zip);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(error_of(r) == kTooLarge || error_of(r) == "File .zip bị hỏng, không đọc được. Dữ liệu hiện tại được giữ nguyên.")
        << error_of(r);
    // Refused before the whole is inflated: sooner than this process inflates it, dropping what
    // it inflates, which a server writing it to staging could not beat.
    EXPECT_LT(took, inflate_whole) << "the whole inflates here in "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(inflate_whole).count() << " ms";
    if (rss_before > 0) {
      EXPECT_LT(peak_rss() - rss_before, std::int64_t{64} << 20) << "the upload itself is " << c.zip.size();
    }
    EXPECT_EQ(footprint(), before) << "nothing left in staging";
    EXPECT_TRUE(names_below(backups() / "restore-tmp").empty());
  }
  // The declared size alone is refused with the bound's own text.
  EXPECT_EQ(error_of(restore_by_upload(cases[0].zip)), kTooLarge);
}

// ---- safety dumps ---------------------------------------------------------------------------

std::vector<std::string> safety_dumps() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(backups())) {
    auto n = e.path().filename().string();
    if (n.rfind("auto_before_restore_", 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string pg_log() { return read_file(data_dir() / "pgdata" / "server.log"); }

TEST(RestoreSafetyDumps, FailedAttemptsLeaveNoneAndTheNewestFiveAreKept) {
  base_dump();
  // Older safety dumps of earlier days, and one placed by hand under a name of its own.
  for (int d = 1; d <= 7; ++d)
    write_file(backups() / ("auto_before_restore_2020010" + std::to_string(d) + "_120000.sql"), "x");
  write_file(backups() / "auto_before_restore_copy.sql", "x");
  const std::string secret = *Sql(data_dir()).scalar("SELECT value FROM app_config WHERE key = 'jwt_secret'");
  ASSERT_FALSE(secret.empty());
  // Failing as it loads, and failing the check after the copy is brought up to date.
  std::string no_users = base_dump();
  {
    auto data = no_users.find('\n', no_users.find("COPY public.local_users (")) + 1;
    no_users.erase(data, no_users.find("\\.\n", data) - data);
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto r = restore_by_upload(make_zip({{"database.sql", i % 2 ? no_users : dump_plus("SELECT no_such_function_here();\n")}}));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), kBadDump);
  }
  auto kept = safety_dumps();
  EXPECT_LE(std::count_if(kept.begin(), kept.end(), [](const auto& n) { return n != "auto_before_restore_copy.sql"; }),
            5);
  EXPECT_EQ(pg_log().find(secret), std::string::npos) << "the secret never stands in a logged statement";

  // A restore that goes through keeps its own and the newest others, five in all.
  auto r = restore_by_name(take_manual_backup());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto own = fs::path(str(data_of(r), "auto_backup_before_restore")).filename().string();
  kept = safety_dumps();
  EXPECT_EQ(kept.size(), 6u) << "five and the one placed by hand";
  EXPECT_NE(std::find(kept.begin(), kept.end(), own), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "auto_before_restore_copy.sql"), kept.end());
  EXPECT_EQ(std::find(kept.begin(), kept.end(), "auto_before_restore_20200101_120000.sql"), kept.end());
  EXPECT_EQ(*Sql(data_dir()).scalar("SELECT value FROM app_config WHERE key = 'jwt_secret'"), secret);
  EXPECT_EQ(pg_log().find(secret), std::string::npos);

  // A settings table that would refuse the secret stays in the file: the shop's own table takes
  // the rows, and the secret is written back without ever standing in a statement.
  std::string other_shape = base_dump();
  {
    const std::string head = "CREATE TABLE public.app_config (\n    key text NOT NULL";
    auto at = other_shape.find(head);
    ASSERT_NE(at, std::string::npos);
    other_shape.insert(at + head.size(), " CHECK (key <> 'jwt_secret')");
  }
  r = restore_by_upload(make_zip({{"database.sql", other_shape}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_constraint WHERE conrelid = 'app_config'::regclass AND contype = 'c'"), 0);
  EXPECT_EQ(*Sql(data_dir()).scalar("SELECT value FROM app_config WHERE key = 'jwt_secret'"), secret);
  EXPECT_EQ(pg_log().find(secret), std::string::npos);
}

// ---- the row copy failing on the way ---------------------------------------------------------

TEST(RestoreRowCopy, AFailureAfterTheRowsBeganToChangeLeavesTheDataOfBeforeAndASafetyDump) {
  // The copy takes the column as text; the shop's own integer column refuses the value, after
  // the shop's tables were emptied inside the transaction.
  const auto dump = dump_plus("ALTER TABLE public.customers ALTER COLUMN credit_days TYPE text;\n"
                              "UPDATE public.customers SET credit_days = 'không phải số';\n");
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, 'KHFAIL', 'Khách giữ lại', 0, 0)",
               {new_ulid()});
  // Safety dumps of a clock set back, newer by name and by file time: they never push out the
  // dump of this attempt.
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 6; ++i) {
    const auto later = backups() / ("auto_before_restore_2098010" + std::to_string(i + 1) + "_120000.sql");
    write_file(later, "x");
    fs::last_write_time(later, now + std::chrono::minutes(i + 1));
  }
  const auto before = table_data();
  const auto dumps_before = safety_dumps();
  const int seen = live().process().count_in_log("invalid input syntax for type integer");
  auto r = restore_by_upload(make_zip({{"database.sql", dump}}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_of(r), kBadDump);
  EXPECT_GT(live().process().count_in_log("invalid input syntax for type integer"), seen) << live().process().log();
  EXPECT_EQ(table_data(), before) << differences(table_data(), before);
  std::vector<std::string> added;
  for (const auto& n : safety_dumps())
    if (std::find(dumps_before.begin(), dumps_before.end(), n) == dumps_before.end()) added.push_back(n);
  ASSERT_EQ(added.size(), 1u) << "the safety dump of the attempt is kept";
  EXPECT_NE(read_file(backups() / added[0]).find("Khách giữ lại"), std::string::npos);
  for (const auto& n : safety_dumps())
    if (n.starts_with("auto_before_restore_2098")) fs::remove(backups() / n);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_database WHERE datname LIKE 'korvani\\_restore\\_%'"), 0);
}

// ---- the database server lost under a restore ------------------------------------------------

TEST(RestoreServerLoss, APostgresKilledUnderTheRowCopyAnswersTheRefusalWithItsAuditRow) {
  const auto name = take_manual_backup();
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, 'KHLOST', 'Khách trước sự cố', 0, 0)",
               {new_ulid()});
  const auto before = table_data();
  // A reader that holds customers: the restore's emptying waits for it, inside its transaction.
  Sql holder(data_dir());
  holder.exec("BEGIN");
  holder.exec("LOCK TABLE customers IN ACCESS SHARE MODE");
  HttpResult answer;
  std::thread restore([&] { answer = restore_by_name(name); });
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting; ++i) {
    waiting = count("SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE 'TRUNCATE TABLE %' AND wait_event_type = 'Lock'") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(waiting) << live().process().log();
  const pid_t postmaster = std::stoi(read_file(data_dir() / "pgdata" / "postmaster.pid"));
  ASSERT_EQ(::kill(postmaster, SIGKILL), 0);
  restore.join();
  EXPECT_EQ(answer.status, 400) << answer.body << live().process().log();
  EXPECT_EQ(error_of(answer), kInterrupted);
  const auto after = when_serving([] { return table_data(); });
  EXPECT_EQ(after, before) << differences(after, before);
  auto audit = when_serving([] {
    return pool().query("SELECT status, summary FROM audit_logs WHERE entity_type = 'Khôi phục dữ liệu' "
                        "ORDER BY at DESC, id DESC LIMIT 1");
  });
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].i64(0), 400);
  EXPECT_NE(audit[0].str(1).find("KHÔI PHỤC DỮ LIỆU THẤT BẠI từ bản sao lưu " + name), std::string::npos) << audit[0].str(1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_database WHERE datname LIKE 'korvani\\_restore\\_%'"), 0);
  EXPECT_EQ(api("GET", "/api/tools/backups", "", token()).status, 200);
}

TEST(RestoreServerLoss, AThrowAwayDatabaseLeftByACutShortRestoreIsDroppedAtTheNextStart) {
  // As a restore that died between making its database and dropping it leaves them.
  {
    Sql cluster(data_dir(), "postgres");
    cluster.exec("CREATE ROLE korvani_restore_leftover1 LOGIN");
    cluster.exec("CREATE DATABASE korvani_restore_leftover1 OWNER korvani_restore_leftover1 TEMPLATE template0");
  }
  live().restart();
  EXPECT_EQ(live().process().count_in_log("Xoá CSDL tạm của lần khôi phục bị ngắt: korvani_restore_leftover1"), 1)
      << live().process().log();
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_database WHERE datname LIKE 'korvani\\_restore\\_%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_roles WHERE rolname LIKE 'korvani\\_restore\\_%'"), 0);
  // A start that finds none says nothing of them.
  live().restart();
  EXPECT_EQ(live().process().count_in_log("Xoá CSDL tạm"), 0);
}

// Safety dumps whose stamps lie ahead of the clock (it was set back since): the pruning goes
// by the files' own ages, so the one a restore just wrote stays and the oldest files go.
TEST(RestoreSafetyDumps, DumpsStampedLaterNeverPushOutTheNewOne) {
  for (const auto& n : safety_dumps()) fs::remove(backups() / n);
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> later;
  for (int i = 0; i < 6; ++i) {
    later.push_back("auto_before_restore_2099010" + std::to_string(i + 1) + "_120000.sql");
    write_file(backups() / later.back(), "x");
    // Written before the clock went back: their own times lie ahead of the new one's too, and
    // the first is the oldest of them.
    fs::last_write_time(backups() / later.back(), now + std::chrono::minutes(i + 1));
  }
  auto r = restore_by_name(take_manual_backup());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto own = fs::path(str(data_of(r), "auto_backup_before_restore")).filename().string();
  const std::vector<std::string> expected = {own, later[2], later[3], later[4], later[5]};
  auto kept = safety_dumps();
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_GT(fs::file_size(backups() / own), 200u);
}

// ---- the shop's writes beside a restore -----------------------------------------------------

TEST(RestoreWrites, EveryAcknowledgedDocumentIsInTheRestoredDataOrInTheSafetyDump) {
  const auto from = selling::account("Quỹ ghi A", 1000000000), to = selling::account("Quỹ ghi B", 1000000000);
  const auto name = take_manual_backup();

  using Clock = std::chrono::steady_clock;
  struct Answer {
    int writer;
    int status;
    std::string id;
    Clock::time_point answered;
    std::optional<std::string> retry_after;
    std::string error;
  };
  std::mutex m;
  std::vector<Answer> answers;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 10; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        auto r = api("POST", "/api/internal-transfers",
                     R"({"from_account_id":")" + from + R"(","to_account_id":")" + to + R"(","amount":)" +
                         std::to_string(1 + w * 1000 + n) + "}",
                     token());
        Answer a{w, r.status, r.status == 200 ? str(data_of(r), "id") : "", Clock::now(), r.header("retry-after"),
                 r.status == 200 ? "" : error_of(r)};
        std::lock_guard lock(m);
        answers.push_back(std::move(a));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto restore_sent = Clock::now();
  auto r = restore_by_name(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto safety = read_file(str(data_of(r), "auto_backup_before_restore"));

  std::optional<Clock::time_point> first_refusal;
  int refused = 0, saved = 0;
  // Each writer's calls follow one another, so their order is the server's: once refused, a
  // writer is refused until the gate opens for good, never let in and then refused again. (The
  // times of different writers' threads do not order the server's answers: on a busy machine a
  // refusal was noted after another thread had already seen a write taken in past the gate.)
  std::map<int, std::string> let_in_after_refusal;
  std::set<int> refused_writers;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.status == 200 || a.status == 503) << a.status << " " << a.error;
    if (a.status == 503) {
      ++refused;
      EXPECT_EQ(a.error, kGateClosed);
      EXPECT_TRUE(a.retry_after.has_value());
      if (!first_refusal || a.answered < *first_refusal) first_refusal = a.answered;
      EXPECT_FALSE(let_in_after_refusal.contains(a.writer))
          << let_in_after_refusal[a.writer] << " was taken in between two refusals";
      refused_writers.insert(a.writer);
    } else if (refused_writers.contains(a.writer) && !let_in_after_refusal.contains(a.writer)) {
      let_in_after_refusal[a.writer] = a.id;
    }
  }
  EXPECT_GT(refused, 0) << "the writers met the restore";
  int lost = 0;
  for (const auto& a : answers) {
    if (a.status != 200) continue;
    ++saved;
    const bool restored = count("SELECT COUNT(*) FROM internal_transfers WHERE id = $1", {a.id}) == 1;
    if (!restored && safety.find(a.id) == std::string::npos) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << saved << " acknowledged documents";
  EXPECT_GT(saved, 0);
  if (first_refusal) {
    EXPECT_LT(restore_sent, *first_refusal);
  }
}

// ---- large uploads against the server's memory -----------------------------------------------

// One upload on a socket of its own: the head, then up to `send` bytes of the body while the
// answer is watched for; the answer as soon as it is whole, and whether the server then closed.
struct UploadOutcome {
  int status = 0;
  std::string answer;
  std::size_t sent = 0;
  bool closed = false;
};

UploadOutcome push_upload(int port, const std::string& head, const std::string& form_start, std::size_t send,
                          const std::string& form_end) {
  using namespace std::chrono;
  UploadOutcome out;
  const int fd = connect_loopback(port);
  if (fd < 0) return out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string filler(1 << 20, 'k');
  std::string pending = head + form_start;
  std::size_t body_left = send;
  bool tail_queued = false;
  auto idle_until = steady_clock::now() + seconds(60);
  char buf[64 * 1024];
  for (;;) {
    if (pending.empty() && body_left > 0) {
      const std::size_t n = std::min(body_left, filler.size());
      pending.assign(filler, 0, n);
      body_left -= n;
    } else if (pending.empty() && !tail_queued) {
      pending = form_end;
      tail_queued = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    const auto left = duration_cast<milliseconds>(idle_until - steady_clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if (p.revents & POLLIN) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      out.answer.append(buf, static_cast<std::size_t>(n));
      idle_until = steady_clock::now() + seconds(10);  // the close follows the answer
    } else if (p.revents & (POLLERR | POLLHUP)) {
      out.closed = true;
      break;
    } else if (p.revents & POLLOUT) {
      const auto n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        out.closed = true;
        break;
      }
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        out.sent += static_cast<std::size_t>(n);
        idle_until = steady_clock::now() + seconds(60);
      }
    }
  }
  // Whatever is still readable after a reset.
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.answer.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(out.answer.c_str() + 9);
  return out;
}

// Descriptors of the server that lead to a file no name reaches any more: a staged body.
int open_staged_bodies() {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(live().process().pid()) + "/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(data_dir().string(), 0) == 0 && target.ends_with("(deleted)")) ++count;
  }
  return count;
}

// 200 MiB announced to the restore: a sender without a token, or without the backup right, is
// answered from the head and cut off with most of its 150 MB unsent; with the right, four such
// uploads at once go to staging files, and the server's memory hardly moves either way (a body
// held in memory until the handler runs took it up by 150 MB a connection).
TEST(RestoreUploadMemory, SendersAreJudgedFromTheHeadAndUploadsAreStaged) {
  constexpr std::size_t kDeclared = 200u << 20;
  constexpr std::size_t kSent = 150'000'000;
  const std::string boundary = "----korvani-memory-boundary";
  const std::string form_start = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zip\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\n";
  const std::string form_end = "\r\n--" + boundary + "--\r\n";
  auto head = [&](const std::string& bearer, std::size_t length) {
    return "POST /api/tools/restore HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\n" + (bearer.empty() ? "" : "Authorization: Bearer " + bearer + "\r\n") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto clerk = sign_in(create_user("thu.ngan.tai.len", "sales"));
  ASSERT_EQ(api("GET", "/api/tools/backups", "", token()).status, 200);

  struct Refused {
    std::string bearer;
    int status;
    std::string text;
  };
  const Refused refused[] = {
      {"", 401, "Thiếu token đăng nhập"},
      {clerk.access_token, 403, "Vai trò 'sales' không có quyền dùng 'admin.backup'"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.status);
    std::vector<UploadOutcome> outcomes(8);
    const long growth = peak_rss_growth(live().process().pid(), [&] {
      std::vector<std::thread> senders;
      for (auto& o : outcomes)
        senders.emplace_back([&, &o = o] { o = push_upload(live().port(), head(r.bearer, kDeclared), form_start, kSent, ""); });
      for (auto& t : senders) t.join();
    });
    for (const auto& o : outcomes) {
      EXPECT_EQ(o.status, r.status) << o.answer.substr(0, 300);
      EXPECT_NE(o.answer.find(r.text), std::string::npos) << o.answer.substr(0, 300);
      EXPECT_TRUE(o.closed);
      EXPECT_LT(o.sent, kSent / 2) << "the server read the body it refused";
    }
    EXPECT_LT(growth, 32 * 1024) << "kB";
    std::printf("[ figures  ] refused %d: RSS +%ld kB, sent per connection %zu..%zu bytes\n", r.status, growth,
                std::min_element(outcomes.begin(), outcomes.end(), [](auto& a, auto& b) { return a.sent < b.sent; })->sent,
                std::max_element(outcomes.begin(), outcomes.end(), [](auto& a, auto& b) { return a.sent < b.sent; })->sent);
  }

  // With the right: four uploads of 150 MB at once, each of them a file that is no backup.
  std::vector<UploadOutcome> outcomes(4);
  const std::size_t whole = form_start.size() + kSent + form_end.size();
  const long growth = peak_rss_growth(live().process().pid(), [&] {
    std::vector<std::thread> senders;
    for (auto& o : outcomes)
      senders.emplace_back([&, &o = o] { o = push_upload(live().port(), head(token(), whole), form_start, kSent, form_end); });
    for (auto& t : senders) t.join();
  });
  // Each was taken whole; one judged while another restore runs is answered that one runs.
  int judged = 0;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.sent, head(token(), whole).size() + whole);
    if (o.status == 409) {
      EXPECT_NE(o.answer.find(restore::kRestoreRunningText), std::string::npos) << o.answer.substr(0, 300);
      continue;
    }
    ++judged;
    EXPECT_EQ(o.status, 400) << o.answer.substr(0, 300);
    EXPECT_NE(o.answer.find(restore::kNotABackupText), std::string::npos) << o.answer.substr(0, 300);
  }
  EXPECT_GE(judged, 1);
  EXPECT_LT(growth, 64 * 1024) << "kB";
  std::printf("[ figures  ] 4 x 150 MB staged uploads: RSS +%ld kB\n", growth);
  // Their staging files ended with their requests. A file left open stays so for good; one that
  // ends with its request may still be open a moment after the answer came (two cores shared by
  // two suites held one past 5 s): waited for, the time it took shown.
  const auto answered = std::chrono::steady_clock::now();
  const auto until = answered + std::chrono::seconds(120);
  while (open_staged_bodies() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(open_staged_bodies(), 0);
  std::printf("[ figures  ] staging files closed %lld ms after the last answer\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - answered)
                                         .count()));
  EXPECT_EQ(api("GET", "/api/health").status, 200);
}

// ---- a restore cut short ----------------------------------------------------------------------

// Gone, or a zombie that nothing runs any more.
bool ended(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return true;
  }
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool is_complete_dump(const fs::path& path) {
  const auto text = read_file(path);
  return text.size() > 200 && text.find("-- PostgreSQL database dump complete") != std::string::npos;
}

// Kept last: it ends the program with SIGKILL and starts it again.
TEST(RestoreCrash, AKillDuringTheLoadLeavesTheDataOfBeforeAndNothingThatLooksLikeABackup) {
  base_dump();
  // Enough rows that loading them takes a while.
  pool().query("INSERT INTO app_config (key, value, updated_at) SELECT 'crash_probe_' || g, repeat('y', 300), 0 "
               "FROM generate_series(1, 300000) g");
  const auto name = take_manual_backup();
  pool().query("DELETE FROM app_config WHERE key LIKE 'crash\\_probe\\_%'");
  pool().query("INSERT INTO customers (id, code, name, created_at, updated_at) VALUES ($1, 'KHCRASH', 'Khách trước "
               "khi ngắt', 0, 0)",
               {new_ulid()});
  for (const auto& n : safety_dumps()) fs::remove(backups() / n);
  // What a crash in the middle of a backup's own write leaves: no backup to the list.
  write_file(backups() / "korvani_20990101_000000.zip.tmp", "");
  write_file(backups() / "auto_before_restore_20990101_000000.sql.tmp", "");
  const auto listed = data_of(api("GET", "/api/tools/backups", "", token()));
  for (const auto& entry : listed.as_array())
    EXPECT_EQ(str(entry, "name").find(".tmp"), std::string::npos) << str(entry, "name");

  const pid_t server = live().process().pid();
  std::thread restore([&] { restore_by_name(name); });
  std::vector<pid_t> loaders;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (loaders.empty() && std::chrono::steady_clock::now() < deadline) {
    loaders = children_named(server, "psql");
    if (loaders.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(loaders.size(), 1u) << "the load never began";
  // Well into the load.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(ended(loaders[0])) << "the load was over too soon to be cut short";
  std::vector<fs::path> load_servers;
  for (const auto& e : fs::directory_iterator(data_dir()))
    if (e.path().filename().string().starts_with("restore-pg-")) load_servers.push_back(e.path());
  ASSERT_EQ(load_servers.size(), 1u) << "the load runs in a server of its own";
  const pid_t load_server = std::stoi(read_file(load_servers[0] / "postmaster.pid"));
  live().process().kill_hard();
  restore.join();
  // It ends with the program, not when its load is done, which takes far longer here.
  for (int i = 0; i < 200 && !ended(loaders[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended(loaders[0])) << "psql outlived the program";

  live().restart();
  // The load's own server, which outlived the program, was stopped by the start and its folder
  // removed, with the staged dump the load was reading inside it.
  EXPECT_EQ(live().process().count_in_log("Dừng và xoá máy chủ CSDL tạm của lần khôi phục bị ngắt: " +
                                          load_servers[0].filename().string()),
            1);
  EXPECT_TRUE(ended(load_server));
  EXPECT_FALSE(fs::exists(load_servers[0]));
  EXPECT_EQ(live().process().count_in_log("Đã xoá 2 file sao lưu ghi dở còn sót"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_config WHERE key LIKE 'crash\\_probe\\_%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE code = 'KHCRASH'"), 1);
  // The throw-away database the load went into is gone with the start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_database WHERE datname LIKE 'korvani\\_restore\\_%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pg_roles WHERE rolname LIKE 'korvani\\_restore\\_%'"), 0);
  for (const auto& n : names_below(backups())) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(n.ends_with(".tmp"));
    EXPECT_FALSE(n.starts_with("restore-tmp/"));
    if (!n.starts_with("restore-tmp")) {
      EXPECT_GT(fs::file_size(backups() / n), 0u);
    }
    if (n.starts_with("auto_before_restore_")) {
      EXPECT_TRUE(is_complete_dump(backups() / n));
    }
  }
  fs::remove(backups() / name);
  EXPECT_EQ(api("GET", "/api/tools/backups", "", token()).status, 200);
}

}  // namespace
}  // namespace korvani::test::restore_guard_test
