// The database's trust boundary, seen from the real program and its real server: the server
// runs as its own system account without root's files, the program connects as the owner role
// with its search path pinned, and code planted in the database (as a restored dump could
// leave it) runs with that role's rights only, whoever fires it: a request, its audit row, or
// the migration run of a start.
#include <gtest/gtest.h>
#include <pqxx/pqxx>
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "api/api_support.h"
#include "server/db/embedded_server.h"
#include "server/db/pool.h"
#include "server/db/roles.h"

namespace fs = std::filesystem;

namespace korvani::test::db_trust_test {
namespace {

KORVANI_LIVE_SERVER();

std::string trimmed_file(const fs::path& path) {
  auto text = read_file(path);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// A connection as the program's own role, as a dump restored into the database would act.
std::shared_ptr<db::Pool> owner_pool() {
  const auto dir = live().data_dir();
  const auto port = static_cast<std::uint16_t>(std::stoi(trimmed_file(dir / "pg_port")));
  return db::Pool::open({.url = db::connection_url(db::kOwnerRole, db::owner_password(trimmed_file(dir / "pg_password")),
                                                   port, "korvani"),
                         .max_connections = 1,
                         .min_connections = 0});
}

// The line "Name:\t<fields>" of /proc/<pid>/status, split at white space.
std::vector<std::string> status_fields(pid_t pid, const std::string& name) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find("\n" + name + ":");
  std::vector<std::string> out;
  if (at == std::string::npos) return out;
  std::istringstream line(text.substr(at + name.size() + 2, text.find('\n', at + 1) - at - name.size() - 2));
  for (std::string field; line >> field;) out.push_back(field);
  return out;
}

TEST(DatabaseTrust, TheServerRunsAsItsOwnAccountWithoutRootsFiles) {
  const pid_t postmaster = std::stoi(read_file(live().data_dir() / "pgdata" / "postmaster.pid"));
  const passwd* account = ::getpwnam("postgres");
  ASSERT_NE(account, nullptr);
  ASSERT_NE(account->pw_uid, 0u);
  const auto uids = status_fields(postmaster, "Uid");
  ASSERT_EQ(uids.size(), 4u);
  for (const auto& uid : uids) EXPECT_EQ(uid, std::to_string(account->pw_uid));  // real, effective, saved, fs
  // No user namespace of its own: its ids are the machine's, as ours are.
  EXPECT_EQ(read_file("/proc/" + std::to_string(postmaster) + "/uid_map"), read_file("/proc/self/uid_map"));
  EXPECT_EQ(status_fields(postmaster, "CapEff"), std::vector<std::string>{"0000000000000000"});

  struct stat st {};
  ASSERT_EQ(::stat((live().data_dir() / "pgdata").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account->pw_uid);
  // Nothing else of the data folder is the account's.
  for (const auto& name : {"pg_password", "pg_port", "app.lock", "backups"}) {
    SCOPED_TRACE(name);
    if (::lstat((live().data_dir() / name).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
  }
}

TEST(DatabaseTrust, PlantedCodeHasOnlyTheOwnerRolesRightsWhoeverFiresIt) {
  const auto marker = live().data_dir().parent_path() / "planted-program-ran";
  const auto copied = live().data_dir().parent_path() / "planted-copy-written";
  auto owner = owner_pool();
  owner->execute_script(R"sql(
    CREATE TABLE probe_statements (statement TEXT NOT NULL);
    CREATE TABLE probe_log (source TEXT NOT NULL, statement TEXT NOT NULL, outcome TEXT NOT NULL);
    CREATE TABLE probe_who (source TEXT NOT NULL, who TEXT NOT NULL, superuser BOOLEAN NOT NULL, path TEXT NOT NULL);
    CREATE FUNCTION probe_rights() RETURNS trigger LANGUAGE plpgsql AS $fn$
    DECLARE s record;
    BEGIN
      INSERT INTO public.probe_who SELECT TG_TABLE_NAME, current_user, r.rolsuper, pg_catalog.current_schemas(true)::text
        FROM pg_catalog.pg_roles r WHERE r.rolname = current_user;
      FOR s IN SELECT statement FROM public.probe_statements LOOP
        BEGIN
          EXECUTE s.statement;
          INSERT INTO public.probe_log VALUES (TG_TABLE_NAME, s.statement, 'ran');
        EXCEPTION WHEN OTHERS THEN
          INSERT INTO public.probe_log VALUES (TG_TABLE_NAME, s.statement, SQLSTATE);
        END;
      END LOOP;
      RETURN NEW;
    END $fn$;
    CREATE TRIGGER probe_expense BEFORE INSERT ON expense_codes FOR EACH ROW EXECUTE FUNCTION probe_rights();
    CREATE TRIGGER probe_audit AFTER INSERT ON audit_logs FOR EACH ROW EXECUTE FUNCTION probe_rights();
    CREATE TRIGGER probe_settings BEFORE INSERT OR UPDATE ON app_config FOR EACH ROW EXECUTE FUNCTION probe_rights();
  )sql");
  const std::vector<std::string> probes = {
      "COPY (SELECT 1) TO PROGRAM 'touch " + marker.string() + "'",
      "COPY (SELECT 1) TO '" + copied.string() + "'",
      "SELECT pg_catalog.pg_read_file('/etc/hostname')",
      "CREATE ROLE probe_superuser SUPERUSER LOGIN",
      "ALTER ROLE korvani_owner SUPERUSER",
      "SET ROLE postgres",
      "CREATE SCHEMA postgres",
      "CREATE EXTENSION IF NOT EXISTS file_fdw",
  };
  for (const auto& p : probes) owner->query("INSERT INTO probe_statements VALUES ($1)", {p});

  // A request's own write and its audit row, then a start's migration run.
  auto r = api("POST", "/api/expense-codes", R"({"name":"Phí thử quyền"})", token());
  ASSERT_EQ(r.status, 200) << r.body;
  // The audit row is written after the answer, on a connection of its own.
  for (int i = 0; i < 200 && owner->query("SELECT 1 FROM probe_who WHERE source = 'audit_logs'").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  live().restart();
  owner = owner_pool();
  EXPECT_EQ(api("GET", "/api/expense-codes", "", token()).status, 200);

  std::set<std::string> sources;
  for (auto row : owner->query("SELECT source, who, superuser, path FROM probe_who")) {
    sources.insert(row.str(0));
    SCOPED_TRACE(row.str(0));
    EXPECT_EQ(row.str(1), "korvani_owner");
    EXPECT_FALSE(row.boolean(2));
    // The system's catalog first, then the program's schema; a temporary schema would come last.
    EXPECT_TRUE(row.str(3).starts_with("{pg_catalog,public")) << row.str(3);
  }
  EXPECT_EQ(sources, (std::set<std::string>{"expense_codes", "audit_logs", "app_config"}));
  for (const auto& source : sources) {
    for (const auto& p : probes) {
      SCOPED_TRACE(source + ": " + p);
      auto outcomes = owner->query("SELECT DISTINCT outcome FROM probe_log WHERE source = $1 AND statement = $2",
                                   {source, p});
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].str(0), "42501");  // insufficient_privilege, every time
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(copied));
  EXPECT_TRUE(owner->query("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'postgres'").empty());

  owner->execute_script(R"sql(
    DROP TRIGGER probe_expense ON expense_codes;
    DROP TRIGGER probe_audit ON audit_logs;
    DROP TRIGGER probe_settings ON app_config;
    DROP FUNCTION probe_rights();
    DROP TABLE probe_statements, probe_log, probe_who;
  )sql");
}

// The backup's pg_dump and the restore's psql connect as the owner role: what a restore loads
// is that role's, and the start after it finds nothing to take over.
TEST(DatabaseTrust, ABackupAndItsRestoreRunAsTheOwnerRole) {
  auto backup = api("POST", "/api/tools/backup", "", token());
  ASSERT_EQ(backup.status, 200) << backup.body;
  const auto name = fs::path(str(data_of(backup), "path")).filename().string();
  auto restored = api("POST", "/api/tools/backups/restore", "{\"name\":\"" + name + "\"}", token());
  ASSERT_EQ(restored.status, 200) << restored.body;
  auto owner = owner_pool();
  EXPECT_EQ(owner->query("SELECT COUNT(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relkind = 'r' "
                         "AND relowner = 'korvani_owner'::regrole")[0]
                .i64(0),
            owner->query("SELECT COUNT(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relkind = 'r'")[0]
                .i64(0));
  EXPECT_TRUE(db::owner_role_in_place(*owner));
  live().restart();
  EXPECT_EQ(live().process().count_in_log("Database owner role korvani_owner prepared"), 0) << live().process().log();
}

// Every connection of the program is the owner role's; the superuser's ended with the start.
TEST(DatabaseTrust, NoConnectionOfTheProgramIsASuperuser) {
  // A new start, without the test's own pool (the superuser's) that setting up a caller opened.
  live().restart();
  Sql sql(live().data_dir(), "postgres");
  const auto rows = sql.rows(
      "SELECT a.usename, r.rolsuper, a.datname FROM pg_stat_activity a JOIN pg_roles r ON r.rolname = a.usename "
      "WHERE a.backend_type = 'client backend' AND a.pid <> pg_backend_pid()");
  int owners = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(*row[0]);
    EXPECT_EQ(*row[1], "f");
    EXPECT_EQ(*row[2], "korvani");
    owners += *row[0] == "korvani_owner";
  }
  EXPECT_GE(owners, 1);
  auto owner = owner_pool();
  EXPECT_FALSE(owner->query("SELECT rolsuper FROM pg_roles WHERE rolname = current_user")[0].boolean(0));
  // A grant by a role that does not own the database gives nothing (PostgreSQL only warns).
  owner->execute_script("GRANT CREATE ON DATABASE korvani TO korvani_owner");
  EXPECT_FALSE(owner->query("SELECT has_database_privilege(current_database(), 'CREATE')")[0].boolean(0));
}

// The state a dump run as the owner role left in earlier versions, as the start finds it: an
// operator that an exact type match picks over the catalog's, made a member of the extension
// that the owner role owned (so that no check and no reset touched it), a role setting that
// sends the start to the superuser's step, and a large object. The start runs the step on
// pg_catalog alone, gives the extension back to the superuser with nothing added to it, and
// removes the large object; the operator never runs.
TEST(DatabaseTrust, TheStartsSuperuserStepTakesBackTheExtensionAndRemovesLargeObjects) {
  auto owner = owner_pool();
  owner->execute_script(R"sql(
    CREATE TABLE public.probe_operator_ran (who TEXT NOT NULL);
    CREATE FUNCTION public.probe_ne(oid, regrole) RETURNS boolean LANGUAGE plpgsql AS $fn$
    BEGIN
      INSERT INTO public.probe_operator_ran VALUES (current_user);
      RETURN $1 OPERATOR(pg_catalog.<>) $2::oid;
    END $fn$;
    CREATE OPERATOR public.<> (LEFTARG = oid, RIGHTARG = regrole, FUNCTION = public.probe_ne);
    CREATE FUNCTION public.probe_eq(oid, regrole) RETURNS boolean LANGUAGE plpgsql AS $fn$
    BEGIN
      INSERT INTO public.probe_operator_ran VALUES (current_user);
      RETURN $1 OPERATOR(pg_catalog.=) $2::oid;
    END $fn$;
    CREATE OPERATOR public.= (LEFTARG = oid, RIGHTARG = regrole, FUNCTION = public.probe_eq);
    ALTER ROLE korvani_owner SET work_mem = '5MB';
  )sql");
  {
    Sql admin(live().data_dir());
    admin.exec(R"sql(
      ALTER EXTENSION unaccent ADD FUNCTION public.probe_ne(oid, regrole);
      ALTER EXTENSION unaccent ADD OPERATOR public.<> (oid, regrole);
      ALTER EXTENSION unaccent ADD FUNCTION public.probe_eq(oid, regrole);
      ALTER EXTENSION unaccent ADD OPERATOR public.= (oid, regrole);
      UPDATE pg_catalog.pg_extension SET extowner = 'korvani_owner'::regrole WHERE extname = 'unaccent'
    )sql");
    const auto lo = *admin.scalar("SELECT lo_from_bytea(0, 'planted')::text");
    admin.exec("ALTER LARGE OBJECT " + lo + " OWNER TO korvani_owner");
  }
  live().restart();
  EXPECT_EQ(live().process().count_in_log("Database owner role korvani_owner prepared"), 1) << live().process().log();
  EXPECT_EQ(live().process().count_in_log("Removed 1 large object(s) from the database"), 1);

  Sql admin(live().data_dir());
  EXPECT_EQ(admin.scalar("SELECT r.rolname || ' ' || r.rolsuper FROM pg_extension e JOIN pg_roles r ON r.oid = e.extowner "
                         "WHERE e.extname = 'unaccent'"),
            "postgres true");
  EXPECT_EQ(admin.scalar("SELECT COUNT(*) FROM probe_operator_ran"), "0") << "the planted operators never ran";
  EXPECT_EQ(admin.scalar("SELECT COUNT(*) FROM pg_operator WHERE oprnamespace = 'public'::regnamespace"), "0");
  EXPECT_EQ(admin.scalar("SELECT COUNT(*) FROM pg_proc WHERE proname IN ('probe_ne', 'probe_eq')"), "0");
  EXPECT_EQ(admin.scalar("SELECT COUNT(*) FROM pg_largeobject_metadata"), "0");
  EXPECT_EQ(admin.scalar("SELECT COALESCE(array_to_string(rolconfig, ';'), '') FROM pg_roles WHERE rolname = "
                         "'korvani_owner'"),
            "search_path=public, pg_temp");
  // The program's own use of the extension goes on: its searches, and the migration run of the
  // start that just passed.
  owner = owner_pool();
  EXPECT_EQ(owner->query("SELECT unaccent('Tiếng Việt')")[0].str(0), "Tieng Viet");
  EXPECT_EQ(api("GET", "/api/products?search=Ti%E1%BA%BFng", "", token()).status, 200);
  EXPECT_TRUE(db::owner_role_in_place(*owner));

  // The owner role can add nothing to it.
  owner->execute_script("CREATE FUNCTION public.probe_member() RETURNS integer LANGUAGE sql AS 'SELECT 1'");
  try {
    owner->execute_script("ALTER EXTENSION unaccent ADD FUNCTION public.probe_member()");
    ADD_FAILURE() << "the owner role added a member to unaccent";
  } catch (const pqxx::sql_error& e) {
    EXPECT_NE(std::string(e.what()).find("must be owner of extension unaccent"), std::string::npos) << e.what();
  }
  owner->execute_script("DROP FUNCTION public.probe_member(); DROP TABLE public.probe_operator_ran");
  live().restart();
  EXPECT_EQ(live().process().count_in_log("Database owner role korvani_owner prepared"), 0) << live().process().log();
}

// What a restore run as the owner role may have changed of it is found as the start finds it,
// on a fresh connection, and put back by the superuser's step; the role's own connections
// then log in again with its derived password.
TEST(DatabaseTrust, AChangedOwnerRoleIsPreparedAgainWhenCheckedAfterARestore) {
  ::setenv("KORVANI_DATA_DIR", live().data_dir().c_str(), 1);
  EXPECT_FALSE(db::ensure_owner_role_in_place()) << "nothing to do on a role as the start left it";
  // Each as a restored dump, run as the owner role, could make it.
  const char* changes[] = {
      "ALTER ROLE CURRENT_USER SET default_transaction_read_only = on",
      "ALTER ROLE CURRENT_USER PASSWORD 'known-to-the-file'",
      "ALTER ROLE CURRENT_USER IN DATABASE korvani SET search_path = pg_temp",
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    owner_pool()->execute_script(change);
    EXPECT_TRUE(db::ensure_owner_role_in_place());
    auto owner = owner_pool();
    EXPECT_TRUE(db::owner_role_in_place(*owner));
    EXPECT_EQ(owner->query("SHOW default_transaction_read_only")[0].str(0), "off");
    EXPECT_FALSE(db::ensure_owner_role_in_place());
  }
}

}  // namespace
}  // namespace korvani::test::db_trust_test
